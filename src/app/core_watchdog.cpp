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
constexpr int k_exit_look_tries = 8;
constexpr std::chrono::milliseconds k_exit_look_step{50};

void forget_old(std::deque<SteadyClock::time_point>& times, SteadyClock::time_point now) {
  while (!times.empty() && now - times.front() >= k_restart_window) times.pop_front();
}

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
    if (running != tracker.was_running) announce = true;
    tracker.was_running = running;
  }
  was_running_ = look.running;
  if (!announce) return std::nullopt;
  announced_ = look.state;
  return core_status_event_json(look.running, look.state, kinds);
}

WatchdogActs CoreWatchdog::exited(const runtime::CoreExit& exit, Instant now) {
  WatchdogActs acts;
  if (!exit.sidecar) {
    forget_old(restarts_, now);
    if (restarts_.size() >= k_restart_limit) return acts;
    restarts_.push_back(now);
    append_app_log(LogLevel::Warn, "core",
                   "core died unexpectedly (state " + state_display(CoreState::Error) +
                       ") — auto-restarting (attempt " + std::to_string(restarts_.size()) + "/3 in 600s)");
    acts.restart_main = true;
    return acts;
  }
  for (auto& tracker : trackers_) {
    if (tracker.kind != exit.kind) continue;
    forget_old(tracker.restarts, now);
    if (tracker.restarts.size() >= k_restart_limit) return acts;
    tracker.restarts.push_back(now);
    append_app_log(LogLevel::Warn, "core",
                   std::string(core_kind_display_name(tracker.kind)) + " sidecar died unexpectedly (state " +
                       state_display(CoreState::Error) + ") — auto-restarting (attempt " +
                       std::to_string(tracker.restarts.size()) + "/3 in 600s)");
    acts.restart_runtime = true;
  }
  return acts;
}

WatchdogLook look_at_cores(AppState& state) {
  WatchdogLook look;
  const auto now = core_running_now(state);
  look.fresh = now.has_value();
  look.running = now ? *now : is_core_running(state);
  look.state = cached_proxy_status(state).core_state;
  look.sidecars = sidecar_snapshot(state).value_or(std::vector<SidecarState>{});
  return look;
}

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
  std::lock_guard join(join_mutex_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void CoreWatchdogThread::core_exited(const runtime::CoreExit& exit) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    exits_.push_back(exit);
  }
  wake_.notify_all();
}

void CoreWatchdogThread::run() {
  while (true) {
    std::deque<runtime::CoreExit> exits;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, interval_, [this] { return stopping_ || !exits_.empty(); });
      if (stopping_) return;
      exits.swap(exits_);
    }
    // The worker restarts the core after a failure, or the whole running
    // runtime (sidecars included) when a sidecar died.
    for (const auto& exit : exits) {
      const auto acts = watchdog_.exited(exit, std::chrono::steady_clock::now());
      if (acts.restart_main) state_.rule_apply_queue.queue_rule_apply({}, true);
      if (acts.restart_runtime) state_.rule_apply_queue.queue_rule_apply({}, false);
    }
    auto look = look_at_cores(state_);
    // The end is told before the restart comes (its worker waits 500 ms for
    // quiet): a reader that holds the runtime just then is waited out
    // briefly rather than the cached "running" announced.
    for (int tries = 0; !exits.empty() && !look.fresh && tries < k_exit_look_tries; ++tries) {
      std::unique_lock lock(mutex_);
      if (wake_.wait_for(lock, k_exit_look_step, [this] { return stopping_; })) return;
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

void stop_core_watchdog(AppState& state) {
  CoreWatchdogThread* watchdog = nullptr;
  {
    std::lock_guard lock(state.core_watchdog_mutex);
    watchdog = state.core_watchdog.get();
  }
  if (watchdog) watchdog->stop();
}

}  // namespace brevanto
