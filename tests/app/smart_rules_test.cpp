/*
 * Checks when a smart rule reaches the evaluator: reevaluate_smart_rule waits for a running rule
 * apply to end, then hands the rule over. It hands over nothing if the core is stopped, no
 * evaluator is installed, the rule is disabled or not smart, or the program quits meanwhile. The
 * tests control the order of events themselves: the queue's worker is kept as a function they
 * call, and a sleeper's callback acts during each wait.
 */
#include "app/smart_rules.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "app/task_runtime.hpp"
#include "platform/desktop_shell.hpp"
#include "rules/rule_apply_queue.hpp"
#include "support/recording_proxy_control.hpp"

namespace brevanto {
namespace {

using std::chrono::milliseconds;

// Lets the queue's worker pass its own delays at once, so calling it from a test takes no real
// time.
class NoSleep final : public rules::Sleeper {
 public:
  void sleep_for(milliseconds) override {}
};

// A core that is not running: the worker's apply succeeds without a restart.
class IdleRuntime final : public rules::RuleApplyRuntime {
 public:
  bool is_core_running() override { return false; }
  std::expected<void, AppError> restart_for_rule_apply() override { return {}; }
  std::expected<void, AppError> restart_after_error() override { return {}; }
};

// Records each wait of the delayed evaluation and runs `on_wait` with the
// number of waits so far.
class StepSleeper final : public rules::Sleeper {
 public:
  std::vector<milliseconds> waits;
  std::function<void(std::size_t)> on_wait = [](std::size_t) {};
  // Stores the wait before the callback runs, so the first call sees a count of 1. It returns
  // without sleeping; the callback plays whatever happens elsewhere in that time.
  void sleep_for(milliseconds d) override {
    waits.push_back(d);
    on_wait(waits.size());
  }
};

struct Handed {
  std::string payload;
  // Taken at the moment of the hand-over, because a look at the queue after the call could not
  // tell whether the rule came too early.
  bool worker_running_then = false;
};

class RecordingEvaluator final : public SmartRuleEvaluator {
 public:
  explicit RecordingEvaluator(std::vector<Handed>& out) : out_(out) {}
  void evaluate_saved_rule(AppHandle& app, const Rule& rule) override {
    out_.push_back({rule.payload, app.state()->rule_apply_queue.worker_running()});
  }

 private:
  // Belongs to the fixture, since the state owns the evaluator and a test may reset it while the
  // record is still needed.
  std::vector<Handed>& out_;
};

// The defaults give a rule that qualifies, so a case changes just the one property it is about.
Rule smart_rule(bool enabled = true, RuleTarget target = RuleTarget::Smart) {
  return Rule{.id = "r", .payload = "video.example", .target = target, .enabled = enabled, .smart_include = {"JP"}};
}

class SmartRuleReevaluation : public ::testing::Test {
 protected:
  SmartRuleReevaluation() {
    app.manage(std::make_unique<AppState>("/d", std::nullopt, StoreData{}));
    app.set_proxy_control(&proxy);
    proxy.running = true;
    state().smart_rule_evaluator = std::make_unique<RecordingEvaluator>(handed);
    rules::RuleApplyDeps deps;
    deps.runtime = std::make_shared<IdleRuntime>();
    deps.sleeper = &no_sleep;
    deps.emit = [](std::string_view, std::string) {};
    // The worker runs only when the test says so.
    deps.spawn = [this](std::function<void()> work) { worker = std::move(work); };
    state().rule_apply_queue.attach(std::move(deps));
  }
  AppState& state() { return *app.state(); }

  testing::RecordingProxyControl proxy;
  std::unique_ptr<platform::DesktopShell> shell = platform::make_headless_shell();
  TaskRuntime tasks{{1, 1}};
  AppHandle app{*shell, tasks};
  NoSleep no_sleep;
  // Holds the queued work until a test calls it; until then the queue reports its worker as
  // running.
  std::function<void()> worker;
  std::vector<Handed> handed;
};

TEST_F(SmartRuleReevaluation, WaitsIn200msStepsWhileTheWorkerRunsThenHandsTheRuleOver) {
  state().rule_apply_queue.queue_rule_apply();
  ASSERT_TRUE(state().rule_apply_queue.worker_running());
  StepSleeper sleeper;
  sleeper.on_wait = [&](std::size_t n) {
    EXPECT_TRUE(handed.empty()) << "handed over while the worker still ran";
    // The first two waits end with the worker still running. The apply finishes inside the third,
    // so the next check finds the queue idle, after 3 x 200 ms = 600 ms of recorded waiting.
    if (n == 3) worker();  // the apply finishes during the third wait
  };

  reevaluate_smart_rule(app, smart_rule(), sleeper);

  EXPECT_EQ(sleeper.waits, (std::vector<milliseconds>(3, milliseconds(200))));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].payload, "video.example");
  EXPECT_FALSE(handed[0].worker_running_then);
}

TEST_F(SmartRuleReevaluation, HandsNothingOverWithoutARunningCoreAnEvaluatorOrAnEnabledSmartRule) {
  struct Case {
    const char* what;
    bool core_running;
    bool evaluator;
    Rule rule;
  };
  const Case cases[] = {
      {"core stopped", false, true, smart_rule()},
      {"no evaluator installed", true, false, smart_rule()},
      {"rule disabled", true, true, smart_rule(false)},
      {"rule not smart", true, true, smart_rule(true, RuleTarget::Proxy)},
  };
  for (const auto& c : cases) {
    proxy.running = c.core_running;
    if (!c.evaluator) state().smart_rule_evaluator.reset();
    StepSleeper sleeper;
    reevaluate_smart_rule(app, c.rule, sleeper);
    EXPECT_TRUE(sleeper.waits.empty()) << c.what;
    EXPECT_TRUE(handed.empty()) << c.what;
  }
}

TEST_F(SmartRuleReevaluation, StopsWaitingWhenTheProgramQuits) {
  state().rule_apply_queue.queue_rule_apply();
  StepSleeper sleeper;
  sleeper.on_wait = [&](std::size_t n) {
    // The worker is never called here, so the queue stays busy and only the exiting flag can end
    // the wait. Set during the second wait, it is seen before a third begins, and the rule is
    // dropped.
    if (n == 2) state().exiting = true;
  };
  reevaluate_smart_rule(app, smart_rule(), sleeper);
  EXPECT_EQ(sleeper.waits.size(), 2u);
  EXPECT_TRUE(handed.empty());
}

}  // namespace
}  // namespace brevanto
