// The engine loop: which jobs a tick runs, the idle notices, and the job
// runner's hard limit on a fake clock.
#include "smart_switch/smart_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace brevanto::smart_switch {
namespace {

using namespace std::chrono_literals;

// Time moves only when the loop waits: a wait that is not over after a short
// real grace period (so quick jobs can finish) jumps the whole duration.
class FakeWaiter final : public EngineWaiter {
 public:
  SmartInstant now() const override { return t; }
  // The real wait releases `lock`, so a job thread can finish and signal; `ready` then ends the
  // wait and no fake time passes. Otherwise `t` jumps by `d` and `ready` is asked once more, to
  // tell a late finish from a timeout.
  bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds d,
            const std::function<bool()>& ready) override {
    waits.push_back(d);
    if (cv.wait_for(lock, 300ms, ready)) return true;
    t += d;
    return ready();
  }
  SmartInstant t = SmartInstant{} + 1h;
  std::vector<std::chrono::milliseconds> waits;
};

struct LoopRig {
  std::atomic<bool> transitioning{false}, running{false};
  std::vector<std::string> ran;
  std::mutex ran_mutex;
  std::vector<std::string> lines;
  FakeWaiter waiter;

  EngineJob job(std::string name, SmartJobResult result = {}) {
    return [this, name, result](std::stop_token) {
      std::lock_guard lock(ran_mutex);
      ran.push_back(name);
      return result;
    };
  }
  // Declared last because its callbacks use the flags, `waiter` and `lines` above, which must
  // exist before it and outlive it.
  SmartSwitchLoop loop{EngineLook{.transitioning = [this] { return transitioning.load(); },
                                  .core_running = [this] { return running.load(); }},
                       EngineJobs{.bootstrap = job("bootstrap"), .tick = job("tick"), .smart_rules = job("rules")},
                       waiter, [this](LogLevel, std::string text) { lines.push_back(std::move(text)); }};
};

TEST(SmartSwitchLoop, BootstrapsOnlyOnTheTickThatFirstSeesTheCoreRunning) {
  LoopRig rig;
  EXPECT_EQ(rig.loop.tick(), k_engine_idle_wait);
  EXPECT_EQ(rig.loop.tick(), k_engine_idle_wait);
  EXPECT_EQ(rig.lines, std::vector<std::string>{"engine idle: core not running"});
  EXPECT_TRUE(rig.ran.empty());

  rig.running = true;
  EXPECT_EQ(rig.loop.tick(), k_engine_tick_wait);
  EXPECT_EQ(rig.loop.tick(), k_engine_tick_wait);
  EXPECT_EQ(rig.ran, (std::vector<std::string>{"bootstrap", "tick", "rules", "tick", "rules"}));

  // A transition leaves the memory alone: no new bootstrap after it.
  rig.transitioning = true;
  rig.loop.tick();
  rig.transitioning = false;
  rig.ran.clear();
  rig.loop.tick();
  EXPECT_EQ(rig.ran, (std::vector<std::string>{"tick", "rules"}));

  // Stopped and started again between ticks that saw it: bootstrap again.
  rig.running = false;
  // This tick lets the loop see the core down. Without it the flag would be true at both
  // neighbouring ticks and no bootstrap would be due.
  rig.loop.tick();
  rig.running = true;
  rig.ran.clear();
  rig.loop.tick();
  EXPECT_EQ(rig.ran.front(), "bootstrap");
}

TEST(SmartSwitchLoop, IdleNoticesRepeatOnlyAfterAMinuteOrAChangeOfReason) {
  LoopRig rig;
  rig.loop.note_engine_idle("core not running");
  // 59 s is under the minute, so the repeat that follows is dropped. Each change of reason logs at
  // once, and a further 60 s lets the same reason through again: four lines from five calls.
  rig.waiter.t += 59s;
  rig.loop.note_engine_idle("core not running");
  rig.loop.note_engine_idle("core transitioning");
  rig.loop.note_engine_idle("core not running");
  rig.waiter.t += 60s;
  rig.loop.note_engine_idle("core not running");
  EXPECT_EQ(rig.lines, (std::vector<std::string>{"engine idle: core not running", "engine idle: core transitioning",
                                                 "engine idle: core not running", "engine idle: core not running"}));
}

TEST(SmartSwitchLoop, AJobOverTheHardLimitIsAbandonedAndTheNextJobStillRuns) {
  LoopRig rig;
  // The job blocks on this until the test lets go, so it outlasts the grace period and the fake
  // clock jumps by the whole job limit.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> saw_stop{false};
  rig.loop.run_engine_job("tick", [&](std::stop_token stop) -> SmartJobResult {
    released.wait();
    saw_stop = stop.stop_requested();
    return {};
  });
  ASSERT_EQ(rig.lines.size(), 1u);
  EXPECT_EQ(rig.lines[0], "tick round exceeded hard limit (120s elapsed) — aborted, engine keeps running");
  EXPECT_EQ(rig.waiter.waits.back(), k_engine_job_limit);

  rig.loop.run_engine_job("smart rules", [](std::stop_token) -> SmartJobResult { return {}; });
  ASSERT_EQ(rig.lines.size(), 2u);
  EXPECT_TRUE(rig.lines[1].starts_with("smart rules round done in ")) << rig.lines[1];

  // Has to come before stop(), which is expected to wait for the abandoned job: the other way
  // round the job would never be released. The job also uses locals of this test, so it must end
  // before they do.
  release.set_value();
  rig.loop.stop();
  EXPECT_TRUE(saw_stop) << "the abandoned job was asked to stop";
}

// An error result and an exception both end as log lines, with different wording, and neither
// reaches the caller.
TEST(SmartSwitchLoop, LogsFailedAndThrowingJobs) {
  LoopRig rig;
  rig.loop.run_engine_job("tick", [](std::stop_token) -> SmartJobResult { return std::unexpected("probe failed"); });
  rig.loop.run_engine_job("bootstrap", [](std::stop_token) -> SmartJobResult {
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(rig.lines, (std::vector<std::string>{"tick: probe failed", "bootstrap round failed to join: boom"}));
}

TEST(SmartSwitchLoop, TheThreadWaitsTenSecondsThenTicksAndStopsPromptly) {
  LoopRig rig;
  rig.running = true;
  rig.loop.start();
  // Polls for at most 200 × 10 ms, two seconds of real time. The lock ends with the inner block so
  // that jobs can record their names during the sleep.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(rig.ran_mutex);
      if (rig.ran.size() >= 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Stops before taking the lock, since a job waiting for `ran_mutex` could otherwise never
  // finish. It also lets `waits`, which has no lock of its own, settle before it is read.
  rig.loop.stop();
  std::lock_guard lock(rig.ran_mutex);
  ASSERT_GE(rig.ran.size(), 3u);
  EXPECT_EQ(rig.ran[0], "bootstrap");
  EXPECT_EQ(rig.waiter.waits.front(), k_engine_first_wait);
}

}  // namespace
}  // namespace brevanto::smart_switch
