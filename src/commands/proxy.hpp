// The proxy commands the runtime answers without the process manager.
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

}  // namespace brevanto::commands
