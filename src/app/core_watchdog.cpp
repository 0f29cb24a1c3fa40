/*
 * Turns core exits and failed starts into restart requests and status events. Reporters only queue
 * an entry under `mutex_` and wake the thread; `run` swaps the queue out, has CoreWatchdog weigh
 * each entry against a budget, queues the rule applies that come of it, then looks at the cores
 * and emits an event if something changed. CoreWatchdog has no lock of its own because only that
 * thread calls it. Where both are held, `core_watchdog_mutex` is taken before `mutex_`.
 */
#include "app/core_watchdog.hpp"

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "app/state.hpp"

#include "log/app_log.hpp"

namespace brevanto {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr std::size_t k_restart_limit = 3;
constexpr std::chrono::seconds k_restart_window{600};
// At most 8 waits of 50 ms, 400 ms in all, which stays below the 500 ms the restart worker waits
// for quiet.
constexpr int k_exit_look_tries = 8;
constexpr std::chrono::milliseconds k_exit_look_step{50};

// Takes one restart of a core's budget: none when 3 lie within the last 600 s.
bool take_restart(std::deque<SteadyClock::time_point>& times, SteadyClock::time_point now) {
  while (!times.empty() && now - times.front() >= k_restart_window) times.pop_front();
  // After restarts at 0, 100 and 200 s one at 599 s is refused; at 600 s the first has left the
  // window and the restart is allowed. A refusal is not recorded, so repeated failures do not
  // prolong the block.
  if (times.size() >= k_restart_limit) return false;
  times.push_back(now);
  return true;
}

// `attempt` is the budget's size after the new restart was added, so the first reads 1/3; it can
// fall again as older restarts leave the window.
std::string attempt_text(std::size_t attempt) {
  return " — auto-restarting (attempt " + std::to_string(attempt) + "/3 in 600s)";
}

// Said once a budget is spent, as systemd's start-limit-hit: why the core
// now stays down.
constexpr std::string_view k_limit_hit = " — not restarted again: 3 automatic restarts within 600s used (start-limit-hit)";

std::string state_display(CoreState state) {
  switch (state) {
    case CoreState::Stopped: return "Stopped";
    case CoreState::Starting: return "Starting";
    case CoreState::Running: return "Running";
    case CoreState::Stopping: return "Stopping";
    case CoreState::Error: return "Error";
  }
  return "Error";
}

const SidecarState* find_sidecar(const std::vector<SidecarState>& sidecars, CoreKind kind) {
  for (const auto& s : sidecars)
    if (s.kind == kind) return &s;
  return nullptr;
}

}  // namespace

std::string core_status_event_json(bool running, CoreState state, const std::vector<std::string>& kinds) {
  nlohmann::ordered_json j;
  j["running"] = running;
  j["core_state"] = std::string(core_state_name(state));
  j["sidecar_running"] = !kinds.empty();
  j["sidecar_kinds"] = kinds;
  return j.dump();
}

std::optional<std::string> CoreWatchdog::look(const WatchdogLook& look) {
  std::vector<std::string> kinds;
  for (const auto& s : look.sidecars)
    if (s.running) kinds.emplace_back(core_kind_text(s.kind));

  bool announce = look.running != was_running_ || look.state != announced_;
  for (auto& tracker : trackers_) {
    const auto* entry = look.running ? find_sidecar(look.sidecars, tracker.kind) : nullptr;
    const bool running = entry && entry->running;
    // The loop goes on after a change: each tracker must take its new value, or the same change
    // would be announced again at the next look.
    if (running != tracker.was_running) announce = true;
    tracker.was_running = running;
  }
  was_running_ = look.running;
  if (!announce) return std::nullopt;
  announced_ = look.state;
  return core_status_event_json(look.running, look.state, kinds);
}

std::string restart_limit_text() {
  return "start-limit-hit: 3 automatic restarts within 600s used; the core stays down until it is started again";
}

// The main core draws on `restarts_` and each tracked sidecar on its own list, so a sidecar that
// keeps dying cannot use up the main core's restarts. A sidecar's spent budget is only logged: the
// acts come back empty.
WatchdogActs CoreWatchdog::exited(const runtime::CoreExit& exit, Instant now) {
  WatchdogActs acts;
  const std::string died = " died unexpectedly (state " + state_display(CoreState::Error) + ")";
  if (!exit.sidecar) {
    if (!take_restart(restarts_, now)) {
      append_app_log(LogLevel::Error, "core", "core" + died + std::string(k_limit_hit));
      acts.main_limit_hit = true;
      return acts;
    }
    append_app_log(LogLevel::Warn, "core", "core" + died + attempt_text(restarts_.size()));
    acts.restart_main = true;
    return acts;
  }
  for (auto& tracker : trackers_) {
    if (tracker.kind != exit.kind) continue;
    const std::string sidecar = std::string(core_kind_display_name(tracker.kind)) + " sidecar" + died;
    if (!take_restart(tracker.restarts, now)) {
      append_app_log(LogLevel::Error, "core", sidecar + std::string(k_limit_hit));
      return acts;
    }
    append_app_log(LogLevel::Warn, "core", sidecar + attempt_text(tracker.restarts.size()));
    acts.restart_runtime = true;
  }
  return acts;
}

