/*
 * Connects the rule-set file work in `rules` to the running program. One helper bundles the store,
 * data directory, downloader, event emitter and core lookups into an environment, and the two
 * commands and the background updater each build their own. The commands check their arguments
 * first and do the work inside run_blocking; files replaced by a refresh then go to the rule-apply
 * queue. The callbacks hold the AppHandle and AppState by reference or pointer, so both must
 * outlive any work that uses them.
 */
#include "commands/remote_rule_sets.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "app/app_handle.hpp"
#include "app/proxy_control.hpp"
#include "app/state.hpp"
#include "app/task_runtime.hpp"
#include "commands/args.hpp"
#include "commands/blocking.hpp"
#include "domain/rule_json.hpp"
#include "imports/remote_rule_download.hpp"
#include "rules/builtin_rule_set_files.hpp"
#include "rules/remote_rule_items.hpp"
#include "rules/remote_rule_set.hpp"
#include "rules/remote_rule_set_updater.hpp"

namespace brevanto::commands {
namespace fs = std::filesystem;

// Both tests are needed: a directory can carry the execute bit too, and a regular file may lack
// it. The error_code overload keeps a failed lookup from throwing, so it ends as nullopt like a
// missing file.
std::optional<fs::path> find_singbox_binary(const fs::path& data_dir) {
  const fs::path path = data_dir / "bin" / "sing-box";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

void queue_superseded_rule_apply(AppHandle& app, std::vector<fs::path> superseded) {
  // The core may still read the superseded files: the queue deletes them
  // once the restart that stops naming them has succeeded.
  if (AppState* state = app.state()) state->rule_apply_queue.queue_rule_apply(std::move(superseded));
}

rules::RemoteRuleSetEnv remote_rule_set_env(AppHandle& app, AppState& state) {
  rules::RemoteRuleSetEnv env{.store = shared_store(state)};
  env.data_dir = state.data_dir;
  // Asked at call time, so a core started or stopped after the environment was built is still
  // seen.
  env.core_running = [&app, &state] { return app.proxy_control().core_running(state); };
  env.download = [](const std::string& url, std::optional<std::uint16_t> port) {
    return imports::download_remote_rule_set(url, port);
  };
  env.emit = [&app](std::string_view event, std::string payload) { app.emit(event, std::move(payload)); };
  env.core_binary = [dir = state.data_dir] { return find_singbox_binary(dir); };
  return env;
}

CommandResult refresh_remote_rule_set_command(AppHandle& app, const json::Value& args) {
  constexpr std::string_view name = "refresh_remote_rule_set";
  AppState* state = app.state();
  if (!state) return std::unexpected(std::string("app state unavailable"));
  auto id = required_arg<std::string>(args, name, "id");
  if (!id) return std::unexpected(id.error());
  return run_blocking("refresh remote rule set task: ", [&app, state, id = *id]() -> CommandResult {
    auto done = rules::refresh_remote_rule_set_now(remote_rule_set_env(app, *state), id);
    if (!done) return std::unexpected(done.error());
    // Only a successful refresh reaches the queue. Moving `superseded` out leaves `done->set`
    // intact for the answer below.
    queue_superseded_rule_apply(app, std::move(done->superseded));
    return rule_set_to_json(done->set);
  });
}

CommandResult list_remote_rule_items_command(AppHandle& app, const json::Value& args) {
  constexpr std::string_view name = "list_remote_rule_items";
  AppState* state = app.state();
  if (!state) return std::unexpected(std::string("app state unavailable"));
  auto id = required_arg<std::string>(args, name, "id");
  if (!id) return std::unexpected(id.error());
  auto offset = required_arg<std::uint32_t>(args, name, "offset");
  if (!offset) return std::unexpected(offset.error());
  auto limit = required_arg<std::uint32_t>(args, name, "limit");
  if (!limit) return std::unexpected(limit.error());
  // Unlike the page bounds, the query may be absent; it then travels on as an empty optional.
  auto query = optional_arg<std::string>(args, name, "query");
  if (!query) return std::unexpected(query.error());
  rules::RemoteRuleItemsRequest request{.id = *id, .offset = *offset, .limit = *limit, .query = *query};
  return run_blocking("list remote rule items task: ", [&app, state, request]() -> CommandResult {
    auto page = rules::list_remote_rule_items(remote_rule_set_env(app, *state), request);
    if (!page) return std::unexpected(page.error());
    return rules::remote_rule_items_page_json(*page);
  });
}

void start_remote_rule_set_work(AppHandle& app) {
  AppState* state = app.state();
  if (!state) return;
  // The bundled sets were checked by the store's load (before its save).
  rules::RemoteRuleUpdater updater{.refresh = remote_rule_set_env(app, *state)};
  updater.queue_rule_apply = [&app](std::vector<fs::path> files) { queue_superseded_rule_apply(app, std::move(files)); };
  // Sleeps in short steps so the loop ends soon after the program decides to quit.
  updater.sleep = [state](std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (state->exiting.load()) return false;
      // Each step is at most 200 ms: a 500 ms wait sleeps about 200, 200 and 101. The cast cuts
      // fractions off, so without the added millisecond a rest of 0.4 ms would become 0 and the
      // loop would spin.
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
          std::chrono::milliseconds(200),
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()) +
              std::chrono::milliseconds(1)));
    }
    // Checked once more for an exit that came during the last step, or when `d` was zero and the
    // loop never ran.
    return !state->exiting.load();
  };
  // The task owns the updater, because the local one ends with this function while the loop runs
  // on.
  app.tasks().spawn_blocking([updater = std::move(updater)] { rules::remote_rule_auto_loop(updater); });
}

}  // namespace brevanto::commands
