// AppState: the one state object of the running application. Start-up
// builds it once, hands it to the shell, and every command, handler, thread
// and task reaches the same instance until the process ends.
//
// Locks are taken in this order: (core_transition claimed first), runtime,
// store_persistence, store, status_cache. A changing operation holds
// store_persistence and store until its save is done; a reading one takes
// the store's current version and no lock; background readers only try
// runtime and fall back to status_cache.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/controller_slot.hpp"
#include "app/settings_effects.hpp"
#include "app/smart_rules.hpp"
#include "controller/core_dns_query.hpp"
#include "controller/traffic_queries.hpp"
#include "dns/core_link.hpp"
#include "domain/app_error.hpp"
#include "domain/dns_builtin.hpp"
#include "domain/settings.hpp"
#include "log/app_log_files.hpp"
#include "rules/rule_apply_queue.hpp"
#include "runtime/core_runtime.hpp"
#include "runtime/proxy_status.hpp"
#include "storage/kept_answer.hpp"
#include "storage/named_lock.hpp"
#include "storage/node_list.hpp"
#include "storage/shared_store.hpp"
#include "storage/store_data.hpp"
#include "storage/store_load.hpp"

namespace brevanto {

class CoreWatchdogThread;
class SmartSwitch;

// The kernel-mode follow-up of the core's own node choice: at most one poll
// at a time, started at least 2 s apart.
struct KernelSelectionPoll {
  std::optional<std::chrono::steady_clock::time_point> last_started_at;
  bool in_flight = false;
};

// The runtime record and the last known status are the proxy runtime's
// (src/runtime); the traffic pages' answer cache is the controller's.
using RuntimeState = runtime::CoreRuntime;
using ProxyStatus = runtime::ProxyStatus;
using TrafficViewCache = controller::TrafficViewCache;

class AppState {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  AppState(std::filesystem::path data_dir, std::optional<std::filesystem::path> resource_dir, StoreData data);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  // Stops the watchdog and the smart-switch loop first, and takes the
  // runtime's exit reports from the watchdog: no thread of the state
  // outlives it.
  ~AppState();

  std::filesystem::path data_dir;
  std::filesystem::path store_path;  // data/store.json under data_dir
  std::optional<std::filesystem::path> resource_dir;

  storage::NamedLock<StoreData> store;
  storage::NamedLock<RuntimeState> runtime{"runtime"};
  storage::NamedLock<ProxyStatus> status_cache{"status_cache"};
  // Why the watchdog no longer brings the main core back (its restart
  // budget is spent), named in the status until the next start or stop.
  // Taken last and held for a copy only, with nothing taken under it.
  storage::NamedLock<std::optional<std::string>> restart_limit{"restart_limit"};
  storage::NamedLock<TrafficViewCache> traffic_view_cache{"traffic_view_cache"};
  storage::NamedLock<std::optional<Instant>> last_conn_query{"last_conn_query"};
  storage::NamedLock<std::optional<std::vector<std::string>>> pending_import{"pending_import"};
  storage::NamedLock<KernelSelectionPoll> kernel_selection_poll{"kernel_selection_poll"};
  storage::NamedLock<> store_persistence{"store_persistence"};
  // The whole node list's answer, kept for the store revision it was made
  // from: the page asks for it again on every search or sort change.
  storage::KeptAnswer node_list_answer;
  // Which nodes the lists show, judged anew only for the nodes a revision changed.
  storage::ListedNodes listed_nodes;
  // The whole list's rows' texts, so that the answer for the next revision
  // writes anew only the rows that changed.
  storage::NodeListTexts node_list_texts;
  // Held while the answer for a revision is made, so that readers of the
  // same new revision wait for the one text instead of each making it.
  std::mutex node_list_building;
  // The whole node list's text of a version of the store, current or about
  // to be, made under node_list_building; when the text kept for
  // `kept_revision` appeared while this waited for the lock, that text.
  // What the making let go of is left in `replaced` for the caller to free
  // where no one waits for it.
  std::shared_ptr<const PieceText> node_list_text(const storage::StoreVersion& version,
                                                  std::optional<std::uint64_t> kept_revision,
                                                  storage::NodeListTexts::Replaced& replaced);
  // Inert until start-up attaches the runtime and the page's event channel.
  rules::RuleApplyQueue rule_apply_queue;

  std::atomic<bool> ui_visible{true};        // the main window is shown to the user
  std::atomic<bool> exiting{false};          // the program has decided to quit; never cleared
  // The clean-up at exit has given the background lookups their one wait.
  std::atomic<bool> background_lookups_waited{false};
  std::atomic<bool> core_transition{false};  // a core start, stop, restart or capture change runs

