/*
 * Drives single refreshes of a remote rule set from start to end, with a scripted downloader, a
 * clock moved by hand and a shell script in place of the core. A refresh saves and announces
 * "downloading", fetches the body, checks it and puts it in a new cache file, then records and
 * announces the outcome. The failure tests rest on that order: they check what was saved,
 * announced or left on disk when one step fails. Cache file names contain the clock's seconds, so
 * a test that needs a fresh name moves the clock first.
 */
#include "rules/remote_rule_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "remote_rule_set_fixture.hpp"
#include "support/srs_writer.hpp"
#include "support/wait.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto::rules {
namespace {

using namespace testing_support;
namespace srs = testing::srs;

// Two domains and one IP range: a rule count of 3, and contains_ip is true.
constexpr std::string_view k_source = R"({"version": 2, "rules": [{"domain": ["a.com", "b.com"]}, {"ip_cidr": ["10.0.0.0/8"]}]})";

// Case and surrounding blanks are ignored. An interval that is not known, such as "2h", gives
// nullopt rather than the nearest match.
TEST(NormalizeUpdateInterval, ReadsKnownIntervalsOnly) {
  EXPECT_EQ(normalize_update_interval(" 12H \t"), "12h");
  EXPECT_EQ(normalize_update_interval("Disabled"), "disabled");
  EXPECT_EQ(normalize_update_interval("2h"), std::nullopt);
  EXPECT_EQ(normalize_update_interval(""), std::nullopt);
}

TEST(RemoteRuleSetStatusJson, KeepsItsKeyOrder) {
  EXPECT_EQ(remote_rule_set_status_json("rs-1", "error", "boom"), R"({"id":"rs-1","status":"error","error":"boom"})");
  EXPECT_EQ(remote_rule_set_status_json("rs-1", "ready", std::nullopt), R"({"id":"rs-1","status":"ready","error":null})");
}

TEST(RefreshRemoteRuleSet, StoresASourceDocumentAndAnnouncesEachStep) {
  RemoteRuleSetFixture f;
  f.add(remote_set("rs-1"));
  f.answer(std::string(k_source));
  auto done = refresh_remote_rule_set_now(f.env, "rs-1");
  ASSERT_TRUE(done.has_value()) << done.error();

  const auto stamp = std::to_string(f.now());
  const auto& remote = *done->set.remote;
  EXPECT_EQ(remote.download_status, "ready");
  EXPECT_EQ(remote.format, "source");
  // The name is made of the id, the clock's seconds and an ending that follows the format: .json
  // here, .srs for a binary set.
  EXPECT_EQ(remote.local_path, (f.cache_dir() / ("rs-1-" + stamp + ".json")).string());
  EXPECT_EQ(remote.last_update, f.now());
  EXPECT_EQ(remote.last_attempt, f.now());
  EXPECT_EQ(remote.rule_count, 3u);
  EXPECT_EQ(remote.contains_ip, true);
  // The body is stored byte for byte, not written anew from the parsed JSON.
  EXPECT_EQ(testing::read_file(*remote.local_path), k_source);
  EXPECT_TRUE(done->superseded.empty());
  EXPECT_EQ(f.remote("rs-1"), remote);
  EXPECT_NE(testing::read_file(f.dir / "data" / "store.json").find("\"ready\""), std::string::npos);
  EXPECT_EQ(f.take_events(), (std::vector<std::string>{status_event("rs-1", "downloading"), status_event("rs-1", "ready")}));
  const auto downloads = f.take_downloads();
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].url, "https://rules.example/set.json");
  EXPECT_EQ(downloads[0].proxy_port, std::nullopt) << "no core runs: direct";
}

