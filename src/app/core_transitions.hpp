// The core transitions the commands and the tray start: start, stop and
// restart. Each claims the transition flag (a second one is refused at once
// with the busy text), takes `runtime`, `store_persistence` and `store` in
// that order, saves what the start changed in the store and refreshes the
// status cache. Like any edit, what a start changed in the store becomes
// current only once saved; when the save fails the start is taken back (the
// desktop proxy given back, the core stopped, or after a restart run again
// as the store still says) and the answer is the failure. A controller
// secret the start must make is saved before any core stops or starts, so a
// core put back never runs a secret the store does not hold.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/proxy_control.hpp"
#include "app/state.hpp"
#include "runtime/core_start.hpp"

namespace brevanto {

using ResourceDir = std::optional<std::filesystem::path>;

// Holds the transition flag for one transition; none when another holds it.
// Every transition (start, stop, restart, the mode switches, a new secret, a
// node selection) goes through one, so they never overlap.
class TransitionClaim {
 public:
  static std::optional<TransitionClaim> take(AppState& state);
  TransitionClaim(TransitionClaim&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  TransitionClaim& operator=(TransitionClaim&&) = delete;
  ~TransitionClaim();

 private:
  explicit TransitionClaim(AppState& state) : state_(&state) {}
  AppState* state_;
};
// "core error: " and the refusal a second transition meets.
std::string core_transition_busy_text();

// Saves, in an edit of its own, the controller secret a generated core will
// run with when the store holds none yet. Every transition that may start a
// core calls it with `runtime` held, before any core stops or starts: a
// start whose own save fails later then runs, or puts back, a core with the
// secret memory and the file hold. A failed save changes nothing and is the
// transition's answer.
std::expected<void, std::string> save_run_secret(AppState& state);

// What a core start needs of the state, the runtime's process manager
// installed first. Called with the runtime lock held.
runtime::CoreStartContext core_start_context(AppState& state, runtime::CoreRuntime& runtime,
                                             const ResourceDir& resources);

// With `enable_system_proxy` while the capture mode is off, the capture mode
// becomes system (kept, and saved, even when the core fails to start).
std::expected<ProxyStatus, std::string> start_core_transition(AppState& state, const ResourceDir& resources,
                                                              bool enable_system_proxy);
std::expected<ProxyStatus, std::string> stop_core_transition(AppState& state);
std::expected<ProxyStatus, std::string> restart_core_transition(AppState& state, const ResourceDir& resources);
// A start that meets a port still bound is tried once more after the pause
// (2 s for the overload above).
std::expected<ProxyStatus, std::string> restart_core_transition(AppState& state, const ResourceDir& resources,
                                                                const std::function<void()>& pause_before_retry);
// The restart a queued re-application makes (an edit's, a subscription
// update's rebuild), whose answer no user reads: a failure that leaves no
// core running is handed to the watchdog, which tries again within its
// budget (report_unseen_start_failure).
std::expected<ProxyStatus, std::string> reapply_core_transition(AppState& state, const ResourceDir& resources);
// The watchdog's restart: brings back a main core that ended by itself after
// its start succeeded, or whose start nobody waited on failed, unless a stop
// or another start has settled what runs since (then none, and nothing
// changes). Any other transition in between, a node choice say, leaves the
// core to be brought back. A failure is handed to the watchdog as above.
std::expected<std::optional<ProxyStatus>, std::string> recover_core_transition(AppState& state,
                                                                               const ResourceDir& resources);

// The proxy control the shell and the rule-apply worker use once the runtime
// is wired: the transitions above over the state's runtime record.
ProxyControl& runtime_proxy_control();

}  // namespace brevanto
