#include "base/loop_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace brevanto {
namespace {

using namespace std::chrono_literals;

TEST(LoopThread, RepeatsItsTurnAndAStopCutsANapShort) {
  LoopThread loop("loop-test");
  std::atomic<int> turns = 0;
  std::atomic<bool> nap_ended_early = false;
  ASSERT_TRUE(loop.start([&] {
    if (++turns < 3) return;
    // A long nap, as the listeners take while no core runs.
    nap_ended_early = !loop.nap(60s);
  }));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (turns < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_GE(turns.load(), 3);
  const auto asked = std::chrono::steady_clock::now();
  loop.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_TRUE(nap_ended_early);
  EXPECT_EQ(turns.load(), 3);  // no turn after the stop
  EXPECT_FALSE(loop.nap(60s));
}

}  // namespace
}  // namespace brevanto
