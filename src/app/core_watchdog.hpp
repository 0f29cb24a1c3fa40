// The core watchdog's judgement, one look at a time: every 2 s it tells the page (`core-status-changed`) when
// the main core's running state or state, or a sidecar's running state,
// changed, and asks the rule-apply worker to restart a core that died in the
// error state: at most 3 times within 600 s per core. It never runs a
// transition itself and never waits on the runtime.
#pragma once
#include <chrono>
#include <deque>
#include <optional>
#include <string>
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
  CoreState announced_ = CoreState::Stopped;
  std::deque<std::chrono::steady_clock::time_point> restarts_;
  Tracker trackers_[2] = {{CoreKind::Xray}, {CoreKind::Mihomo}};
};

}  // namespace brevanto
