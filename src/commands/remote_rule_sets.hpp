// The remote rule-set commands and the wiring of the rule-set file work to
// the running program: refresh one set now, list a cached set's items, and
// the start-up pass and background updater.
#pragma once
#include <filesystem>
#include <optional>
#include <vector>

#include "commands/command.hpp"
#include "json/value.hpp"

namespace brevanto {
class AppHandle;
class AppState;
}  // namespace brevanto

namespace brevanto::rules {
struct RemoteRuleSetEnv;
}

namespace brevanto::commands {

// `id`: refreshes the set and answers it as the rule-set commands do.
CommandResult refresh_remote_rule_set_command(AppHandle& app, const json::Value& args);
// `id`, `offset`, `limit`, `query` (text or null): one page of rule items.
CommandResult list_remote_rule_items_command(AppHandle& app, const json::Value& args);

// What the rule-set file work uses of this running program.
rules::RemoteRuleSetEnv remote_rule_set_env(AppHandle& app, AppState& state);

// The sing-box executable in the data directory's "bin" folder, when there.
std::optional<std::filesystem::path> find_singbox_binary(const std::filesystem::path& data_dir);

// Hands cache files replaced by refreshes to the rule-apply queue, which
// deletes them once the core runs the new configuration.
void queue_superseded_rule_apply(AppHandle& app, std::vector<std::filesystem::path> superseded);

// Start-up: starts the remote rule-set updater on the blocking pool until
// exit (the built-in sets' caches were repaired by the store's load).
void start_remote_rule_set_work(AppHandle& app);

}  // namespace brevanto::commands
