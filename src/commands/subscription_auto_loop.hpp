// The automatic update of subscriptions: 15 s after start-up and then after
// a pause of 60 s following each pass, refresh every subscription whose
// interval has run out, at most three at a time, through the same one-at-a-
// time refresh the user's own refresh uses. A failed one waits 5, 15, 30
// minutes, then an hour, before it is tried again; the back-off lives only in
// memory. Outcomes are logged under "subscription_auto".
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "commands/subscription_tasks.hpp"
#include "imports/subscription_auto.hpp"

namespace brevanto {
class AppHandle;
}

namespace brevanto::commands {

using AutoRefresh = std::function<ImportAnswer(const std::string& id)>;

// One pass at `clock`'s time. At most `parallel` refreshes run at once.
void run_auto_update_pass(AppState& state, imports::AutoUpdateBackoffTable& backoff, const AutoRefresh& refresh,
                          const Clock& clock, unsigned parallel = 3);

struct AutoUpdateLoop {
  const Clock* clock = &system_clock();
  // Waits the given time; answers false when the loop should end.
  std::function<bool(std::chrono::seconds)> sleep;
  // The state, once start-up has handed it over; null skips the pass.
  std::function<AppState*()> state;
  AutoRefresh refresh;  // default: refresh_subscription_task without a proxy override
};
// Runs passes until `sleep` answers false.
void subscription_auto_loop(AutoUpdateLoop loop);

// The loop on a thread of its own. stop() wakes it from its wait and joins
// it; call it once the task runtime has shut down, so that a pass under way
// ends quickly (its fetches are refused). The destructor stops it too.
class AutoUpdateThread {
 public:
  explicit AutoUpdateThread(AppHandle& app);
  ~AutoUpdateThread();
  AutoUpdateThread(const AutoUpdateThread&) = delete;
  AutoUpdateThread& operator=(const AutoUpdateThread&) = delete;
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brevanto::commands
