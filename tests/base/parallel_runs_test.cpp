/*
 * Checks that splitting a list of items into runs loses none, repeats none, and is over before the
 * caller goes on. The callbacks given to for_each_run get a run's number and a half-open range of
 * items, and record what they saw under a lock or in atomic counters, since runs may overlap in
 * time. The tests read those records only after the call has returned or thrown. The remaining
 * tests compare byte strings and bound the number of runs chosen for a list.
 */
#include "base/parallel_runs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brevanto {
namespace {

TEST(ParallelRuns, RunsCoverEveryItemOnceAndInOrder) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{0, 1}, {1, 4}, {5, 4}, {4096, 4}, {4099, 3}, {7, 0}};
  for (const auto& [count, runs] : cases) {
    std::vector<int> seen(count, 0);
    // At least one slot: the case {7, 0} asks for no runs, yet all 7 items must still be covered,
    // by run 0.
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
  // Run 2 counts itself before it throws, so a count of 4 means the other three runs were not
  // dropped because of the failure.
  EXPECT_THROW(for_each_run(400, 4,
                            [&](std::size_t run, std::size_t, std::size_t) {
                              ++ended;
                              if (run == 2) throw std::runtime_error("run 2");
                            }),
               std::runtime_error);
  EXPECT_EQ(ended.load(), 4);
}

TEST(ParallelRuns, RunsWithinRunsAndManyCallersAtOnceAllEnd) {
  // More runs are asked for than threads are kept: a caller that waited for
  // work only queued behind its own would never return.
  std::atomic<int> items{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 6; ++c)
    callers.emplace_back([&] {
      for_each_run(8, 8, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
          for_each_run(100, 4, [&](std::size_t, std::size_t b, std::size_t e) { items += static_cast<int>(e - b); });
      });
    });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(items.load(), 6 * 8 * 100);
}

TEST(ParallelRuns, SameBytesComparesEveryPart) {
  const std::string large(5u << 20, 'x');
  // The first byte, one 1 MiB in, and the last of 5 MiB.
  for (const std::size_t at : {std::size_t{0}, std::size_t{1} << 20, large.size() - 1}) {
    std::string other = large;
    other[at] = 'y';
    EXPECT_FALSE(same_bytes(large, other)) << at;
  }
  EXPECT_TRUE(same_bytes(large, std::string(large)));
  // Every byte here is an 'x', so only the length tells the two apart.
  EXPECT_FALSE(same_bytes(large, large.substr(1)));
  EXPECT_TRUE(same_bytes("", ""));
  EXPECT_FALSE(same_bytes("a", "b"));
}

TEST(ParallelRuns, ShortListsMakeOneRun) {
  EXPECT_EQ(run_count(0, 1024, 4), 1u);
  // One item short of twice 1024, so still a single run.
  EXPECT_EQ(run_count(2047, 1024, 4), 1u);
  EXPECT_LE(run_count(100'000, 1024, 4), 4u);
  EXPECT_GE(run_count(100'000, 1024, 4), 1u);
}

}  // namespace
}  // namespace brevanto
