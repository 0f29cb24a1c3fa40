/*
 * These tests run the apply queue on a single thread with fake time, so merging, retrying and
 * reporting can be checked exactly. Queueing a change hands a worker to the spawn hook, which only
 * stores it; run_workers then executes it. While the worker sleeps, the fake clock advances and
 * scripted edits run; when it restarts the core, the fake runtime notes the time and kind of the
 * call and picks the outcome. Emitted statuses are collected as strings and compared in order.
 * Scripted work, refusals and failures must be set up before run_workers.
 */
#include "rules/rule_apply_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::rules {
namespace {

using namespace std::chrono_literals;

// Time moves only when the worker sleeps; work scheduled for a moment runs
// during the sleep that passes it, as an edit from another thread would.
class ScriptedSleeper final : public Sleeper {
 public:
  explicit ScriptedSleeper(testing::FakeClock& clock) : clock_(clock) {}
  // Times count from the construction of the sleeper. Only the front entry is checked against the
  // clock, so entries have to be added in rising order; an earlier time added later would wait
  // behind the front.
  void at(std::int64_t ms, std::function<void()> work) { script_.push_back({ms, std::move(work)}); }
  void sleep_for(std::chrono::milliseconds d) override {
    ++sleeps;
    // The clock takes the whole step before the work runs. Work set for 200 ms inside a 500 ms
    // sleep therefore sees now() at 500, not 200.
    clock_.advance(d);
    while (!script_.empty() && script_.front().first <= now()) {
      // The entry leaves the script before it runs, so work that adds entries or sleeps again
      // cannot run itself twice.
      auto work = std::move(script_.front().second);
      script_.pop_front();
      work();
    }
  }
  std::int64_t now() const { return clock_.now_ms() - start_; }
  int sleeps = 0;

 private:
  testing::FakeClock& clock_;
  // Reads clock_, which is declared above it and so is already bound when this initializer runs.
  std::int64_t start_ = clock_.now_ms();
  std::deque<std::pair<std::int64_t, std::function<void()>>> script_;
};

// Records each restart call before answering it. Refusals are used up first, then a set failure is
// returned on each call, and otherwise the restart succeeds.
class FakeRuntime final : public RuleApplyRuntime {
 public:
  bool running = true;
  int refusals = 0;                      // restarts refused as a core transition before one goes through
  std::optional<std::string> failure;    // the error of every restart that is not refused
  std::function<void()> during_restart;  // runs inside the first restart
  std::vector<std::int64_t> restarts;    // times of the restart calls, ms since the start
  std::vector<bool> after_error;         // which kind each call was
  // Must be set before the first restart, since calling an empty std::function throws. The fixture
  // points it at the sleeper's time.
  std::function<std::int64_t()> now;

  bool is_core_running() override { return running; }
  std::expected<void, AppError> restart_for_rule_apply() override { return restart(false); }
  std::expected<void, AppError> restart_after_error() override { return restart(true); }

 private:
  std::expected<void, AppError> restart(bool after) {
    restarts.push_back(now());
    after_error.push_back(after);
    // The hook is emptied before it is called, so it runs once even if a second restart follows.
    // It runs before the outcome is chosen, which lets a test change the queue while a restart
    // that will be refused is still in progress.
    if (during_restart) std::exchange(during_restart, nullptr)();
    // A refusal and a failure are both core errors and differ only in their text, so the refusal
    // has to carry the shared constant for the queue to retry it.
    if (refusals > 0) {
      --refusals;
      return std::unexpected(AppError::core(std::string(k_core_transition_refusal)));
    }
    if (failure) return std::unexpected(AppError::core(*failure));
    return {};
  }
};

// The queue with a worker that runs on the test's thread when the test says.
struct Fixture {
  testing::FakeClock clock;
  // Keeps a reference to clock, which must therefore be declared first.
  ScriptedSleeper sleeper{clock};
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::vector<std::function<void()>> spawned;
  std::vector<std::string> events;  // "<event> <payload>"
  RuleApplyQueue queue;

