#include "app/state.hpp"

#include "app/core_watchdog.hpp"
#include "app/smart_switch.hpp"
#include "app/traffic_access.hpp"
#include "domain/settings.hpp"
#include "runtime/core_process.hpp"
#include "storage/data_dir.hpp"
#include "storage/store_file.hpp"
#include "storage/store_load.hpp"

namespace brevanto {

AppState::AppState(std::filesystem::path dir, std::optional<std::filesystem::path> resources, StoreData data)
    : data_dir(std::move(dir)),
      store_path(storage::store_path_for(data_dir)),
      resource_dir(std::move(resources)),
      store("store", std::move(data)) {
  traffic_access = make_runtime_traffic_access(*this);
  // The node list a page reads after an edit is made while the edit is
  // saved and kept as the edit's version becomes current: no read waits
  // for it, nor do several readers each make it.
  store.set_prepare([this] { return node_list_answer.asked(); },
                    [this](const storage::StoreVersion& version) -> storage::NamedLock<StoreData>::OnPublish {
    // Freed after the save, not beside the store's text being made: freeing
    // the version before counts down every node the text reads.
    auto replaced = std::make_shared<storage::NodeListTexts::Replaced>();
    auto text = node_list_text(version, std::nullopt, *replaced);
    return [this, text = std::move(text), replaced](std::uint64_t revision) { node_list_answer.keep(revision, text); };
  });
  // The first status is that of the fresh runtime: everything stopped.
  auto rt = runtime.lock();
  auto data_guard = store.read();
  *status_cache.lock() = brevanto::runtime::build_proxy_status(*rt, *data_guard);
}

std::shared_ptr<const PieceText> AppState::node_list_text(const storage::StoreVersion& version,
                                                        std::optional<std::uint64_t> kept_revision,
                                                        storage::NodeListTexts::Replaced& replaced) {
  std::lock_guard building(node_list_building);
  if (kept_revision) {
    if (auto kept = node_list_answer.find(*kept_revision)) return kept;
  }
  return node_list_texts.build(*listed_nodes.of(version), replaced);
}

AppState::~AppState() {
  if (smart_switch) smart_switch->stop_loop();
  if (core_watchdog) core_watchdog->stop();
  // A core may still end while the members go; its report then goes nowhere.
  if (auto* manager = runtime::process_manager_of(*runtime.lock())) manager->set_exit_listener({});
}

std::expected<std::unique_ptr<AppState>, AppError> load_app_state(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& resource_dir,
    const storage::LoadedStoreStep& before_save) {
  auto data = storage::load_app_store(data_dir, before_save);
  if (!data) return std::unexpected(data.error());
  return std::make_unique<AppState>(data_dir, resource_dir, std::move(*data));
}

std::expected<UnsavedAppState, AppError> load_app_state_unsaved(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& resource_dir,
    const storage::LoadedStoreStep& before_save) {
  auto loaded = storage::load_app_store_unsaved(data_dir, before_save);
  if (!loaded) return std::unexpected(loaded.error());
  return UnsavedAppState{std::make_unique<AppState>(data_dir, resource_dir, std::move(loaded->data)),
                         std::move(loaded->save)};
}

void save_loaded_store(AppState& state, const storage::LoadSave& save) {
  // The text is made under the lock rather than from a copy: a copy of a
  // large store costs more time and memory than readers waiting for the text.
  std::expected<std::string, AppError> text;
  HeldBackItems held;
  {
    auto data = state.store.read();
    text = storage::store_file_text(*data);
    held = data->held_back;
  }
  storage::finish_load_save(save, text, held);
}

bool read_close_to_tray(AppState& state) { return state.store.read()->settings.close_to_tray; }
bool read_silent_start(AppState& state) { return state.store.read()->settings.silent_start; }
bool read_launch_at_login(AppState& state) { return state.store.read()->settings.launch_at_login; }
bool read_auto_start_proxy(AppState& state) { return state.store.read()->settings.auto_start_proxy; }
bool capture_mode_is_system(AppState& state) {
  return state.store.read()->settings.capture_mode == CaptureMode::System;
}

AppSettings store_settings_snapshot(AppState& state) { return state.store.read()->settings; }

bool read_unload_ui_on_tray(AppState& state) { return state.store.read()->settings.unload_ui_on_tray; }
std::uint16_t read_mixed_port(AppState& state) { return state.store.read()->settings.mixed_port; }
bool is_dark_theme(AppState& state) { return is_dark_theme_text(state.store.read()->settings.theme); }

AccentColors read_accent_colors(AppState& state) {
  auto store = state.store.read();
  return {store->settings.glow_color, store->settings.accent};
}

TraySettings read_tray_settings(AppState& state) {
  auto store = state.store.read();
  const auto& s = store->settings;
  return TraySettings{s.locale, s.tray_icon, s.capture_mode, s.unload_ui_on_tray};
}

void set_pending_import_urls(AppState& state, std::vector<std::string> urls) {
  *state.pending_import.lock() = std::move(urls);
}

std::optional<std::vector<std::string>> peek_pending_imports(AppState& state) { return *state.pending_import.lock(); }

void clear_pending_imports(AppState& state) { state.pending_import.lock()->reset(); }

}  // namespace brevanto
