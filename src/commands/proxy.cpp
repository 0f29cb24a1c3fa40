#include "commands/proxy.hpp"

#include "app/core_transitions.hpp"
#include "app/runtime_status.hpp"
#include "commands/args.hpp"
#include "commands/blocking.hpp"

namespace brevanto::commands {
namespace {

// The status answer of a transition, and the tray brought in line after it,
// failed or not.
CommandResult transition_answer(AppState& state, const std::expected<ProxyStatus, std::string>& result) {
  state.settings_effects->refresh_tray();
  if (!result) return std::unexpected(result.error());
  return runtime::proxy_status_json(*result);
}

}  // namespace

CommandResult get_proxy_status(AppState& state, const json::Value&) {
  return runtime::proxy_status_json(current_proxy_status(state));
}

CommandResult start_proxy(AppState& state, const json::Value& args) {
  auto wanted = optional_arg<bool>(args, "start_proxy", "enableSystemProxy");
  if (!wanted) return std::unexpected(wanted.error());
  const bool enable_system_proxy = wanted->value_or(false);
  return run_blocking("start proxy task: ", [&state, enable_system_proxy]() -> CommandResult {
    return transition_answer(state, start_core_transition(state, state.resource_dir, enable_system_proxy));
  });
}

CommandResult stop_proxy(AppState& state, const json::Value&) {
  return run_blocking("stop proxy task: ",
                      [&state]() -> CommandResult { return transition_answer(state, stop_core_transition(state)); });
}

CommandResult restart_proxy(AppState& state, const json::Value&) {
  return run_blocking("restart proxy task: ", [&state]() -> CommandResult {
    return transition_answer(state, restart_core_transition(state, state.resource_dir));
  });
}

}  // namespace brevanto::commands
