#include "commands/singbox_config.hpp"

#include "app/state.hpp"
#include "base/clock.hpp"
#include "base/parallel_runs.hpp"
#include "commands/blocking.hpp"
#include "config/config_generation.hpp"
#include "runtime/config_files.hpp"
#include "storage/store_queries.hpp"

namespace brevanto::commands {

namespace {

StoreData store_snapshot(AppState& state) { return *state.store.read(); }

}  // namespace

CommandResult preview_singbox_config(AppState& state, const json::Value&) {
  StoreData snapshot = store_snapshot(state);
  const auto secret = config::preview_controller_secret(snapshot);
  return run_blocking("preview config task: ", [&]() -> CommandResult {
    auto preview = config::generate_config_preview(std::move(snapshot), secret, state.data_dir);
    if (!preview) return std::unexpected(preview.error());
    return config::config_preview_json(*preview);
  });
}

CommandResult generate_singbox_config(AppState& state, const json::Value&) {
  StoreData snapshot = store_snapshot(state);
  const auto secret = config::generation_controller_secret(snapshot);
  const auto kind = parse_core_kind(snapshot.settings.core_type);
  auto written = run_blocking("generate config task: ", [&]() -> CommandResult {
    auto preview = config::generate_config_preview(std::move(snapshot), secret, state.data_dir);
    if (!preview) return std::unexpected(preview.error());
    // Written as a start writes it, dated copy included. The answer, the
    // whole text again as a JSON string, is made meanwhile: the write spends
    // most of its time waiting for the disk.
    std::expected<std::filesystem::path, AppError> written = std::unexpected(AppError::io("not written"));
    std::string answer;
    for_each_run(2, 2, [&](std::size_t run, std::size_t, std::size_t) {
      if (run == 0)
        written = runtime::write_active_config(state.data_dir, preview->preview, kind, system_clock());
      else
        answer = config::config_preview_json(*preview);
    });
    if (!written) return std::unexpected(written.error().message());
    return answer;
  });
  if (!written) return written;
  // The file now carries this secret; the store must hold the same one for
  // the controller client to reach a core started from it. A repeated
  // generation finds both already stored and saves nothing: the save would
  // only serialise the whole store to find the file unchanged.
  auto stored =
      storage::mutate_store_if_changed(shared_store(state), [&](StoreData& data) -> std::expected<bool, AppError> {
        bool changed = false;
        if (data.settings.clash_api_secret != secret) {
          data.settings.clash_api_secret = secret;
          changed = true;
        }
        if (!data.settings.current_node_id) {
          const auto nodes = storage::enabled_subscription_nodes(data);
          if (!nodes.empty()) {
            data.settings.current_node_id = nodes.front().id;
            changed = true;
          }
        }
        return changed;
      });
  if (!stored) return std::unexpected(stored.error().message());
  return written;
}

}  // namespace brevanto::commands