  Fixture() {
    // The hooks capture this, so a Fixture has to stay where it was built.
    runtime->now = [this] { return sleeper.now(); };
    queue.attach({.runtime = runtime,
                  .sleeper = &sleeper,
                  .emit = [this](std::string_view e, std::string p) { events.push_back(std::string(e) + " " + p); },
                  .spawn = [this](std::function<void()> w) { spawned.push_back(std::move(w)); }});
  }
  // A worker may spawn another one while it runs. It is moved out and erased first, because a
  // push_back during the call could otherwise move the function being executed.
  void run_workers() {
    while (!spawned.empty()) {
      auto work = std::move(spawned.front());
      spawned.erase(spawned.begin());
      work();
    }
  }
};

// Builds the expected event with the same JSON function the program offers, so the tests compare
// status and error text rather than JSON layout. An empty error means no error at all.
std::string config(std::string_view status, std::string_view error = {}) {
  return "config-apply-status " +
         config_apply_status_json(status, error.empty() ? std::nullopt : std::optional<std::string>(error));
}
// The enabled flag is part of the event, which lets a test tell which of two toggles of the same
// set was reported.
std::string toggle(std::string_view id, bool enabled, std::string_view status, std::string_view error = {}) {
  return "rule-set-apply-status " +
         rule_set_apply_status_json(id, enabled, status,
                                    error.empty() ? std::nullopt : std::optional<std::string>(error));
}

TEST(RuleApplyQueue, MergesABurstIntoOneRestartAfterTheQuietPeriod) {
  Fixture f;
  f.queue.queue_rule_apply();
  f.sleeper.at(200, [&] { f.queue.queue_rule_apply(); });
  f.sleeper.at(400, [&] { f.queue.queue_rule_apply(); });
  ASSERT_EQ(f.spawned.size(), 1u);
  f.run_workers();

  ASSERT_EQ(f.runtime->restarts.size(), 1u);
  // The quiet period of 500 ms starts over with the last edit at 400. The check is a lower bound
  // because the sleeper moves in whole sleeps, so an edit can land later than its scripted time.
  EXPECT_GE(f.runtime->restarts[0], 400 + 500);
  EXPECT_EQ(f.events, (std::vector<std::string>{config("restarting"), config("ready")}));
  EXPECT_FALSE(f.queue.worker_running());
  EXPECT_TRUE(f.spawned.empty()) << "one worker for the whole burst";
}

// The restart under way may have missed both edits, so one further pass is needed, but the two
// share it: two restarts, not three.
TEST(RuleApplyQueue, AnEditDuringTheRestartCausesExactlyOneMorePass) {
  Fixture f;
  f.runtime->during_restart = [&] {
    f.queue.queue_rule_apply();
    f.queue.queue_rule_apply();
  };
  f.queue.queue_rule_apply();
  f.run_workers();
  EXPECT_EQ(f.runtime->restarts.size(), 2u);
  EXPECT_FALSE(f.queue.worker_running());
}

// The first restart succeeds, yet "a" false gets no ready status because a newer toggle of the
// same set arrived meanwhile. Only the second pass reports that set as ready, with true, while the
// config status completes in both passes.
TEST(RuleApplyQueue, ReportsOnlyTheNewestToggleOfASet) {
  Fixture f;
  f.runtime->during_restart = [&] { f.queue.queue_rule_set_toggle("a", true); };
  f.queue.queue_rule_set_toggle("a", false);
  f.run_workers();
  EXPECT_EQ(f.events, (std::vector<std::string>{
                          toggle("a", false, "restarting"), config("restarting"), config("ready"),
                          toggle("a", true, "restarting"), config("restarting"), toggle("a", true, "ready"),
                          config("ready")}));
}

// With no core to restart, no config status is emitted and the toggle goes on to ready.
TEST(RuleApplyQueue, WithoutARunningCoreOnlyTheToggleIsReported) {
  Fixture f;
  f.runtime->running = false;
  f.queue.queue_rule_set_toggle("a", true);
  f.run_workers();
  EXPECT_EQ(f.events, (std::vector<std::string>{toggle("a", true, "restarting"), toggle("a", true, "ready")}));
}

TEST(RuleApplyQueue, RetriesAboutEverySecondWhileAnotherTransitionRuns) {
  Fixture f;
  // Two refusals and then a success make three calls. The gaps are exact because only the sleeper
  // moves the clock.
  f.runtime->refusals = 2;
  f.queue.queue_rule_set_toggle("a", true);
  f.run_workers();

  ASSERT_EQ(f.runtime->restarts.size(), 3u);
  EXPECT_EQ(f.runtime->restarts[1] - f.runtime->restarts[0], 1000);
  EXPECT_EQ(f.runtime->restarts[2] - f.runtime->restarts[1], 1000);
  // The toggle is reported once as restarting per attempt and once as ready
  // by the pass that applied it; each attempt ends its config status.
  EXPECT_EQ(f.events, (std::vector<std::string>{
                          toggle("a", true, "restarting"), config("restarting"), config("ready"),
                          toggle("a", true, "restarting"), config("restarting"), config("ready"),
                          toggle("a", true, "restarting"), config("restarting"), toggle("a", true, "ready"),
                          config("ready")}));
}

TEST(RuleApplyQueue, DeletesStaleCacheFilesOnlyAfterASuccessfulRestart) {
  testing::TempDir dir;
  const auto stale = dir.write("remote-rule-sets/old.srs", "x");
  const auto gone = dir / "remote-rule-sets/gone.srs";

  Fixture failing;
  failing.runtime->failure = "boom";
  // The toggle and the file list are merged into one pass, so a single failed restart produces
  // both an error for the toggle and one for the configuration, in that order.
  failing.queue.queue_rule_set_toggle("a", false);
  failing.queue.queue_rule_apply({stale});
  failing.run_workers();
  EXPECT_TRUE(std::filesystem::exists(stale));
  EXPECT_EQ(failing.events,
            (std::vector<std::string>{toggle("a", false, "restarting"), config("restarting"),
                                      toggle("a", false, "error", "已保存，但重启内核失败: core error: boom"),
                                      config("error", "配置已保存，但应用到内核失败: core error: boom")}));

  testing::clear_app_log();
  Fixture ok;
  // The missing file comes first to show that it does not keep the next one from being deleted.
  ok.queue.queue_rule_apply({gone, stale});
  ok.run_workers();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(testing::app_log_messages("remote_rules").empty()) << "a file already gone is not worth a line";
  EXPECT_EQ(testing::app_log_messages("rule_apply"), (std::vector<std::string>{"remote rule updates applied"}));
}

TEST(RuleApplyQueue, ChangesQueuedBeforeAStartReadTheStoreAreDroppedLaterOnesStillRun) {
  testing::TempDir dir;
  const auto stale = dir.write("remote-rule-sets/old.srs", "x");
  // The start reads the store while the worker waits for quiet: the changes
  // and the toggle are in its configuration, the obsolete file goes.
  Fixture waiting;
  waiting.queue.queue_rule_apply({stale});
  waiting.queue.queue_rule_set_toggle("a", true);
  // 300 ms falls within the quiet period, so the store is taken up before the worker reaches a
  // restart.
  waiting.sleeper.at(300, [&] { waiting.queue.note_store_taken_up(); });
  waiting.run_workers();
  EXPECT_TRUE(waiting.runtime->restarts.empty());
  EXPECT_EQ(waiting.events, (std::vector<std::string>{toggle("a", true, "ready")}));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_FALSE(waiting.queue.worker_running());

  // The worker's restart is refused while the start runs, and the start has
  // read the store by then: the retry is dropped.
  Fixture refused;
  refused.runtime->refusals = 1;
  // The hook runs before the refusal is returned, so the worker finds the store already taken up
  // when it decides whether to retry.
  refused.runtime->during_restart = [&] { refused.queue.note_store_taken_up(); };
  refused.queue.queue_rule_apply();
  refused.run_workers();
  EXPECT_EQ(refused.runtime->restarts.size(), 1u);

  // An edit saved after the start read the store still restarts the core.
  Fixture later;
  // Script order matters here: the take-up at 100 covers the request queued at the start, while
  // the edit at 200 comes after it and accounts for the single restart.
  later.sleeper.at(100, [&] { later.queue.note_store_taken_up(); });
  later.sleeper.at(200, [&] { later.queue.queue_rule_apply(); });
  later.queue.queue_rule_apply();
  later.run_workers();
  EXPECT_EQ(later.runtime->restarts.size(), 1u);
}

TEST(RuleApplyQueue, AWatchdogRequestUsesTheRecoveryRestartAndAlwaysReports) {
  Fixture f;
  f.runtime->running = false;
  // The second argument asks for the recovery restart. It goes ahead although is_core_running is
  // false, where an ordinary request would skip the restart.
  f.queue.queue_rule_apply({}, true);
  f.run_workers();
  EXPECT_EQ(f.runtime->after_error, (std::vector<bool>{true}));
  EXPECT_EQ(f.events, (std::vector<std::string>{config("restarting"), config("ready")}));
}

TEST(RuleApplyQueue, EndsWithoutRestartingOnceTheProgramQuits) {
  Fixture f;
  bool quitting = false;
  // Attaching again replaces the fixture's hooks and adds the stopping check. The flag is set
  // after the worker was spawned but before it runs, so the worker itself has to notice it.
  f.queue.attach({.runtime = f.runtime,
                  .sleeper = &f.sleeper,
                  .emit = [](std::string_view, std::string) {},
                  .spawn = [&](std::function<void()> w) { f.spawned.push_back(std::move(w)); },
                  .stopping = [&] { return quitting; }});
  f.queue.queue_rule_apply();
  quitting = true;
  f.run_workers();
  EXPECT_TRUE(f.runtime->restarts.empty());
  EXPECT_FALSE(f.queue.worker_running());
}

// Without hooks there is nothing to spawn a worker with, so requests are ignored and leave the
// queue idle.
TEST(RuleApplyQueue, DropsRequestsUntilAttached) {
  RuleApplyQueue queue;
  queue.queue_rule_apply();
  queue.queue_rule_set_toggle("a", true);
  EXPECT_FALSE(queue.worker_running());
}

}  // namespace
}  // namespace brevanto::rules
