// The smart switch's command: `smart_switch_now` runs the bootstrap at once,
// outside the engine's schedule, and answers its report.
#pragma once
#include "commands/command.hpp"
#include "json/value.hpp"

namespace brevanto {
class AppState;
}  // namespace brevanto

namespace brevanto::commands {

// {"switched","from_id","to_id","to_name","latency_ms","probed","message"};
// the bootstrap's error text as the command's error.
CommandResult smart_switch_now(AppState& state, const json::Value& args);

}  // namespace brevanto::commands
