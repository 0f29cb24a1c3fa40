/*
 * Sends exit events and quit calls through an AppHandle over a headless shell and counts how often
 * the clean-up runs. With a managed state, an exit request is refused until quit_application has
 * started the quit; without one, the request passes and there is nothing to quit.
 */
#include "app/shutdown.hpp"

#include <gtest/gtest.h>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "app/task_runtime.hpp"
#include "platform/desktop_shell.hpp"

namespace brevanto {
namespace {

using platform::RunEvent;

class Shutdown : public ::testing::Test {
 protected:
  Shutdown() {
    app.set_shutdown_cleanup([this](AppState&) { ++cleanups; });
  }
  void manage() { app.manage(std::make_unique<AppState>("/d", std::nullopt, StoreData{})); }
  RunEvent exit_requested() { return RunEvent{RunEvent::Kind::ExitRequested, 0, false}; }

  std::unique_ptr<platform::DesktopShell> shell = platform::make_headless_shell();
  TaskRuntime tasks{{1, 1}};
  // Takes references to the shell and the task runtime, so both are declared before it and outlive
  // it.
  AppHandle app{*shell, tasks};
  int cleanups = 0;
};

TEST_F(Shutdown, WithoutAStateAnExitGoesThroughWithoutCleanUp) {
  auto e = exit_requested();
  on_run_event(app, e);
  EXPECT_FALSE(e.prevent_exit);
  EXPECT_EQ(cleanups, 0);
  EXPECT_FALSE(quit_application(app, "test"));  // nothing to quit
}

TEST_F(Shutdown, ARunningProgramRefusesExitUntilAQuitSequence) {
  manage();
  auto before = exit_requested();
  on_run_event(app, before);
  EXPECT_TRUE(before.prevent_exit);
  EXPECT_EQ(cleanups, 0);

  EXPECT_TRUE(quit_application(app, "test"));
  EXPECT_FALSE(quit_application(app, "again"));  // one quit only
  auto after = exit_requested();
  on_run_event(app, after);
  EXPECT_FALSE(after.prevent_exit);
  RunEvent exit{RunEvent::Kind::Exit, 0, false};
  on_run_event(app, exit);
  // The quit, the exit request and the end of the loop each run the clean-up.
  EXPECT_EQ(cleanups, 3);
  EXPECT_TRUE(app.state()->exiting);
}

TEST_F(Shutdown, TheQuitSequenceEndsTheLoopWithStatusZero) {
  manage();
  // Posted before run, so the quit happens inside the loop. The shell itself now raises the exit
  // request and the exit event, which again gives three clean-ups.
  shell->post([&] { quit_application(app, "test"); });
  EXPECT_EQ(shell->run([&](RunEvent& e) { on_run_event(app, e); }), 0);
  EXPECT_EQ(cleanups, 3);
}

}  // namespace
}  // namespace brevanto
