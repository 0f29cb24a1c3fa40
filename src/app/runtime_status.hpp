// The proxy runtime's state as the rest of the program reaches it through
// AppState: the status (without ever waiting on the runtime lock), whether a
// core runs, the sidecars at a glance, and the start-up and exit clean-up of
// a desktop proxy we left behind.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/state.hpp"

namespace brevanto {

// The status `get_proxy_status` answers: built afresh when the runtime and
// the store are free and no transition runs, else the cached copy.
ProxyStatus current_proxy_status(AppState& state);
// False during a transition; the cached answer while the runtime is busy.
bool is_core_running(AppState& state);
// Whether the main core runs, read from the runtime itself (the cache
// brought in line); none during a transition or while the runtime is held.
std::optional<bool> core_running_now(AppState& state);

ProxyStatus cached_proxy_status(AppState& state);
void update_status_cache(AppState& state, const ProxyStatus& status);
// Transitions show "starting" or "stopping" while they hold the runtime.
void set_cached_core_state(AppState& state, CoreState core_state);
// Names in the status why the main core stays down (the watchdog's spent
// budget), from now until settle_restart_limit; the cached copy at once.
void note_restart_limit(AppState& state, std::string text);
// A start or stop settles what runs: the note goes.
void settle_restart_limit(AppState& state);

struct SidecarState {
  bool running = false;
  CoreKind kind = CoreKind::Xray;
  CoreState state = CoreState::Stopped;

  bool operator==(const SidecarState&) const = default;
};
// None while the runtime is held by someone else.
std::optional<std::vector<SidecarState>> sidecar_snapshot(AppState& state);

// Takes the runtime only when it is free (a poisoned lock is logged briefly).
std::optional<storage::NamedLock<RuntimeState>::Guard> try_lock_runtime(AppState& state);

// Switches off a desktop proxy a previous run left pointing at us (see
// clear_stale_owned_proxy), reading the mixed port under `store` alone. The
// one-argument form works on the runtime's desktop setting with the runtime
// held, and leaves alone a proxy the running core of this run set.
std::expected<bool, AppError> clear_owned_system_proxy(AppState& state, runtime::SystemProxyController& controller);
std::expected<bool, AppError> clear_owned_system_proxy(AppState& state);

// The exit clean-up; safe to run several times for one exit. Stops the core
// watchdog, waits for a running transition, gives the desktop proxy back and
// stops every core; the ownership record goes only when the proxy is known to
// be given back.
void shutdown_cleanup(AppState& state);

}  // namespace brevanto
