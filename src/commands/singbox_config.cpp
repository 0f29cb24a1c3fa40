#include "commands/singbox_config.hpp"

#include "app/state.hpp"
#include "base/clock.hpp"
#include "base/parallel_runs.hpp"
#include "commands/blocking.hpp"
#include "config/config_generation.hpp"
#include "domain/settings.hpp"
#include "runtime/config_files.hpp"
#include "storage/store_queries.hpp"
#include "storage/store_versions.hpp"

namespace brevanto::commands {

namespace {

// What the store must hold once a generated file carries `secret`: that
// secret, and a current node when none is named. True when `data` already
// holds it all.
bool holds_generation(const StoreData& data, const std::string& secret) {
  if (data.settings.clash_api_secret != secret) return false;
  return data.settings.current_node_id || !storage::first_enabled_subscription_node_id(data);
}

// Makes `data` hold what a file carrying `secret` needs; true when it changed.
bool store_generation(StoreData& data, const std::string& secret) {
  bool changed = false;
  if (data.settings.clash_api_secret != secret) {
    data.settings.clash_api_secret = secret;
    changed = true;
  }
  if (!data.settings.current_node_id) {
    if (auto first = storage::first_enabled_subscription_node_id(data)) {
      data.settings.current_node_id = std::move(first);
      changed = true;
    }
  }
  return changed;
}

// Writes the generated text to the active file and then makes the store hold
// what the file carries. A failed write leaves the store untouched.
std::expected<void, std::string> write_and_store(AppState& state, std::string_view text, CoreKind kind,
                                                 const std::string& secret) {
  if (auto written = runtime::write_active_config(state.data_dir, text, kind, system_clock()); !written)
    return std::unexpected(written.error().message());
  // The file now carries this secret; the store must hold the same one for
  // the controller client to reach a core started from it. A repeated
  // generation finds both already stored and edits nothing: an edit would
  // take a copy of the store only to find it unchanged.
  if (holds_generation(*state.store.current(), secret)) return {};
  auto stored = storage::mutate_store_if_changed(
      shared_store(state), [&](StoreData& data) -> std::expected<bool, AppError> { return store_generation(data, secret); });
  if (!stored) return std::unexpected(stored.error().message());
  return {};
}

// A store a generation would have to save: one whose generated configuration
// runs, with the controller secret on, enabled nodes, and no secret stored or
// no current node named. Off, the secret is not settled ahead: a core start
// then removes a stored one.
bool generation_unsettled(const StoreData& data) {
  const auto& settings = data.settings;
  if (!settings.api_secret_enabled || parse_runtime_source(settings.runtime_source)) return false;
  return !holds_generation(data, config::generation_controller_secret(data)) &&
         storage::first_enabled_subscription_node_id(data).has_value();
}

}  // namespace

bool settle_generation_choices(StoreData& data) {
  if (!generation_unsettled(data)) return false;
  return store_generation(data, config::generation_controller_secret(data));
}

// Both build from the current version as it stands: it is never changed, so
// nothing of the store is copied but the nodes the document is made of.
CommandResult preview_singbox_config(AppState& state, const json::Value&) {
  const storage::StoreVersion version = state.store.current();
  const auto secret = config::preview_controller_secret(*version);
  return run_blocking("preview config task: ", [&]() -> CommandResult {
    auto preview = config::generate_config_preview(*version, secret, state.data_dir);
    if (!preview) return std::unexpected(preview.error());
    return config::config_preview_json(*preview);
  });
}

CommandResult generate_singbox_config(AppState& state, const json::Value&) {
  const storage::StoreVersion version = state.store.current();
  const auto secret = config::generation_controller_secret(*version);
  const auto kind = parse_core_kind(version->settings.core_type);
  return run_blocking("generate config task: ", [&]() -> CommandResult {
    auto preview = config::generate_config_preview(*version, secret, state.data_dir);
    if (!preview) return std::unexpected(preview.error());
    // Written as a start writes it, dated copy included, and then the secret
    // stored. The answer, the whole text again as a JSON string, is made
    // meanwhile: the two writes spend most of their time waiting for the disk.
    std::expected<void, std::string> done = std::unexpected(std::string("not written"));
    std::string answer;
    run_side_by_side(2, [&](std::size_t run) {
      if (run == 0)
        done = write_and_store(state, preview->preview, kind, secret);
      else
        answer = config::config_preview_json(*preview);
    });
    if (!done) return std::unexpected(done.error());
    return answer;
  });
}

}  // namespace brevanto::commands
