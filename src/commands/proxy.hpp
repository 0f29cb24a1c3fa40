// The proxy commands: the status, and the core transitions the page starts.
#pragma once
#include "commands/command.hpp"
#include "json/value.hpp"

namespace brevanto {
class AppHandle;
class AppState;
}  // namespace brevanto

namespace brevanto::commands {

// The proxy status; never waits on the runtime (a busy runtime answers the
// last known status). In kernel selection mode it also starts the follow-up
// of the core's own node choice.
CommandResult get_proxy_status(AppHandle& app, const json::Value& args);
// Each answers the status after the transition, or its failure text; the
// tray follows either way. start_proxy reads `enableSystemProxy` (optional).
CommandResult start_proxy(AppState& state, const json::Value& args);
CommandResult stop_proxy(AppState& state, const json::Value& args);
CommandResult restart_proxy(AppState& state, const json::Value& args);
// The capture mode: `mode` as text; `enabled` of set_tun_enabled and
// set_system_proxy names tun or system, and false always means off.
CommandResult set_capture_mode(AppState& state, const json::Value& args);
CommandResult set_tun_enabled(AppState& state, const json::Value& args);
CommandResult set_system_proxy(AppState& state, const json::Value& args);
// `mode`: rule, global or direct; refused before anything runs otherwise.
CommandResult set_outbound_mode(AppState& state, const json::Value& args);
// `nodeId` becomes the current node, switched live in a running core where it
// can be and else re-applied through the rule-apply worker. The live form
// answers the status, set_current_node the settings.
CommandResult set_current_node_live(AppState& state, const json::Value& args);
CommandResult set_current_node(AppState& state, const json::Value& args);
// A fresh controller secret; answers the settings.
CommandResult regenerate_api_secret(AppState& state, const json::Value& args);

}  // namespace brevanto::commands
