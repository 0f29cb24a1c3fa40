// The shell's own commands: the UI-mode preference, the pending-import
// queue, the LAN address, the program's path and the network self-check.
#pragma once
#include "commands/command.hpp"
#include "json/value.hpp"

namespace brevanto {
class AppHandle;
class AppState;
}  // namespace brevanto

namespace brevanto::commands {

// `mode`: text. Writes the `ui_mode` file of the data directory; null.
CommandResult set_ui_mode_pref(AppHandle& app, const json::Value& args);
// Null, or the list of queued deep-link URLs; the queue stays.
CommandResult peek_pending_import_urls(AppState& state, const json::Value& args);
// Empties the queue; null.
CommandResult clear_pending_import_urls(AppState& state, const json::Value& args);
// The first private IPv4 address outside tunnel interfaces, or null.
CommandResult get_lan_ip(AppHandle& app, const json::Value& args);
// The full path of the running executable.
CommandResult get_app_install_path(AppHandle& app, const json::Value& args);
// {"issues": []}: the self-check reports nothing.
CommandResult diagnose_network(AppHandle& app, const json::Value& args);

}  // namespace brevanto::commands
