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

WatchdogActs CoreWatchdog::tick(const WatchdogLook& look) {
  WatchdogActs acts;
  forget_old(restarts_, look.now);
  std::vector<std::string> kinds;
  for (const auto& s : look.sidecars)
    if (s.running) kinds.emplace_back(core_kind_text(s.kind));

  bool announce = false;
  for (const auto& tracker : trackers_) {
    const auto* entry = find_sidecar(look.sidecars, tracker.kind);
    if ((entry && entry->running != tracker.was_running) || (!entry && tracker.was_running)) announce = true;
  }
  if (look.running != was_running_ || look.state != announced_) announce = true;
  if (announce) {
    acts.event = core_status_event_json(look.running, look.state, kinds);
    announced_ = look.state;
  }

  // A core seen running that is now down in error died by itself only when no
  // start, stop or restart ran in between: a stop followed by a failed start
  // within one interval looks the same, and that failure the user was told
  // of must not be undone by a restart behind their back.
  const bool untouched = !look.transition && look.transitions_ended == transitions_seen_;
  transitions_seen_ = look.transitions_ended;
  if (was_running_ && !look.running && look.state == CoreState::Error && untouched &&
      restarts_.size() < k_restart_limit) {
    restarts_.push_back(look.now);
    append_app_log(LogLevel::Warn, "core",
                   "core died unexpectedly (state " + state_display(look.state) + ") — auto-restarting (attempt " +
                       std::to_string(restarts_.size()) + "/3 in 600s)");
    acts.restart_main = true;
  }

  for (auto& tracker : trackers_) {
    if (!look.running) {
      tracker.was_running = false;
      continue;
    }
    const auto* entry = find_sidecar(look.sidecars, tracker.kind);
    if (!entry) {
      tracker.was_running = false;
      continue;
    }
    forget_old(tracker.restarts, look.now);
    if (untouched && !entry->running && tracker.was_running && entry->state == CoreState::Error &&
        tracker.restarts.size() < k_restart_limit) {
      tracker.restarts.push_back(look.now);
      append_app_log(LogLevel::Warn, "core",
                     std::string(core_kind_display_name(tracker.kind)) + " sidecar died unexpectedly (state " +
                         state_display(entry->state) + ") — auto-restarting (attempt " +
                         std::to_string(tracker.restarts.size()) + "/3 in 600s)");
      acts.restart_runtime = true;
    }
    tracker.was_running = entry->running;
  }
  was_running_ = look.running;
  return acts;
}

WatchdogLook look_at_cores(AppState& state) {
  WatchdogLook look;
  // Read first: a transition that ends while the rest is read shows at the next look.
  look.transitions_ended = state.core_transitions_ended.load();
  look.running = is_core_running(state);
  look.transition = state.core_transition.load();
  look.state = cached_proxy_status(state).core_state;
  look.sidecars = sidecar_snapshot(state).value_or(std::vector<SidecarState>{});
  look.now = std::chrono::steady_clock::now();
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

void CoreWatchdogThread::run() {
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
    }
    auto acts = watchdog_.tick(look_at_cores(state_));
    if (acts.event && emit_) emit_("core-status-changed", std::move(*acts.event));
    // The worker restarts the core after a failure, or the whole running
    // runtime (sidecars included) when a sidecar died.
    if (acts.restart_main) state_.rule_apply_queue.queue_rule_apply({}, true);
    if (acts.restart_runtime) state_.rule_apply_queue.queue_rule_apply({}, false);
  }
}

void start_core_watchdog(AppState& state, CoreWatchdogThread::Emit emit, std::chrono::milliseconds interval) {
  std::lock_guard lock(state.core_watchdog_mutex);
  if (state.core_watchdog) return;
  state.core_watchdog = std::make_unique<CoreWatchdogThread>(state, std::move(emit), interval);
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
