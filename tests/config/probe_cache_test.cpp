#include "config/probe_cache.hpp"

#include <gtest/gtest.h>

namespace brevanto::config {
namespace {

using namespace std::chrono_literals;

struct ManualTime {
  std::chrono::steady_clock::time_point t{};
  ProbeResultCache::Now now() {
    return [this] { return t; };
  }
};

// Every field set, the texts longer than a string keeps inline: a lookup
// gives back the whole row the cache took.
ProbeRow row(std::optional<std::uint32_t> latency) {
  return ProbeRow{.id = "3f2c9a4e-1b7d-4c55-9e0a-6d8b2f1c7e90",
                  .name = "香港 01 | 高速专线 🇭🇰 IPLC",
                  .method = "tcp",
                  .error = latency ? std::nullopt : std::optional<std::string>("connection refused by 203.0.113.7:443"),
                  .latency_ms = latency,
                  .tested = 1'766'000'000'000};
}

TEST(ProbeResultCache, KeepsMeasuredRowsThirtySecondsAndFailuresFifteen) {
  ManualTime time;
  ProbeResultCache cache(time.now());
  cache.store("ok", row(42));
  cache.store("failed", row(std::nullopt));
  time.t += 14999ms;
  EXPECT_EQ(cache.lookup("failed"), row(std::nullopt));
  time.t += 1ms;
  EXPECT_FALSE(cache.lookup("failed"));
  time.t += 14999ms;
  EXPECT_EQ(cache.lookup("ok"), row(42));
  EXPECT_EQ(cache.size(), 1u);  // the stale failure left on lookup
  time.t += 1ms;
  EXPECT_FALSE(cache.lookup("ok"));
  EXPECT_EQ(cache.size(), 0u);

  cache.store("again", row(1));
  time.t += 20s;
  cache.store("again", row(2));  // replaces the row and restarts its age
  time.t += 20s;
  EXPECT_EQ(cache.lookup("again"), row(2));
}

TEST(ProbeResultCache, AFullCacheTakingANewKeyDropsTheOldestEntries) {
  ManualTime time;
  ProbeResultCache cache(time.now());
  for (std::size_t i = 0; i < ProbeResultCache::k_max_entries; ++i) {
    cache.store("k" + std::to_string(i), row(1));
    if (i % 512 == 0) time.t += 1ms;  // keeps "first stored" the oldest
  }
  ASSERT_EQ(cache.size(), 4096u);
  cache.store("k7", row(9));  // a present key replaces its entry only
  EXPECT_EQ(cache.size(), 4096u);
  cache.store("new", row(3));
  EXPECT_EQ(cache.size(), 3072u);
  EXPECT_FALSE(cache.lookup("k0"));
  EXPECT_EQ(cache.lookup("k7"), row(9));  // restored later, so among the newest
  EXPECT_EQ(cache.lookup("k4095"), row(1));
  EXPECT_EQ(cache.lookup("new"), row(3));
}

TEST(ProbeResultCache, StaleEntriesStayUntilThePruneAfterFifteenSeconds) {
  ManualTime time;
  ProbeResultCache cache(time.now());
  cache.store("failed", row(std::nullopt));
  time.t += 16s;
  cache.store("other", row(1));  // first prune since creation: drops the stale failure
  EXPECT_EQ(cache.size(), 1u);
  cache.store("failed2", row(std::nullopt));
  time.t += 15s;
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace brevanto::config
