/*
 * Runs the smart switch engine's bootstrap on the blocking pool and answers its report as JSON; a
 * state without a smart switch, or a failed bootstrap, comes back as the command's error.
 */
#include "commands/smart.hpp"

#include "app/smart_switch.hpp"
#include "app/state.hpp"
#include "commands/blocking.hpp"
#include "smart_switch/smart_engine.hpp"

namespace brevanto::commands {

CommandResult smart_switch_now(AppState& state, const json::Value&) {
  return run_blocking("smart switch task: ", [&state]() -> CommandResult {
    if (!state.smart_switch) return std::unexpected(std::string("smart switch unavailable"));
    auto result = state.smart_switch->engine().smart_bootstrap();
    if (!result) return std::unexpected(result.error());
    return smart_switch::smart_switch_result_json(*result);
  });
}

}  // namespace brevanto::commands