// With a core running, the first attempt goes through the store's mixed port, 7890, and a failure
// there leads to a second, direct one. Each refresh here therefore uses up two queued answers.
TEST(RefreshRemoteRuleSet, GoesDirectWhenTheProxyAttemptFails) {
  RemoteRuleSetFixture f;
  f.env.core_running = [] { return true; };
  f.add(remote_set("rs-1"));

  f.answer(std::unexpected(std::string("proxy refused")));
  f.answer(std::string(k_source));
  auto done = refresh_remote_rule_set_now(f.env, "rs-1");
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->set.remote->download_error, std::nullopt);
  auto downloads = f.take_downloads();
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[0].proxy_port, 7890);
  EXPECT_EQ(downloads[1].proxy_port, std::nullopt);

  f.clock.advance(std::chrono::seconds(5));
  f.answer(std::unexpected(std::string("proxy refused")));
  f.answer(std::unexpected(std::string("connection reset")));
  EXPECT_EQ(refresh_remote_rule_set_now(f.env, "rs-1").error(),
            "代理下载失败: proxy refused; 直连下载失败: connection reset");
}

TEST(RefreshRemoteRuleSet, RecordsAFailureAndKeepsTheLastGoodFile) {
  RemoteRuleSetFixture f;
  f.add(remote_set("rs-1"));
  f.answer(std::string(k_source));
  const auto first = refresh_remote_rule_set_now(f.env, "rs-1").value();
  // Drops the events of the good refresh, so each case below sees its own two.
  f.take_events();

  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // An empty `error` stands for the message of the JSON check, whose prefix the loop compares. The
  // last body starts with the SRS signature and is judged as SRS; the two before it lack the
  // signature and are tried as JSON.
  const Case cases[] = {
      {"download fails", "", "HTTP status 404"},
      {"empty body", "", ""},
      {"neither JSON nor SRS", "ab", ""},
      {"broken SRS", "SRS\x01garbage", "SRS 校验失败: SRS zlib 数据损坏: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Moves the present away from the first refresh, so the checks below can tell that
    // last_attempt changed and last_update did not.
    f.clock.advance(std::chrono::seconds(10));
    if (std::string_view(c.name) == "download fails") f.answer(std::unexpected(c.error));
    else f.answer(c.body);
    auto failed = refresh_remote_rule_set_now(f.env, "rs-1");
    ASSERT_FALSE(failed.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(failed.error().starts_with("远程规则集不是有效的 sing-box source JSON: ")) << failed.error();
    } else {
      EXPECT_TRUE(failed.error().starts_with(c.error)) << failed.error();
    }
    const auto remote = f.remote("rs-1");
    EXPECT_EQ(remote.download_status, "error");
    EXPECT_EQ(remote.download_error, failed.error());
    EXPECT_EQ(remote.local_path, first.set.remote->local_path);
    EXPECT_EQ(remote.last_attempt, f.now());
    EXPECT_EQ(remote.last_update, first.set.remote->last_update);
    EXPECT_EQ(f.take_events(),
              (std::vector<std::string>{status_event("rs-1", "downloading"), status_event("rs-1", "error", failed.error())}));
  }
  // One file is there, that of the first refresh: the rejected bodies left nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.cache_dir()), fs::directory_iterator()), 1);
}

// Both refusals come before the first save, event or download, so not even an attempt is recorded.
TEST(RefreshRemoteRuleSet, RefusesWithoutTouchingTheStore) {
  RemoteRuleSetFixture f;
  RuleSet local = remote_set("local");
  local.remote.reset();
  f.add(local);
  EXPECT_EQ(refresh_remote_rule_set_now(f.env, "nope").error(), "item not found: nope");
  EXPECT_EQ(refresh_remote_rule_set_now(f.env, "local").error(), "config error: 该规则集不是远程规则集");
  EXPECT_TRUE(f.take_events().empty());
  EXPECT_TRUE(f.take_downloads().empty());
  EXPECT_FALSE(fs::exists(f.dir / "data" / "store.json"));
}

TEST(RefreshRemoteRuleSet, RunsOneRefreshOfASetAtATime) {
  RemoteRuleSetFixture f;
  f.add(remote_set("rs-1"));
  std::promise<void> release;
  // A shared future can be copied, which the lambda below needs to fit into a std::function.
  auto released = release.get_future().share();
  std::atomic<bool> fetching = false;
  // Holds the first refresh inside its download until `release` is set, so the second one is sure
  // to overlap it.
  f.answer_with([released, &fetching]() -> std::expected<std::string, std::string> {
    fetching = true;
    released.wait();
    return std::string(k_source);
  });
  auto running = std::async(std::launch::async, [&] { return refresh_remote_rule_set_now(f.env, "rs-1"); });
  // The first refresh has saved its "downloading" and told it: the fetch is
  // under way (the flag alone is set before that save).
  ASSERT_TRUE(testing::wait_until([&] { return fetching.load(); }));
  ASSERT_TRUE(remote_rule_set_downloading("rs-1"));
  f.take_events();
  // Refused at once instead of waiting, and without an event, so listeners keep seeing the state
  // of the refresh that is running.
  EXPECT_EQ(refresh_remote_rule_set_now(f.env, "rs-1").error(), "该远程规则集正在下载");
  EXPECT_TRUE(f.take_events().empty());
  release.set_value();
  auto done = running.get();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_FALSE(remote_rule_set_downloading("rs-1"));
}

TEST(RefreshRemoteRuleSet, ChecksSrsFilesWithTheCoreWhenOneIsThere) {
  RemoteRuleSetFixture f;
  f.add(remote_set("rs-1"));
  const std::string plain = srs::file({srs::default_rule({srs::domain_item({"a.com", "b.com"}, {"c.com"})})});
  const std::string adguard = srs::file({srs::default_rule({srs::item(16, srs::matcher({"\nads.example", "x.y"}))})});

  // No core: the reader's count stands.
  f.answer(plain);
  auto no_core = refresh_remote_rule_set_now(f.env, "rs-1").value();
  EXPECT_EQ(no_core.set.remote->format, "binary");
  EXPECT_EQ(no_core.set.remote->rule_count, 3u);
  EXPECT_EQ(no_core.set.remote->contains_ip, false);
  EXPECT_TRUE(no_core.set.remote->local_path->ends_with(".srs"));

  // A core that converts: the document's count and IP content stand.
  const fs::path core = f.dir.write("bin/sing-box", "#!/bin/sh\nprintf '{\"rules\":[{\"ip_cidr\":[\"1.0.0.0/8\"]}]}' > \"$5\"\n");
  fs::permissions(core, fs::perms::owner_all);
  int core_asked = 0;
  f.env.core_binary = [&]() -> std::optional<fs::path> {
    ++core_asked;
    return core;
  };
  f.clock.advance(std::chrono::seconds(1));
  f.answer(plain);
  auto checked = refresh_remote_rule_set_now(f.env, "rs-1").value();
  // The script's document has one IP range whatever it is fed, so 1 and true come from the core;
  // the reader alone gave 3 and false for the same body.
  EXPECT_EQ(checked.set.remote->rule_count, 1u);
  EXPECT_EQ(checked.set.remote->contains_ip, true);
  EXPECT_EQ(checked.superseded, std::vector<fs::path>{*no_core.set.remote->local_path});

  // AdGuard sets skip the core.
  f.clock.advance(std::chrono::seconds(1));
  f.answer(adguard);
  auto ad = refresh_remote_rule_set_now(f.env, "rs-1").value();
  // The count is still that of the refresh before, so this one did not ask for the core.
  EXPECT_EQ(core_asked, 1);
  EXPECT_EQ(ad.set.remote->rule_count, 2u);
  EXPECT_EQ(ad.set.remote->contains_ip, false);

  // A failed check removes the new file and keeps the recorded one.
  f.dir.write("bin/sing-box", "#!/bin/sh\necho 'decode failed' >&2\nexit 1\n");
  f.clock.advance(std::chrono::seconds(1));
  f.answer(plain);
  EXPECT_EQ(refresh_remote_rule_set_now(f.env, "rs-1").error(), "SRS 校验失败: decode failed");
  const auto kept = f.remote("rs-1");
  EXPECT_EQ(kept.local_path, ad.set.remote->local_path);
  EXPECT_EQ(kept.rule_count, 2u);
  EXPECT_EQ(kept.download_status, "error");
  // This is the name the failed refresh would have used. The clock was moved on, so it cannot be
  // the file of an earlier one.
  EXPECT_FALSE(fs::exists(f.cache_dir() / ("rs-1-" + std::to_string(f.now()) + ".srs")));
}

TEST(RefreshRemoteRuleSet, NamesCacheFilesSafelyAndNeverOverwrites) {
  RemoteRuleSetFixture f;
  f.add(remote_set("a.b/c"));
  const std::string stamp = std::to_string(f.now());
  f.answer(std::string(k_source));
  auto first = refresh_remote_rule_set_now(f.env, "a.b/c").value();
  // The dots and slashes of the id become underscores, so an id cannot lead into another folder.
  EXPECT_EQ(fs::path(*first.set.remote->local_path).filename(), "a_b_c-" + stamp + ".json");

  // Same second: a new name; the old file is superseded, not overwritten.
  f.answer(std::string(R"({"rules": [{}]})"));
  auto second = refresh_remote_rule_set_now(f.env, "a.b/c").value();
  EXPECT_EQ(fs::path(*second.set.remote->local_path).filename(), "a_b_c-" + stamp + "-2.json");
  EXPECT_EQ(second.superseded, std::vector<fs::path>{*first.set.remote->local_path});
  EXPECT_EQ(testing::read_file(*first.set.remote->local_path), k_source);

  // A recorded file outside the cache folder is never handed on for deletion.
  const fs::path outside = f.dir.write("elsewhere/mine.json", "{}");
  {
    // The block ends this edit before the refresh below needs the store itself.
    auto data = testing::in_memory_edit(f.store);
    storage::find_rule_set(data->rule_sets, "a.b/c")->remote->local_path = outside.string();
  }
  f.answer(std::string(k_source));
  EXPECT_TRUE(refresh_remote_rule_set_now(f.env, "a.b/c").value().superseded.empty());
}

TEST(RefreshRemoteRuleSet, ReportsASetDeletedDuringTheDownload) {
  RemoteRuleSetFixture f;
  f.add(remote_set("rs-1"));
  // Runs in the middle of the download and edits the store, so the refresh must not hold the
  // store's lock while it fetches.
  f.answer_with([&]() -> std::expected<std::string, std::string> {
    storage::remove_rule_set_by_id(testing::in_memory_edit(f.store)->rule_sets, "rs-1");
    return std::string(k_source);
  });
  EXPECT_EQ(refresh_remote_rule_set_now(f.env, "rs-1").error(), "item not found: rs-1");
  // The set is gone, yet the end is still announced; otherwise listeners would be left at
  // "downloading".
  EXPECT_EQ(f.take_events().back(), status_event("rs-1", "error", "item not found: rs-1"));
  EXPECT_TRUE(fs::exists(f.cache_dir() / ("rs-1-" + std::to_string(f.now()) + ".json"))) << "left for the clean-up";
}

TEST(RefreshRemoteRuleSet, PutsTheRecordBackWhenTheAttemptCannotBeSaved) {
  RemoteRuleSetFixture f;
  f.add(remote_set("rs-1"));
  // A plain file named data takes the place of the folder store.json belongs in, so saving the
  // "downloading" state fails.
  f.dir.write("data", "a file where the store's folder should be");
  const auto before = f.remote("rs-1");
  auto refused = refresh_remote_rule_set_now(f.env, "rs-1");
  ASSERT_FALSE(refused.has_value());
  // A failed save must leave the record in memory as it was, or the set would stay at
  // "downloading" with no refresh under way.
  EXPECT_EQ(f.remote("rs-1"), before);
  // Saving comes first, so nothing has been announced or fetched yet.
  EXPECT_TRUE(f.take_events().empty());
  EXPECT_TRUE(f.take_downloads().empty());
}

}  // namespace
}  // namespace brevanto::rules
