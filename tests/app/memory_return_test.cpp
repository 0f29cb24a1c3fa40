#include "app/memory_return.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "app/task_runtime.hpp"
#include "base/allocator.hpp"
#include "support/wait.hpp"

namespace brevanto {
namespace {

using namespace std::chrono_literals;

TEST(MemoryReturn, GivesBackOnceAfterTheLastOfAsksInARow) {
  TaskRuntime tasks{{1, 1}};
  std::atomic<int> passes{0};
  MemoryReturn memory(tasks, 500ms, [&] { ++passes; });
  // Asks 200 ms apart, past the first ask's delay: one pass, after the last.
  for (int i = 0; i < 5; ++i) {
    memory.ask();
    std::this_thread::sleep_for(i < 4 ? 200ms : 0ms);
  }
  EXPECT_EQ(passes.load(), 0) << "a pass ran inside the row of large calls";
  ASSERT_TRUE(testing::wait_until([&] { return passes.load() == 1; }));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(passes.load(), 1);

  memory.ask();  // an ask after a pass started gets a pass of its own
  EXPECT_TRUE(testing::wait_until([&] { return passes.load() == 2; }));
}

TEST(MemoryReturn, APassDueDuringAHoldWaitsForItsEnd) {
  TaskRuntime tasks{{1, 1}};
  std::atomic<int> passes{0};
  MemoryReturn memory(tasks, 50ms, [&] { ++passes; });
  memory.ask();
  {
    // A call longer than the delay, started right after the one that asked.
    auto held = memory.hold();
    auto other = memory.hold();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(passes.load(), 0) << "a pass ran in the middle of a call";
  }
  EXPECT_TRUE(testing::wait_until([&] { return passes.load() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(passes.load(), 1);

  // A hold with no pass due asks for none.
  { auto held = memory.hold(); }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(passes.load(), 1);
}

// A thread that goes to rest in the middle of a call leaves every arena's
// pages to the call (it reuses them) and to the pass after it, which then
// runs with no ask.
TEST(MemoryReturn, ARestDuringAHoldLeavesThePagesToThePassAfterIt) {
  TaskRuntime tasks{{1, 1}};
  std::atomic<int> passes{0};
  MemoryReturn memory(tasks, 50ms, [&] { ++passes; });
  {
    auto held = memory.hold();
    std::thread([] { give_back_thread_memory(); }).join();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(passes.load(), 0) << "a pass ran in the middle of a call";
  }
  ASSERT_TRUE(testing::wait_until([&] { return passes.load() == 1; }));

  // A rest with nothing held gives back at once: no pass is left for later.
  give_back_thread_memory();
  { auto held = memory.hold(); }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(passes.load(), 1);
}

TEST(MemoryReturn, APassAskedForIsDroppedWithIt) {
  TaskRuntime tasks{{1, 1}};
  std::atomic<int> passes{0};
  {
    MemoryReturn memory(tasks, 50ms, [&] { ++passes; });
    memory.ask();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(passes.load(), 0);
}

TEST(MemoryReturn, AsksAfterTheRuntimeStopsRunNothing) {
  TaskRuntime tasks{{1, 1}};
  std::atomic<int> passes{0};
  MemoryReturn memory(tasks, 10ms, [&] { ++passes; });
  ASSERT_TRUE(tasks.shutdown(5s));
  memory.ask();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(passes.load(), 0);
}

}  // namespace
}  // namespace brevanto
