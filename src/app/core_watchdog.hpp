// The core watchdog's judgement, one look at a time: every 2 s it tells the page (`core-status-changed`) when
// the main core's running state or state, or a sidecar's running state,
// changed, and asks the rule-apply worker to restart a core that died in the
// error state: at most 3 times within 600 s per core. It never runs a
// transition itself and never waits on the runtime.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/runtime_status.hpp"

namespace brevanto {

// What one tick saw.
struct WatchdogLook {
  bool running = false;
  bool transition = false;
  CoreState state = CoreState::Stopped;
  std::vector<SidecarState> sidecars;
  std::chrono::steady_clock::time_point now;
  std::uint64_t transitions_ended = 0;  // core transitions ended so far
};

// What one tick asks for.
struct WatchdogActs {
  std::optional<std::string> event;  // the core-status-changed payload
  bool restart_main = false;         // a rule apply after a core failure
  bool restart_runtime = false;      // a rule apply that restarts the running runtime (a sidecar died)
};

// {"running","core_state","sidecar_running","sidecar_kinds"}.
std::string core_status_event_json(bool running, CoreState state, const std::vector<std::string>& kinds);

class CoreWatchdog {
 public:
  WatchdogActs tick(const WatchdogLook& look);

 private:
  struct Tracker {
    CoreKind kind;
    bool was_running = false;
    std::deque<std::chrono::steady_clock::time_point> restarts;
  };
  bool was_running_ = false;
  std::uint64_t transitions_seen_ = 0;
  CoreState announced_ = CoreState::Stopped;
  std::deque<std::chrono::steady_clock::time_point> restarts_;
  Tracker trackers_[2] = {{CoreKind::Xray}, {CoreKind::Mihomo}};
};

// What the watchdog sees of the application at one tick: the running state
// (polling the main core when the runtime is free), the transition flag, the
// cached core state and the sidecars (none while the runtime is held).
WatchdogLook look_at_cores(AppState& state);

// The `core-watchdog` thread: a look every `interval` (the first one
// interval after the start), its events sent through `emit`, its restart
// requests queued on the state's rule-apply queue. It is stopped and joined
// by the quit sequence, and at the latest when the state goes, so it never
// looks at a state that no longer exists.
class CoreWatchdogThread {
 public:
  using Emit = std::function<void(std::string_view event, std::string payload)>;

  CoreWatchdogThread(AppState& state, Emit emit, std::chrono::milliseconds interval = std::chrono::seconds(2));
  CoreWatchdogThread(const CoreWatchdogThread&) = delete;
  CoreWatchdogThread& operator=(const CoreWatchdogThread&) = delete;
  ~CoreWatchdogThread();

  // Ends the thread after its current look and waits for it; later calls
  // return at once.
  void stop();

 private:
  void run();

  AppState& state_;
  Emit emit_;
  std::chrono::milliseconds interval_;
  CoreWatchdog watchdog_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::mutex join_mutex_;
  std::thread thread_;
};

// Starts the state's watchdog once; a second call does nothing.
void start_core_watchdog(AppState& state, CoreWatchdogThread::Emit emit,
                         std::chrono::milliseconds interval = std::chrono::seconds(2));
// Stops it when it runs.
void stop_core_watchdog(AppState& state);

}  // namespace brevanto
