// The proxy commands: the status, and the core transitions the page starts.
#pragma once
#include "commands/command.hpp"
#include "json/value.hpp"

namespace brevanto {
class AppState;
}  // namespace brevanto

namespace brevanto::commands {

// The proxy status; never waits on the runtime (a busy runtime answers the
// last known status).
CommandResult get_proxy_status(AppState& state, const json::Value& args);
// Each answers the status after the transition, or its failure text; the
// tray follows either way. start_proxy reads `enableSystemProxy` (optional).
CommandResult start_proxy(AppState& state, const json::Value& args);
CommandResult stop_proxy(AppState& state, const json::Value& args);
CommandResult restart_proxy(AppState& state, const json::Value& args);

}  // namespace brevanto::commands
