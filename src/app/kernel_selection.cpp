/*
 * Makes the stored current node follow the one the running core chose. A status request claims the
 * poll record's `in_flight` flag and hands the work to the blocking pool; the task asks the core
 * for an outbound tag, finds the stored node with that tag and saves its id only if it differs,
 * then clears the flag. The runtime, controller and store locks are taken one after another, so
 * the core is queried with none of them held.
 */
#include "app/kernel_selection.hpp"

#include <algorithm>
#include <optional>

#include "app/app_handle.hpp"
#include "app/runtime_status.hpp"
#include "app/state.hpp"
#include "app/task_runtime.hpp"
#include "controller/client.hpp"
#include "controller/xray_metrics.hpp"
#include "domain/node_id.hpp"
#include "log/app_log.hpp"

namespace brevanto {
namespace {

bool kernel_mode(AppState& state) { return state.store.read()->settings.auto_select == AutoSelectMode::Kernel; }

// The core's current choice as an outbound tag; none ends the poll quietly.
std::optional<std::string> core_choice(AppState& state) {
  {
    auto runtime = state.runtime.lock();
    // Polled first, so that a core that has just ended is not still taken for running.
    runtime->processes->poll_core_exit(runtime->core);
    if (runtime->core.state != CoreState::Running) return std::nullopt;
  }
  std::optional<controller::ClashApiClient> client;
  std::optional<controller::XrayMetricsEndpoint> xray;
  {
    std::lock_guard lock(state.controller.mutex);
    // Copied out so that the request, which may take up to 800 ms, runs without the controller
    // mutex.
    if (state.controller.client && state.controller.client->is_alive()) client = state.controller.client;
    if (state.controller.xray && state.controller.xray->is_alive()) xray = state.controller.xray;
  }
  if (client) {
    auto now = controller::clash_api_proxy_now(*client, "proxy", k_kernel_poll_timeout);
    if (!now) return std::nullopt;
    return *now;
  }
  if (xray) return controller::xray_busiest_node_outbound(*xray);
  return std::nullopt;
}

}  // namespace

void maybe_poll_kernel_selection(AppHandle& app, std::chrono::steady_clock::time_point now) {
  AppState* state = app.state();
  if (!state) return;
  // The status command never waits for a busy store: a poll it skips is
  // started by the next status request.
  {
    auto store = state->store.try_read();
    if (!store || (*store)->settings.auto_select != AutoSelectMode::Kernel) return;
  }
  if (state->core_transition.load()) return;
  {
    auto poll = state->kernel_selection_poll.lock();
    if (poll->in_flight) return;
    if (poll->last_started_at && now - *poll->last_started_at < k_kernel_poll_spacing) return;
    // Set under the same lock as the checks, so two status requests cannot both start a poll.
    // After a start at 10 s, one at 11.9 s is skipped and one at 12 s may go.
    poll->in_flight = true;
    poll->last_started_at = now;
  }
  const bool started = app.tasks().spawn_blocking([&app] { kernel_selection_poll_task(app); });
  // No task will clear the flag when the pool refuses it, and left set it would block all later
  // polls. The start time stays, so the next try still waits out the spacing.
  if (!started) state->kernel_selection_poll.lock()->in_flight = false;
}

void kernel_selection_poll_task(AppHandle& app) {
  AppState* state = app.state();
  if (!state) return;
  persist_kernel_selection(*state);
  state->kernel_selection_poll.lock()->in_flight = false;
}

void persist_kernel_selection(AppState& state) {
  // Read again because the mode may have changed while the task was queued.
  if (!kernel_mode(state)) return;
  const auto tag = core_choice(state);
  if (!tag) return;
  std::optional<std::string> node_id;
  {
    auto store = state.store.read();
    auto found = std::ranges::find_if(
        store->nodes, [&](const StoredNode& n) { return node_outbound_tag(n.node.id) == *tag; });
    // The id is copied so that the read lock can end before `store_current_node_id` writes to the
    // store.
    if (found != store->nodes.end()) node_id = found->node.id;
  }
  if (!node_id) return;
  auto differs = current_node_differs(state, *node_id);
  if (!differs || !*differs) return;
  if (auto stored = store_current_node_id(state, *node_id); !stored) {
    append_app_log(LogLevel::Warn, "auto_select", "persist kernel selection failed: " + stored.error().message());
    return;
  }
  append_app_log(LogLevel::Info, "auto_select", "kernel urltest now → node " + *node_id + " (" + *tag + ")");
}

std::expected<bool, AppError> current_node_differs(AppState& state, const std::string& node_id) {
  auto store = state.store.read();
  return store->settings.current_node_id != node_id;
}

std::expected<void, AppError> store_current_node_id(AppState& state, const std::string& node_id) {
  auto written = mutate_store(state, [&](StoreData& data) -> std::expected<void, AppError> {
    data.settings.current_node_id = node_id;
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace brevanto
