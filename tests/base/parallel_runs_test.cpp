#include "base/parallel_runs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace brevanto {
namespace {

TEST(ParallelRuns, RunsCoverEveryItemOnceAndInOrder) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{0, 1}, {1, 4}, {5, 4}, {4096, 4}, {4099, 3}, {7, 0}};
  for (const auto& [count, runs] : cases) {
    std::vector<int> seen(count, 0);
    std::vector<std::pair<std::size_t, std::size_t>> ranges(std::max<std::size_t>(1, runs));
    std::mutex lock;
    for_each_run(count, runs, [&](std::size_t run, std::size_t begin, std::size_t end) {
      std::lock_guard guard(lock);
      ranges[run] = {begin, end};
      for (std::size_t i = begin; i < end; ++i) ++seen[i];
    });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i], 1) << count << " items, item " << i;
    // Each run starts where the one before it ended.
    for (std::size_t run = 1; run < ranges.size(); ++run)
      EXPECT_EQ(ranges[run].first, ranges[run - 1].second) << count << " items, run " << run;
    EXPECT_EQ(ranges.back().second, count);
  }
}

TEST(ParallelRuns, ARunsFailureReachesTheCallerAfterEveryRunEnded) {
  std::atomic<int> ended{0};
  EXPECT_THROW(for_each_run(400, 4,
                            [&](std::size_t run, std::size_t, std::size_t) {
                              ++ended;
                              if (run == 2) throw std::runtime_error("run 2");
                            }),
               std::runtime_error);
  EXPECT_EQ(ended.load(), 4);
}

TEST(ParallelRuns, ShortListsMakeOneRun) {
  EXPECT_EQ(run_count(0, 1024, 4), 1u);
  EXPECT_EQ(run_count(2047, 1024, 4), 1u);
  EXPECT_LE(run_count(100'000, 1024, 4), 4u);
  EXPECT_GE(run_count(100'000, 1024, 4), 1u);
}

}  // namespace
}  // namespace brevanto
