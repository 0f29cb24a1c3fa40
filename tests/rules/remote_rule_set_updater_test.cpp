/*
 * These tests pin down when a remote rule set is due for a refresh, which cache files a cleanup
 * may delete, and how an update pass and the loop around it behave. The fixture supplies the
 * environment and queued download answers, so a pass consumes prepared text or errors instead of
 * fetching anything. A pass refreshes the due sets and then asks through queue_rule_apply for one
 * rule apply if at least one refresh succeeded. Answers have to be queued before the pass starts,
 * and the loop advances the fake clock from inside its own sleep callback.
 */
#include "rules/remote_rule_set_updater.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "remote_rule_set_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace brevanto::rules {
namespace {

using namespace testing_support;
constexpr std::string_view k_updater_source = R"({"rules": [{"domain": ["a.com"]}]})";
constexpr std::int64_t k_updater_now = 1'700'000'000;

// Starts from a set that has a remote source and overwrites the four fields the due check is
// tested on. Null path means no cached file, null attempt means no download was tried yet.
RuleSet with_remote(std::string interval, std::optional<std::string> path, std::optional<std::int64_t> attempt,
                    std::string status = "ready") {
  RuleSet set = remote_set("rs");
  set.remote->update_interval = std::move(interval);
  set.remote->local_path = std::move(path);
  set.remote->last_attempt = attempt;
  set.remote->download_status = std::move(status);
  return set;
}

// The rows show the precedence: no source or an unusable interval is never due, then a missing
// file or a leftover "downloading" status makes a set due even right after an attempt, and only
// then does elapsed time count. Times are in seconds, so 12h is 43'200: due at exactly that age,
// not at 43'199. An attempt at INT64_MIN must still be due although now minus that value does not
// fit in 64 bits.
TEST(RemoteRuleSetDue, FollowsTheIntervalFromTheLastAttempt) {
  struct Case {
    const char* name;
    RuleSet set;
    bool due;
  };
  RuleSet local = remote_set("local");
  local.remote.reset();
  const Case cases[] = {
      {"no remote source", local, false},
      {"disabled, never downloaded", with_remote("disabled", std::nullopt, std::nullopt, "downloading"), false},
      {"unknown interval", with_remote("6h", std::nullopt, std::nullopt), false},
      {"daily spelled out", with_remote("daily", std::nullopt, std::nullopt), false},
      {"no cached file", with_remote("24h", std::nullopt, k_updater_now), true},
      {"left downloading", with_remote("24h", "/c/a.json", k_updater_now, "downloading"), true},
      {"12H with blanks, 12 h ago", with_remote(" 12H ", "/c/a.json", k_updater_now - 43'200), true},
      {"12h, just under", with_remote("12h", "/c/a.json", k_updater_now - 43'199), false},
      {"1h, never attempted", with_remote("1h", "/c/a.json", std::nullopt), true},
      {"clock set back", with_remote("1h", "/c/a.json", k_updater_now + 100), false},
      {"attempt at the far past", with_remote("1h", "/c/a.json", INT64_MIN), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remote_rule_set_due(c.set, k_updater_now), c.due);
  }
}

TEST(RemoveOrphanedRuleSetCaches, DeletesOnlyUnusedCacheFiles) {
  testing::TempDir dir;
  const fs::path cache = dir / "cache";
  for (const char* name : {"used.srs", "orphan.srs", "orphan.json", "UPPER.SRS", "notes.txt", "set.decompiled-1-2.json",
                           "busy-100.json"}) {
    dir.write(std::string("cache/") + name, "x");
  }
  fs::create_directories(cache / "folder.json");
  OrphanScan scan;
  scan.referenced = {cache / "used.srs"};
  scan.downloading = {"busy"};
  // The files were written a moment ago, so the start of the pass is set an hour ahead to make
  // them count as older than it.
  scan.started = fs::file_time_type::clock::now() + std::chrono::hours(1);
  EXPECT_EQ(remove_orphaned_rule_set_caches(cache, scan), 2u);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(cache)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"used.srs", "UPPER.SRS", "notes.txt", "set.decompiled-1-2.json",
                                         "busy-100.json", "folder.json"}));

  dir.write("cache/late.json", "x");
  // With the earliest possible start every file is newer than the pass, so late.json survives
  // although nothing refers to it.
  scan.started = fs::file_time_type::min();
  EXPECT_EQ(remove_orphaned_rule_set_caches(cache, scan), 0u) << "files newer than the pass stay";
  EXPECT_EQ(remove_orphaned_rule_set_caches(dir / "missing", scan), 0u);
}

TEST(RemoteRuleUpdatePass, RunsAtMostThreeRefreshesAtATime) {
  RemoteRuleSetFixture f;
  for (int i = 1; i <= 5; ++i) {
    RuleSet set = remote_set("rs-" + std::to_string(i));
    set.remote->update_interval = "1h";
    f.add(set);
  }
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0, most = 0, released = 0, started = 0;
  for (int i = 0; i < 5; ++i) {
    // Each answer blocks its download until the test lets it go. Tickets are handed out in start
    // order, and ticket n leaves once released exceeds n, so the first release frees exactly the
    // first download that started.
    f.answer_with([&]() -> std::expected<std::string, std::string> {
      std::unique_lock lock(mutex);
      const int ticket = started++;
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return released > ticket; });
      --running;
      return std::string(k_updater_source);
    });
  }
  std::vector<std::vector<fs::path>> applied;
  RemoteRuleUpdater updater{.refresh = f.env, .queue_rule_apply = [&](auto paths) { applied.push_back(paths); }};
  std::thread pass([&] { run_remote_rule_update_pass(updater); });
  auto release_one = [&] {
    std::lock_guard lock(mutex);
    ++released;
    cv.notify_all();
  };
  auto started_now = [&] {
    std::lock_guard lock(mutex);
    return started;
  };
  ASSERT_TRUE(testing::wait_until([&] { return started_now() == 3; }));
  release_one();
  ASSERT_TRUE(testing::wait_until([&] { return started_now() == 4; })) << "the fourth starts when one ends";
  // One release came before, so these four bring released to 5, enough for the last ticket, 4.
  // With fewer, a download would wait forever and the join below would hang.
  for (int i = 0; i < 4; ++i) release_one();
  pass.join();
  EXPECT_EQ(most, 3);
  ASSERT_EQ(applied.size(), 1u) << "one rule apply for the whole pass";
  EXPECT_TRUE(applied[0].empty());
  EXPECT_EQ(f.remote("rs-5").download_status, "ready");
}

