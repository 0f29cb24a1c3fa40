#include "app/runtime_status.hpp"

#include <fmt/format.h>

#include "app/controller_link.hpp"
#include "app/core_watchdog.hpp"
#include "app/smart_switch.hpp"
#include "base/background_threads.hpp"
#include "log/app_log.hpp"

namespace brevanto {

std::optional<storage::NamedLock<RuntimeState>::Guard> try_lock_runtime(AppState& state) {
  return state.runtime.try_lock(storage::PoisonReport::Short);
}

ProxyStatus cached_proxy_status(AppState& state) { return *state.status_cache.lock(); }

void update_status_cache(AppState& state, const ProxyStatus& status) { *state.status_cache.lock() = status; }

void set_cached_core_state(AppState& state, CoreState core_state) { state.status_cache.lock()->core_state = core_state; }

namespace {

// A core that stays down says why after what ended it.
void name_restart_limit(ProxyStatus& status, const std::string& text) {
  if (status.running) return;
  if (!status.error) {
    status.error = text;
  } else if (status.error->find(text) == std::string::npos) {
    *status.error += "; " + text;
  }
}

}  // namespace

void note_restart_limit(AppState& state, std::string text) {
  *state.restart_limit.lock() = text;
  name_restart_limit(*state.status_cache.lock(), text);
}

void settle_restart_limit(AppState& state) { state.restart_limit.lock()->reset(); }

ProxyStatus current_proxy_status(AppState& state) {
  if (state.core_transition.load()) return cached_proxy_status(state);
  auto held = try_lock_runtime(state);
  if (!held) return cached_proxy_status(state);
  auto store = state.store.try_read(storage::PoisonReport::Short);
  if (!store) return cached_proxy_status(state);
  auto status = runtime::build_proxy_status(**held, **store);
  if (auto limit = *state.restart_limit.lock()) name_restart_limit(status, *limit);
  update_status_cache(state, status);
  return status;
}

bool is_core_running(AppState& state) {
  if (state.core_transition.load()) return false;
  return core_running_now(state).value_or(cached_proxy_status(state).running);
}

std::optional<bool> core_running_now(AppState& state) {
  if (state.core_transition.load()) return std::nullopt;
  CoreState core_state;
  {
    auto runtime = try_lock_runtime(state);
    if (!runtime) return std::nullopt;
    (*runtime)->processes->poll_core_exit((*runtime)->core);
    core_state = (*runtime)->core.state;
  }
  auto cache = state.status_cache.lock();
  cache->running = core_state == CoreState::Running;
  cache->core_state = core_state;
  return cache->running;
}

std::optional<std::vector<SidecarState>> sidecar_snapshot(AppState& state) {
  auto runtime = try_lock_runtime(state);
  if (!runtime) return std::nullopt;
  std::vector<SidecarState> out;
  for (auto& sidecar : (*runtime)->sidecars) {
    (*runtime)->processes->poll_core_exit(sidecar.process);
    out.push_back({sidecar.process.state == CoreState::Running, sidecar.kind, sidecar.process.state});
  }
  return out;
}

std::expected<bool, AppError> clear_owned_system_proxy(AppState& state, runtime::SystemProxyController& controller) {
  const std::uint16_t port = state.store.read()->settings.mixed_port;
  return runtime::clear_stale_owned_proxy(state.data_dir, port, controller);
}

std::expected<bool, AppError> clear_owned_system_proxy(AppState& state) {
  // Held throughout, so a start cannot set the proxy between the look and
  // the clear; a proxy this run's core set is not left over.
  auto runtime = state.runtime.lock();
  if (runtime->system_proxy_set) return false;
  auto controller = runtime->system_proxy_controller.fresh();
  return clear_owned_system_proxy(state, controller);
}

void shutdown_cleanup(AppState& state) {
  // The watchdog would take the stopping cores for failures, and the smart
  // switch would probe and switch nodes of a core that is going away.
  stop_core_watchdog(state);
  stop_smart_switch_loop(state);
  drop_core_controller(state);
  const bool proxy_given_back = runtime::runtime_shutdown(*state.runtime.lock());
  if (proxy_given_back) {
    if (auto cleared = clear_owned_system_proxy(state); !cleared)
      append_app_log(LogLevel::Warn, "system_proxy", "shutdown ownership cleanup failed: " + cleared.error().message());
  }
  // Lookups and probes that callers stopped waiting for end within their own
  // limits; joined here (the core is gone, so they fail fast) rather than
  // left to end while the process exits. One wait for the whole exit: the
  // clean-up runs again for each step of it (the quit, the exit request, the
  // end of the loop), and waiting each time tripled a slow lookup's delay.
  if (state.background_lookups_waited.exchange(true)) return;
  if (!join_background_threads(std::chrono::seconds(3)))
    append_app_log(LogLevel::Warn, "app",
                   fmt::format("background lookups still running at exit: {}", background_threads_running()));
}

}  // namespace brevanto