  // What a saved settings change sets off; inert until start-up wires the
  // program's actions, before the state is handed over.
  std::unique_ptr<SettingsEffects> settings_effects = make_inert_settings_effects();

  // What the DNS commands reach outside the store: the system hosts file and
  // the running core, for live answers. Replaced before the state is shared.
  std::filesystem::path hosts_file = system_hosts_path();
  std::unique_ptr<dns::DnsDiagCore> dns_core = controller::make_idle_dns_diag_core();
  // The traffic view behind the traffic pages' queries: the runtime's.
  std::unique_ptr<controller::TrafficViewAccess> traffic_access = controller::make_idle_traffic_view_access();
  // The running main core's controller client or Xray metrics endpoint.
  ControllerSlot controller;
  // The smart-switch engine's evaluation of a saved smart rule; none until the
  // engine is installed, before the state is shared.
  std::unique_ptr<SmartRuleEvaluator> smart_rule_evaluator;
  // The smart-switch engine and its loop (app/smart_switch.hpp), once
  // start-up has installed it; its loop is stopped before the state goes.
  std::unique_ptr<SmartSwitch> smart_switch;

  // The core watchdog (app/core_watchdog.hpp), once start-up has started it.
  std::mutex core_watchdog_mutex;
  std::unique_ptr<CoreWatchdogThread> core_watchdog;
};

// Loads the store under `data_dir` (running `before_save` on it before the
// load's save) and builds the state around it. Fails with the store's error;
// nothing is written on that road.
std::expected<std::unique_ptr<AppState>, AppError> load_app_state(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& resource_dir,
    const storage::LoadedStoreStep& before_save = {});

// The state with the load's save still to make: start-up serves first, then
// writes it with save_loaded_store while it holds `store_persistence` from
// before the state is shared, so no other save can come first.
struct UnsavedAppState {
  std::unique_ptr<AppState> state;
  storage::LoadSave save;
};
std::expected<UnsavedAppState, AppError> load_app_state_unsaved(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& resource_dir,
    const storage::LoadedStoreStep& before_save = {});
// The load's save, for the store as it is now. The caller holds `store_persistence`.
void save_loaded_store(AppState& state, const storage::LoadSave& save);

// The store's locks and file, for the store operations that take them.
inline storage::SharedStore shared_store(AppState& state) {
  return {state.store, state.store_persistence, state.store_path};
}
// The store as an edit reaches it: through `batch` when one carries it, else
// on its own.
inline storage::SharedStore shared_store(AppState& state, storage::EditBatch* batch) {
  return batch ? batch->store() : shared_store(state);
}

// A change of the store: `edit` (StoreData& -> std::expected<T, AppError>)
// on a copy of the current version under `store_persistence` and `store`;
// the copy is saved and only then becomes current (storage::mutate_store).
// Follow-up work that does not touch the store belongs after this returns.
template <storage::StoreEdit Edit>
auto mutate_store(AppState& state, Edit&& edit) {
  return storage::mutate_store(shared_store(state), std::forward<Edit>(edit));
}

// Settings readers: each answers one setting from the current version.
bool read_close_to_tray(AppState& state);
bool read_silent_start(AppState& state);
bool read_launch_at_login(AppState& state);
bool read_auto_start_proxy(AppState& state);
bool capture_mode_is_system(AppState& state);
bool read_unload_ui_on_tray(AppState& state);
std::uint16_t read_mixed_port(AppState& state);

// What the tray shows, read under one lock.
struct TraySettings {
  std::string locale;
  TrayIconStyle tray_icon = TrayIconStyle::Badge;
  CaptureMode capture_mode = CaptureMode::Off;
  bool unload_ui_on_tray = false;
};
TraySettings read_tray_settings(AppState& state);

// A full copy of the settings, safe to keep after the lock is released.
AppSettings store_settings_snapshot(AppState& state);
// Whether the stored theme is the dark one (see is_dark_theme_text).
bool is_dark_theme(AppState& state);
struct AccentColors {
  std::string glow;    // glow_color; "accent" means: use `accent`
  std::string accent;  // accent
};
AccentColors read_accent_colors(AppState& state);

// The pending-import list: replaced whole, copied out, or cleared.
void set_pending_import_urls(AppState& state, std::vector<std::string> urls);
std::optional<std::vector<std::string>> peek_pending_imports(AppState& state);
void clear_pending_imports(AppState& state);

}  // namespace brevanto
