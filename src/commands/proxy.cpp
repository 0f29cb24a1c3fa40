/*
 * Runs the proxy's commands: status, start, stop, restart, capture and outbound modes, node choice
 * and the API secret. Except for the status query, each command reads and checks its arguments
 * first and then does its work inside run_blocking, so a bad argument starts no task. The tasks
 * hold `state` by reference, so it must outlive them, while argument values are moved or copied
 * in. Start, stop and capture changes answer through transition_answer, which also refreshes the
 * tray; the others answer with a status or the settings alone.
 */
#include "commands/proxy.hpp"

#include "app/app_handle.hpp"
#include "app/core_transitions.hpp"
#include "app/kernel_selection.hpp"
#include "app/mode_transitions.hpp"
#include "app/runtime_status.hpp"
#include "commands/args.hpp"
#include "commands/blocking.hpp"
#include "domain/settings_json.hpp"

namespace brevanto::commands {
namespace {

CommandResult status_answer(const std::expected<ProxyStatus, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return runtime::proxy_status_json(*result);
}

// The status answer of a transition, and the tray brought in line after it,
// failed or not.
CommandResult transition_answer(AppState& state, const std::expected<ProxyStatus, std::string>& result) {
  // `result` is an argument, so the transition has already finished when this runs, and the tray
  // is refreshed before an error can return.
  state.settings_effects->refresh_tray();
  return status_answer(result);
}

// Shared by the three capture commands. `mode` is taken by value and moved into the lambda, so the
// task owns its text. switch_capture_mode gets that text just as it was passed in.
CommandResult capture_answer(AppState& state, std::string_view prefix, std::string mode) {
  return run_blocking(prefix, [&state, mode = std::move(mode)]() -> CommandResult {
    return transition_answer(state, switch_capture_mode(state, mode, state.resource_dir));
  });
}

// A choice that the running core cannot take live is re-applied by the
// rule-apply worker, which rebuilds and restarts it.
std::expected<NodeSelection, std::string> select_node(AppState& state, const std::string& node_id) {
  // Both selection commands come through here, so they queue a re-apply under the same condition:
  // the selection succeeded and reports restart_needed. The work is only queued, so the caller's
  // answer does not wait for the restart.
  auto selection = apply_node_selection(state, node_id, true, true);
  if (selection && selection->restart_needed) state.settings_effects->queue_rule_apply();
  return selection;
}

}  // namespace

CommandResult get_proxy_status(AppHandle& app, const json::Value&) {
  // This command takes the handle, not the state, because the poll below needs it; the state may
  // be null and is checked before use.
  AppState* state = app.state();
  if (!state) return std::unexpected(std::string("app state unavailable"));
  auto answer = runtime::proxy_status_json(current_proxy_status(*state));
  // The answer does not wait for the poll: it shows in a later status.
  maybe_poll_kernel_selection(app);
  return answer;
}

CommandResult start_proxy(AppState& state, const json::Value& args) {
  auto wanted = optional_arg<bool>(args, "start_proxy", "enableSystemProxy");
  if (!wanted) return std::unexpected(wanted.error());
  // `wanted` is an expected around an optional: a value that cannot be read has already returned
  // an error, and an absent one means false here.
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
  // A restart ends where it began: the tray has nothing new to show.
  return run_blocking("restart proxy task: ", [&state]() -> CommandResult {
    return status_answer(restart_core_transition(state, state.resource_dir));
  });
}

CommandResult set_capture_mode(AppState& state, const json::Value& args) {
  auto mode = required_arg<std::string>(args, "set_capture_mode", "mode");
  if (!mode) return std::unexpected(mode.error());
  return capture_answer(state, "capture mode task: ", std::move(*mode));
}

CommandResult set_tun_enabled(AppState& state, const json::Value& args) {
  auto enabled = required_arg<bool>(args, "set_tun_enabled", "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  // The TUN and system proxy switches drive one mode value. True sends "tun" here and "system" in
  // set_system_proxy, while false sends the same "off" from both.
  return capture_answer(state, "TUN task: ", *enabled ? "tun" : "off");
}

CommandResult set_system_proxy(AppState& state, const json::Value& args) {
  auto enabled = required_arg<bool>(args, "set_system_proxy", "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  return capture_answer(state, "system proxy task: ", *enabled ? "system" : "off");
}

CommandResult set_outbound_mode(AppState& state, const json::Value& args) {
  auto text = required_arg<std::string>(args, "set_outbound_mode", "mode");
  if (!text) return std::unexpected(text.error());
  // The word is parsed before the task starts, so "globl", say, gets the error text below without
  // any blocking work, and the lambda carries the parsed mode, not the text.
  const auto mode = parse_outbound_mode(*text);
  if (!mode) return std::unexpected(std::string("mode must be rule | global | direct"));
  return run_blocking("outbound mode task: ", [&state, mode = *mode]() -> CommandResult {
    auto result = set_outbound_mode_impl(state, mode, state.resource_dir);
    if (!result) return std::unexpected(result.error());
    return runtime::proxy_status_json(*result);
  });
}

CommandResult set_current_node_live(AppState& state, const json::Value& args) {
  auto node_id = required_arg<std::string>(args, "set_current_node_live", "nodeId");
  if (!node_id) return std::unexpected(node_id.error());
  return run_blocking("live node selection task: ", [&state, id = std::move(*node_id)]() -> CommandResult {
    // Only the error of the selection is used; on success the status is read afresh afterwards. If
    // a re-apply was queued, that status may still describe the core as it was before the restart.
    if (auto selection = select_node(state, id); !selection) return std::unexpected(selection.error());
    return runtime::proxy_status_json(current_proxy_status(state));
  });
}

CommandResult set_current_node(AppState& state, const json::Value& args) {
  auto node_id = required_arg<std::string>(args, "set_current_node", "nodeId");
  if (!node_id) return std::unexpected(node_id.error());
  return run_blocking("select node task: ", [&state, id = std::move(*node_id)]() -> CommandResult {
    // Makes the same selection as set_current_node_live but answers with the settings the
    // selection returned, not the runtime status.
    auto selection = select_node(state, id);
    if (!selection) return std::unexpected(selection.error());
    return serialize_settings_json(selection->settings);
  });
}

CommandResult regenerate_api_secret(AppState& state, const json::Value&) {
  return run_blocking("regenerate secret task: ", [&state]() -> CommandResult {
    // The answer is the whole settings object as this call returned it, with no second read of the
    // store.
    auto settings = regenerate_api_secret_impl(state, state.resource_dir);
    if (!settings) return std::unexpected(settings.error());
    return serialize_settings_json(*settings);
  });
}

}  // namespace brevanto::commands
