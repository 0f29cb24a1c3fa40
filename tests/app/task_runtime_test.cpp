/*
 * Checks that blocking work leaves async tasks free to run, that a throwing task does not end its
 * thread, and that shutdown tells whether all work finished in time.
 */
#include "app/task_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "support/wait.hpp"

namespace brevanto {
namespace {

TEST(TaskRuntime, BlockingWorkDoesNotHoldUpAsyncTasks) {
  TaskRuntime runtime({1, 4});
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> blocked{0};
  for (int i = 0; i < 3; ++i) {
    // Each task copies the shared future, because several threads wait for the same promise.
    ASSERT_TRUE(runtime.spawn_blocking([&, released] {
      ++blocked;
      released.wait();
    }));
  }
  std::atomic<bool> ran{false};
  runtime.spawn([&] { ran = true; });
  // Must come true while the three tasks are still stuck, as they are released only afterwards.
  EXPECT_TRUE(testing::wait_until([&] { return ran.load() && blocked.load() == 3; }));
  release.set_value();
}

TEST(TaskRuntime, AThrowingTaskKeepsItsThreadAndShutdownReportsStuckWork) {
  TaskRuntime runtime({1, 1});
  runtime.spawn([] { throw std::runtime_error("boom"); });
  std::atomic<bool> after{false};
  runtime.spawn([&] { after = true; });
  EXPECT_TRUE(testing::wait_until([&] { return after.load(); }));

  std::promise<void> release;
  auto released = release.get_future();
  std::atomic<bool> started{false};
  runtime.spawn_blocking([&] {
    started = true;
    released.wait();
  });
  ASSERT_TRUE(testing::wait_until([&] { return started.load(); }));
  // Gives up after 50 ms with the task still running. The runtime stays usable for a second
  // shutdown, which succeeds once the task is released.
  EXPECT_FALSE(runtime.shutdown(std::chrono::milliseconds(50)));
  EXPECT_FALSE(runtime.spawn_blocking([] {}));  // no new work once stopping
  release.set_value();
  EXPECT_TRUE(runtime.shutdown(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace brevanto