TEST(RemoteRuleUpdatePass, AsksForNoApplyWhenEveryRefreshFails) {
  RemoteRuleSetFixture f;
  RuleSet set = remote_set("rs-1");
  set.remote->update_interval = "24h";
  f.add(set);
  f.answer(std::unexpected(std::string("HTTP status 500")));
  int applies = 0;
  // The log is emptied first because the check at the end compares the whole list of messages.
  testing::clear_app_log();
  RemoteRuleUpdater updater{.refresh = f.env, .queue_rule_apply = [&](auto) { ++applies; }};
  EXPECT_EQ(run_remote_rule_update_pass(updater).refreshed, 0u);
  EXPECT_EQ(applies, 0);
  EXPECT_EQ(testing::app_log_messages("remote_rules"), std::vector<std::string>{"refresh rs-1 failed: HTTP status 500"});
}

TEST(RemoteRuleAutoLoop, CleansUpOnceAndRefreshesOnItsSchedule) {
  RemoteRuleSetFixture f;
  RuleSet set = remote_set("rs-1");
  set.remote->update_interval = "1h";
  f.add(set);
  f.dir.write("remote-rule-sets/old-1.json", "{}");
  std::vector<std::chrono::milliseconds> waits;
  int applies = 0;
  RemoteRuleUpdater updater{.refresh = f.env, .queue_rule_apply = [&](auto) { ++applies; }};
  // The callback records the requested wait but moves the clock 31 minutes whatever it was. The
  // download at +31 is therefore 31 minutes old at +62, too fresh for 1h, and 62 minutes old at
  // +93, which makes the set due again. Returning false on the fourth wait ends the loop, which
  // would otherwise not return.
  updater.sleep = [&](std::chrono::milliseconds d) {
    waits.push_back(d);
    f.clock.advance(std::chrono::minutes(31));
    return waits.size() < 4;
  };
  // One answer more than the two downloads expected, so a refresh too many shows up as a wrong
  // count below.
  for (int i = 0; i < 3; ++i) f.answer(std::string(k_updater_source));
  testing::clear_app_log();
  remote_rule_auto_loop(updater);

  using std::chrono::milliseconds;
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(2'000), milliseconds(60'000), milliseconds(60'000),
                                              milliseconds(60'000)}));
  EXPECT_FALSE(fs::exists(f.cache_dir() / "old-1.json"));
  EXPECT_EQ(testing::app_log_messages("remote_rules"), std::vector<std::string>{"removed 1 orphaned cache file(s)"});
  // Passes at +31, +62, +93 and +124 minutes: due at the first (never
  // downloaded), then only once an hour has passed since the last attempt.
  EXPECT_EQ(f.take_downloads().size(), 2u);
  EXPECT_EQ(applies, 2);
}

}  // namespace
}  // namespace brevanto::rules