WatchdogActs CoreWatchdog::start_failed(std::string_view failure, Instant now) {
  // The runtime as a whole failed to come up: the main core's budget pays
  // for trying again.
  WatchdogActs acts;
  const std::string failed = "automatic core start failed: " + std::string(failure);
  if (!take_restart(restarts_, now)) {
    append_app_log(LogLevel::Error, "core", failed + std::string(k_limit_hit));
    acts.main_limit_hit = true;
    return acts;
  }
  append_app_log(LogLevel::Warn, "core", failed + attempt_text(restarts_.size()));
  acts.restart_main = true;
  return acts;
}

WatchdogLook look_at_cores(AppState& state) {
  WatchdogLook look;
  const auto now = core_running_now(state);
  // Without a direct reading the running state comes from `is_core_running`, and `fresh` stays
  // false so that `run` looks again after an exit.
  look.fresh = now.has_value();
  look.running = now ? *now : is_core_running(state);
  look.state = cached_proxy_status(state).core_state;
  look.sidecars = sidecar_snapshot(state).value_or(std::vector<SidecarState>{});
  return look;
}

// `thread_` is the last member declared, so the mutex, the condition variable and the queue exist
// before `run` can touch them.
CoreWatchdogThread::CoreWatchdogThread(AppState& state, Emit emit, std::chrono::milliseconds interval)
    : state_(state), emit_(std::move(emit)), interval_(interval), thread_([this] { run(); }) {
  ::pthread_setname_np(thread_.native_handle(), "core-watchdog");
}

CoreWatchdogThread::~CoreWatchdogThread() { stop(); }

void CoreWatchdogThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The join has a mutex of its own because `run` needs `mutex_` to see `stopping_`. A second
  // caller waits here until the first has joined, then finds the thread no longer joinable.
  std::lock_guard join(join_mutex_);
  // A thread cannot join itself, so a call made on the watchdog thread only sets the flag.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void CoreWatchdogThread::core_exited(const runtime::CoreExit& exit) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    exits_.push_back({exit, std::nullopt});
  }
  wake_.notify_all();
}

void CoreWatchdogThread::start_failed(std::string failure) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // The text marks the entry as a failed start; its default `exit` is filler that `run` does not
    // read.
    exits_.push_back({{}, std::move(failure)});
  }
  wake_.notify_all();
}

void CoreWatchdogThread::run() {
  while (true) {
    std::deque<Ended> exits;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, interval_, [this] { return stopping_ || !exits_.empty(); });
      if (stopping_) return;
      // Taking the whole queue at once lets the handling below run without `mutex_`, so a core's
      // exit report does not wait for it.
      exits.swap(exits_);
    }
    // The worker restarts the core after a failure, or the whole running
    // runtime (sidecars included) when a sidecar died.
    for (const auto& ended : exits) {
      const auto now = std::chrono::steady_clock::now();
      const auto acts = ended.failed_start ? watchdog_.start_failed(*ended.failed_start, now)
                                           : watchdog_.exited(ended.exit, now);
      if (acts.restart_main) state_.rule_apply_queue.queue_rule_apply({}, true);
      if (acts.restart_runtime) state_.rule_apply_queue.queue_rule_apply({}, false);
      if (acts.main_limit_hit) note_restart_limit(state_, restart_limit_text());
    }
    auto look = look_at_cores(state_);
    // The end is told before the restart comes (its worker waits 500 ms for
    // quiet): a reader that holds the runtime just then is waited out
    // briefly rather than the cached "running" announced.
    for (int tries = 0; !exits.empty() && !look.fresh && tries < k_exit_look_tries; ++tries) {
      std::unique_lock lock(mutex_);
      if (wake_.wait_for(lock, k_exit_look_step, [this] { return stopping_; })) return;
      // Released before the look, so that reporters and `stop` are not held up while the cores are
      // read.
      lock.unlock();
      look = look_at_cores(state_);
    }
    if (auto event = watchdog_.look(look); event && emit_) emit_("core-status-changed", std::move(*event));
  }
}

void start_core_watchdog(AppState& state, CoreWatchdogThread::Emit emit, std::chrono::milliseconds interval) {
  std::lock_guard lock(state.core_watchdog_mutex);
  if (state.core_watchdog) return;
  state.core_watchdog = std::make_unique<CoreWatchdogThread>(state, std::move(emit), interval);
}

void report_core_exit(AppState& state, const runtime::CoreExit& exit) {
  std::lock_guard lock(state.core_watchdog_mutex);
  if (state.core_watchdog) state.core_watchdog->core_exited(exit);
}

void report_unseen_start_failure(AppState& state, std::string failure) {
  std::lock_guard lock(state.core_watchdog_mutex);
  if (state.core_watchdog) state.core_watchdog->start_failed(std::move(failure));
}

void stop_core_watchdog(AppState& state) {
  CoreWatchdogThread* watchdog = nullptr;
  {
    // The lock covers only the pointer's reading: joining under it would block exit reports until
    // the thread ends. The stopped object stays in place, so the pointer remains valid here and a
    // later `start_core_watchdog` finds it and does nothing.
    std::lock_guard lock(state.core_watchdog_mutex);
    watchdog = state.core_watchdog.get();
  }
  if (watchdog) watchdog->stop();
}

}  // namespace brevanto
