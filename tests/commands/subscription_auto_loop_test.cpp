/*
 * Checks the automatic subscription refresh with a fake clock and refresh callbacks that never
 * touch the network. Most tests fill the store, run single passes by hand and count the callback's
 * calls; the last drives the whole loop through injected sleep, state and refresh functions.
 * Passes in one test share the fixture's store, clock and backoff table, so their order matters.
 */
#include "commands/subscription_auto_loop.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/state.hpp"
#include "support/fake_clock.hpp"
#include "support/sample_store.hpp"
#include "support/temp_dir.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto::commands {
namespace {

// In seconds, like last_update and retry_at; the fake clock is built from milliseconds, hence the
// factor of 1000 there.
constexpr std::int64_t k_now = 1'700'000'000;

class AutoUpdate : public ::testing::Test {
 protected:
  // Appends subscriptions s0, s1 and so on, each with a 60-minute interval. A last_update of k_now
  // - 3600 is therefore due exactly now, while k_now - 60 has 59 minutes left.
  void set_subscriptions(int count, std::int64_t last_update) {
    auto data = testing::in_memory_edit(state.store);
    for (int i = 0; i < count; ++i) {
      auto s = testing::url_subscription("s" + std::to_string(i), i == 0);
      s.auto_update = true;
      s.auto_update_interval_min = 60;
      s.last_update = last_update;
      data->subscriptions.push_back(s);
    }
  }
  ImportAnswer success() { return imports::ImportResult{.node_count = 2}; }

  testing::TempDir dir;
  // Must stay below dir: members are built in declaration order and destroyed in reverse, so the
  // directory outlives the state that uses its path.
  AppState state{dir.path(), std::nullopt, StoreData{.schema_version = k_store_schema_version}};
  testing::FakeClock clock{k_now * 1000};
  imports::AutoUpdateBackoffTable backoff;
};

TEST_F(AutoUpdate, RunsAtMostThreeAtATimeAndReachesEveryDueSubscription) {
  set_subscriptions(5, k_now - 3600);
  std::mutex mutex;
  int active = 0, peak = 0;
  std::vector<std::string> seen;
  run_auto_update_pass(
      state, backoff,
      [&](const std::string& id) {
        {
          std::lock_guard lock(mutex);
          peak = std::max(peak, ++active);
          seen.push_back(id);
        }
        // Sleeps with the mutex released so that refreshes overlap; holding it here would run them
        // one by one and peak would stay at 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        std::lock_guard lock(mutex);
        --active;
        return success();
      },
      clock);
  EXPECT_EQ(peak, 3);
  EXPECT_EQ(seen.size(), 5u);
}

// A pass that updates nothing leaves the store's revision as it was: the
// kept node list (seconds to build again at 100,000 nodes) stays valid.
TEST_F(AutoUpdate, APassWithNothingDueKeepsTheStoresRevision) {
  set_subscriptions(2, k_now - 60);
  // Read after the setup edit, so only the pass itself could account for a different revision.
  const auto before = state.store.read().revision();
  int calls = 0;
  run_auto_update_pass(
      state, backoff,
      [&](const std::string&) {
        ++calls;
        return success();
      },
      clock);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(state.store.read().revision(), before);
}

TEST_F(AutoUpdate, AFailedSubscriptionWaitsForItsRetryTime) {
  set_subscriptions(1, k_now - 3600);
  int calls = 0;
  const AutoRefresh failing = [&](const std::string&) -> ImportAnswer {
    ++calls;
    return std::unexpected(std::string("fetch failed: http status 500 Internal Server Error"));
  };
  run_auto_update_pass(state, backoff, failing, clock);
  EXPECT_EQ(calls, 1);
  // The first failure sets a 300-second wait: at 299 seconds the pass skips s0, and one second
  // later it tries again.
  clock.advance(std::chrono::seconds(299));
  run_auto_update_pass(state, backoff, failing, clock);
  EXPECT_EQ(calls, 1);
  clock.advance(std::chrono::seconds(1));
  run_auto_update_pass(state, backoff, failing, clock);
  EXPECT_EQ(calls, 2);
  // The second failure happens at k_now + 300 and waits longer, 900 seconds, which gives k_now +
  // 1200.
  EXPECT_EQ(backoff.find("s0")->retry_at, k_now + 300 + 900);

  // Switched off and on again: the record is gone and the next pass tries at once.
  testing::in_memory_edit(state.store)->subscriptions[0].auto_update = false;
  // This pass has to run while the subscription is off, since it is what drops the backoff record.
  // The clock still stands at k_now + 300, well before the old retry time, so the third call
  // proves the record is gone.
  run_auto_update_pass(state, backoff, failing, clock);
  testing::in_memory_edit(state.store)->subscriptions[0].auto_update = true;
  run_auto_update_pass(state, backoff, failing, clock);
  EXPECT_EQ(calls, 3);
}

TEST_F(AutoUpdate, TheLoopWaitsFifteenSecondsThenAMinuteBetweenPasses) {
  set_subscriptions(1, k_now - 3600);
  std::vector<std::chrono::seconds> waits;
  int refreshes = 0;
  bool have_state = false;
  subscription_auto_loop({.clock = &clock,
                          .sleep =
                              [&](std::chrono::seconds s) {
                                waits.push_back(s);
                                have_state = true;  // the state arrives after the first pass
                                // Returning false on the third wait ends the loop. The pass after
                                // the first wait gets a null state and is skipped, and the one
                                // after the second refreshes s0, hence three waits but one
                                // refresh.
                                return waits.size() < 3;
                              },
                          .state = [&]() -> AppState* { return have_state && waits.size() > 1 ? &state : nullptr; },
                          .refresh =
                              [&](const std::string&) {
                                ++refreshes;
                                return success();
                              }});
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(15), std::chrono::seconds(60),
                                                      std::chrono::seconds(60)}));
  EXPECT_EQ(refreshes, 1);
}

}  // namespace
}  // namespace brevanto::commands
