/*
 * Checks which subscriptions are due for an automatic update and how long a failed one is held
 * back. due_auto_update_subscriptions picks entries from the store list, and
 * AutoUpdateBackoffTable then removes those still waiting for their retry time. A due entry pairs
 * an id with its last update time, because a failure counts only against the version it was
 * recorded for. The current time is passed in as plain seconds, so the tests need no clock.
 */
#include "imports/subscription_auto.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace brevanto::imports {
namespace {

Subscription auto_sub(std::string id, std::int64_t last_update, std::uint32_t interval, bool on = true) {
  Subscription s;
  s.id = std::move(id);
  s.last_update = last_update;
  s.auto_update_interval_min = interval;
  s.auto_update = on;
  return s;
}

TEST(DueAutoUpdate, SelectsByIntervalInStoreOrder) {
  constexpr std::int64_t now = 1'000'000;
  // Intervals are minutes and times are seconds: 60 minutes is due at 3600 s elapsed but not at
  // 3599. A last update in the future is not due.
  const SharedList<Subscription> subs{
      auto_sub("exact", now - 3600, 60),
      auto_sub("one-second-short", now - 3599, 60),
      auto_sub("zero-interval", now - 60, 0),  // counts as one minute
      auto_sub("off", 0, 1, false),
      auto_sub("future", now + 10, 1),
      auto_sub("ancient", std::numeric_limits<std::int64_t>::min(), 1),  // saturates instead of wrapping
  };
  // The oldest entry comes last, because the result keeps store order instead of sorting by age.
  EXPECT_EQ(due_auto_update_subscriptions(subs, now),
            (std::vector<DueSubscription>{{"exact", now - 3600},
                                          {"zero-interval", now - 60},
                                          {"ancient", std::numeric_limits<std::int64_t>::min()}}));
}

TEST(AutoUpdateBackoff, GrowsFiveFifteenThirtyThenHourlyAndHoldsOnlyTheFailedVersion) {
  AutoUpdateBackoffTable table;
  const DueSubscription entry{"a", 100};
  std::vector<std::int64_t> delays;
  for (int i = 0; i < 5; ++i) delays.push_back(table.record_failure(entry, 1000));
  EXPECT_EQ(delays, (std::vector<std::int64_t>{300, 900, 1800, 3600, 3600}));
  const auto retry_at = table.find("a")->retry_at;
  EXPECT_EQ(retry_at, 1000 + 3600);

  const std::unordered_set<std::string> ids{"a", "b"};
  auto due = std::vector<DueSubscription>{{"a", 100}, {"b", 5}};
  // Both ids are still on auto update, so nothing is pruned; "a" is held back only because its
  // retry time is 4600 and now is 4599.
  table.prune_and_filter(ids, due, retry_at - 1);
  EXPECT_EQ(due, (std::vector<DueSubscription>{{"b", 5}}));
  due = {{"a", 100}};
  table.prune_and_filter(ids, due, retry_at);  // at retry_at itself it is due again
  EXPECT_EQ(due.size(), 1u);
  due = {{"a", 200}};  // refreshed by hand since: no longer held back
  // With now at 0, long before the retry time of 4600, only the changed last update (200 against
  // the failed 100) can let the entry through.
  table.prune_and_filter(ids, due, 0);
  EXPECT_EQ(due.size(), 1u);

  table.record_success("a");
  EXPECT_EQ(table.record_failure(entry, 1000), 300);  // starts over after a success
}

TEST(AutoUpdateBackoff, ForgetsSubscriptionsNoLongerOnAutoUpdate) {
  AutoUpdateBackoffTable table;
  table.record_failure({"a", 1}, 0);
  std::vector<DueSubscription> due;
  // An empty id set means nothing is on auto update any more, so the entry goes even though the
  // due list is empty too.
  table.prune_and_filter({}, due, 0);
  EXPECT_FALSE(table.find("a"));
}

}  // namespace
}  // namespace brevanto::imports
