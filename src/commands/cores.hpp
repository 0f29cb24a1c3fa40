// The cores as the Settings page manages them: what is installed and from
// where, the latest releases and updates (of the cores and of the program),
// downloads of a core release with their progress events, the geodata, the
// main core's kind and the reset to the shipped copy.
#pragma once
#include <optional>
#include <string>

#include "commands/command.hpp"
#include "json/value.hpp"

namespace brevanto {
class AppHandle;
class AppState;
}  // namespace brevanto

namespace brevanto::commands {

// The upstream proxy of downloads and release lookups: our own mixed port
// while our core runs, else the proxy environment, else the desktop setting.
std::optional<std::string> download_proxy(AppState& state);

CommandResult get_core_info(AppState& state, const json::Value& args);
CommandResult fetch_core_latest(AppState& state, const json::Value& args);
// Progress reaches the page as `core-download-progress` events.
CommandResult download_core(AppHandle& app, const json::Value& args);
CommandResult check_app_update(AppState& state, const json::Value& args);
CommandResult check_core_update(AppState& state, const json::Value& args);
CommandResult refresh_geodata(AppState& state, const json::Value& args);
// Stores the main core's kind; a running core is restarted through the
// rule-apply queue.
CommandResult set_core_type(AppState& state, const json::Value& args);
// Removes the installed copy of a kind so the shipped one is used again; a
// restart is queued when that kind is the running main core.
CommandResult reset_core_to_bundled(AppState& state, const json::Value& args);

}  // namespace brevanto::commands
