// The core watchdog. Every 2 s, and at once when a core ends, it tells the
// page (`core-status-changed`) when the main core's running state or state,
// or a sidecar's running state, changed. Every core exit the program did not
// ask for (runtime::CoreExit, reported the moment the core ends, whatever
// command ran just before) is restarted through the rule-apply worker: at
// most 3 times within 600 s per core. A start nobody waited on that failed
// (its own restart's, a queued re-application's) counts against the same
// budget and is tried again while it lasts; a spent budget is logged and
// named in the status ("start-limit-hit"). It never runs a transition itself
// and never waits on the runtime.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/runtime_status.hpp"
#include "runtime/core_process.hpp"

namespace brevanto {

// What one look saw.
struct WatchdogLook {
  bool running = false;
  CoreState state = CoreState::Stopped;
  std::vector<SidecarState> sidecars;
  bool fresh = false;  // the main core's state was read from the runtime, not the cached status
};

// What an exit asks for.
struct WatchdogActs {
  bool restart_main = false;     // a rule apply after a core failure
  bool restart_runtime = false;  // a rule apply that restarts the running runtime (a sidecar died)
  bool main_limit_hit = false;   // the main core's budget is spent: it stays down
};

// The status's words for a main core the watchdog no longer brings back.
std::string restart_limit_text();

// {"running","core_state","sidecar_running","sidecar_kinds"}.
std::string core_status_event_json(bool running, CoreState state, const std::vector<std::string>& kinds);

class CoreWatchdog {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // The core-status-changed payload when something changed since the last look.
  std::optional<std::string> look(const WatchdogLook& look);
  // The restart an exit the program did not ask for gets, while the core's
  // budget allows it.
  WatchdogActs exited(const runtime::CoreExit& exit, Instant now);
  // A start nobody waited on failed with `failure` and left no core
  // running: tried again while the main core's budget allows it.
  WatchdogActs start_failed(std::string_view failure, Instant now);

 private:
  struct Tracker {
    CoreKind kind;
    bool was_running = false;
    std::deque<Instant> restarts;
  };
  bool was_running_ = false;
  CoreState announced_ = CoreState::Stopped;
  std::deque<Instant> restarts_;
  Tracker trackers_[2] = {{CoreKind::Xray}, {CoreKind::Mihomo}};
};

// What the watchdog sees of the application at one look: the running state
// (polling the main core when the runtime is free), the cached core state
// and the sidecars (none while the runtime is held).
WatchdogLook look_at_cores(AppState& state);

// The `core-watchdog` thread: a look every `interval` (the first one
// interval after the start) and one at each core exit, its events sent
// through `emit`, its restart requests queued on the state's rule-apply
// queue. It is stopped and joined by the quit sequence, and at the latest
// when the state goes, so it never looks at a state that no longer exists.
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
  // Never waits: the exit is handled on the thread.
  void core_exited(const runtime::CoreExit& exit);
  // Never waits: the failure is counted on the thread.
  void start_failed(std::string failure);

 private:
  void run();

  AppState& state_;
  Emit emit_;
  std::chrono::milliseconds interval_;
  CoreWatchdog watchdog_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // An exit, or (with a text) a failed start nobody waited on.
  struct Ended {
    runtime::CoreExit exit;
    std::optional<std::string> failed_start;
  };
  std::deque<Ended> exits_;
  std::mutex join_mutex_;
  std::thread thread_;
};

// Starts the state's watchdog once; a second call does nothing.
void start_core_watchdog(AppState& state, CoreWatchdogThread::Emit emit,
                         std::chrono::milliseconds interval = std::chrono::seconds(2));
// Stops it when it runs: exits reported after this are dropped.
void stop_core_watchdog(AppState& state);
// Where the runtime's exit reports go: the state's watchdog while it runs.
void report_core_exit(AppState& state, const runtime::CoreExit& exit);
// Where a start nobody waited on reports its failure (no core left
// running): the state's watchdog while it runs.
void report_unseen_start_failure(AppState& state, std::string failure);

}  // namespace brevanto
