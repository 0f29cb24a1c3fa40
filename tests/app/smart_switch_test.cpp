// The smart switch as the application holds it: the kernel-mode poll's
// gates, and the engine's loop ending with the program.
#include "app/smart_switch.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/app_handle.hpp"
#include "app/kernel_selection.hpp"
#include "app/runtime_status.hpp"
#include "app/state.hpp"
#include "app/task_runtime.hpp"
#include "platform/desktop_shell.hpp"
#include "smart_switch/smart_engine.hpp"
#include "support/wait.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

class KernelSelectionPollGate : public ::testing::Test {
 protected:
  KernelSelectionPollGate() {
    app.manage(std::make_unique<AppState>("/d", std::nullopt, StoreData{}));
    // Tests begin in the one mode that lets a poll start, so each can take away a single
    // condition.
    set_mode(AutoSelectMode::Kernel);
  }
  AppState& state() { return *app.state(); }
  void set_mode(AutoSelectMode mode) { testing::in_memory_edit(state().store)->settings.auto_select = mode; }
  // Returns a copy, so the lock is held only for the read and wait_for_the_task does not keep it
  // from whoever clears in_flight.
  KernelSelectionPoll poll() { return *state().kernel_selection_poll.lock(); }
  // The poll task ends at once here: no core runs.
  void wait_for_the_task() {
    ASSERT_TRUE(testing::wait_until([&] { return !poll().in_flight; }));
  }

  std::unique_ptr<platform::DesktopShell> shell = platform::make_headless_shell();
  TaskRuntime tasks{{1, 1}};
  AppHandle app{*shell, tasks};
  // The time is an argument of the poll function, so the tests can step through seconds without
  // waiting for them.
  Instant t0 = Instant{} + 1h;
};

TEST_F(KernelSelectionPollGate, StartsOnlyInKernelModeOutsideTransitions) {
  for (auto mode : {AutoSelectMode::Off, AutoSelectMode::Smart}) {
    set_mode(mode);
    maybe_poll_kernel_selection(app, t0);
    // The start time is checked and not in_flight, because in_flight is false again once a poll
    // has ended and could not show that none had started.
    EXPECT_FALSE(poll().last_started_at);
  }
  set_mode(AutoSelectMode::Kernel);
  state().core_transition = true;
  maybe_poll_kernel_selection(app, t0);
  EXPECT_FALSE(poll().last_started_at);
  state().core_transition = false;
  {
    // A long store write elsewhere neither holds the poll back nor is waited for.
    std::promise<void> taken, done;
    // The writer keeps the store lock until done is set, and taken ensures it holds the lock
    // before the poll is tried. A poll that waited for the lock would hang the test, since done is
    // set only after it returns.
    std::jthread writer([&] {
      auto held = state().store.lock();
      taken.set_value();
      done.get_future().wait();
    });
    taken.get_future().wait();
    maybe_poll_kernel_selection(app, t0);
    done.set_value();
  }
  EXPECT_EQ(poll().last_started_at, t0);
  wait_for_the_task();
}

TEST_F(KernelSelectionPollGate, StartsOnePollAtATimeAtLeastTwoSecondsApart) {
  maybe_poll_kernel_selection(app, t0);
  wait_for_the_task();
  // 1999 ms is just short of the gap, so the start time stays t0; at exactly 2 s the next poll
  // starts.
  maybe_poll_kernel_selection(app, t0 + 1999ms);
  EXPECT_EQ(poll().last_started_at, t0);
  maybe_poll_kernel_selection(app, t0 + 2s);
  EXPECT_EQ(poll().last_started_at, t0 + 2s);
  wait_for_the_task();

  // Set by hand: the call below comes 8 s after the last start, so the gap is met and only this
  // flag holds the poll back.
  state().kernel_selection_poll.lock()->in_flight = true;  // a poll still running
  maybe_poll_kernel_selection(app, t0 + 10s);
  EXPECT_EQ(poll().last_started_at, t0 + 2s);
}

TEST(SmartSwitchInstall, InstallsTheEvaluatorAndTheQuitCleanupJoinsTheLoopAtOnce) {
  auto shell = platform::make_headless_shell();
  TaskRuntime tasks{{1, 1}};
  AppHandle app{*shell, tasks};
  app.manage(std::make_unique<AppState>("/d", std::nullopt, StoreData{}));
  AppState& state = *app.state();
  install_smart_switch(app, state);
  ASSERT_TRUE(state.smart_switch);
  EXPECT_TRUE(state.smart_rule_evaluator);

  start_smart_switch_loop(state);
  const auto before = std::chrono::steady_clock::now();
  shutdown_cleanup(state);  // the loop is still in its first 10 s wait
  // The limit is half of the loop's first wait, so it can only be met if the clean-up wakes the
  // loop.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);

  // The engine still answers after its loop has ended, and a stopped core is a message in the
  // result, not an error.
  auto result = state.smart_switch->engine().smart_bootstrap();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message, "core not running");
}

}  // namespace
}  // namespace brevanto
