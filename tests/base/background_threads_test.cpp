/*
 * Starts one quick task, one held by a flag and one that throws, and checks that joining gives up
 * at its limit and succeeds once the flag is set.
 */
#include "base/background_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brevanto {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundThreads, JoinsEndedWorkAndWaitsOnlyUpToItsLimit) {
  // Threads are counted across the process, so any earlier ones must end before the count of 1
  // below can hold.
  ASSERT_TRUE(join_background_threads(5s));
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  start_background_thread([&] { ++ran; });
  start_background_thread([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    ++ran;
  });
  start_background_thread([] { throw std::runtime_error("a throwing task does not take the process down"); });
  EXPECT_FALSE(join_background_threads(50ms)) << "one task is still held";
  EXPECT_EQ(background_threads_running(), 1);
  release = true;
  EXPECT_TRUE(join_background_threads(5s));
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(background_threads_running(), 0);
}

}  // namespace
}  // namespace brevanto
