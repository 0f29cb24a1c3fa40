// The smart switch's background loop: one thread that, every tick, looks
// whether a core runs and then runs the jobs "bootstrap" (only on the tick
// that first sees the core running), "tick" (the patrol) and "smart rules",
// each on a thread of its own and abandoned after 120 s. The owner stops and
// joins it (with every abandoned job) before the engine goes away.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "smart_switch/smart_engine.hpp"

namespace brevanto::smart_switch {

inline constexpr std::chrono::milliseconds k_engine_first_wait{10000};
inline constexpr std::chrono::milliseconds k_engine_idle_wait{5000};
inline constexpr std::chrono::milliseconds k_engine_tick_wait{20000};
inline constexpr std::chrono::milliseconds k_engine_job_limit{120000};

// The loop's time: the instant, and waits that end early when `ready` turns
// true (checked under `lock` whenever `cv` is notified).
class EngineWaiter {
 public:
  virtual ~EngineWaiter() = default;
  virtual SmartInstant now() const = 0;
  // Waits up to `d`; answers ready() at the end.
  virtual bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds d,
                    const std::function<bool()>& ready) = 0;
};
EngineWaiter& steady_engine_waiter();

using EngineJob = std::function<SmartJobResult(std::stop_token)>;

// What the loop asks of the application at each tick.
struct EngineLook {
  std::function<bool()> transitioning;
  std::function<bool()> core_running;
};

struct EngineJobs {
  EngineJob bootstrap;
  EngineJob tick;
  EngineJob smart_rules;
};

class SmartSwitchLoop {
 public:
  SmartSwitchLoop(EngineLook look, EngineJobs jobs, EngineWaiter& waiter = steady_engine_waiter(),
                  SmartLogFn log = smart_switch_log());
  ~SmartSwitchLoop();
  SmartSwitchLoop(const SmartSwitchLoop&) = delete;
  SmartSwitchLoop& operator=(const SmartSwitchLoop&) = delete;

  // Starts the thread: the first tick comes after k_engine_first_wait.
  void start();
  // Ends the thread and every job still running; safe to call twice.
  void stop();

  // One tick; answers the wait before the next one.
  std::chrono::milliseconds tick();
  // Runs `job` on its own thread, waits for it up to k_engine_job_limit and
  // logs how it ended. A job that overran is asked to stop and left running.
  void run_engine_job(std::string_view label, const EngineJob& job);
  // "engine idle: {reason}", at most once a minute per reason.
  void note_engine_idle(std::string_view reason);

 private:
  struct JobSlot;
  struct Abandoned {
    std::shared_ptr<JobSlot> slot;
    std::jthread thread;
  };

  void run(std::stop_token stop);
  bool stopping();
  // Joins the abandoned jobs that have ended since.
  void reap_abandoned();

  EngineLook look_;
  EngineJobs jobs_;
  EngineWaiter& waiter_;
  SmartLogFn log_;

  bool was_running_ = false;
  std::optional<std::string> idle_reason_;
  std::optional<SmartInstant> idle_logged_at_;

  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_requested_ = false;
  std::vector<Abandoned> abandoned_;
  std::jthread thread_;
};

}  // namespace brevanto::smart_switch
