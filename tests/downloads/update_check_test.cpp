/*
 * Checks how new releases of the app and of the cores are found, with one local server playing the
 * release page, the API and the mirror. An app check reads the page's redirect, then the API, and
 * falls back to update_cache.json in the data folder when both fail; a fake clock moves that cache
 * through its ages. A stable core check falls back to a pinned release, while a prerelease check
 * reads the API's list and then the mirror's. The later tests cover the time shared by the sources
 * of one question and the refusal of path-like tags.
 */
#include "downloads/update_check.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_clock.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::downloads {
namespace {

using testing::HttpTestResponse;
using testing::HttpTestServer;

// Seconds, as the cache and checked_at hold them; the fake clock is started in milliseconds, hence
// the factor of 1000 in the fixture.
constexpr std::int64_t k_now = 1'800'000'000;

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}
const std::string k_page = "/owner/app/releases/latest";
const std::string k_api = "/api/repos/owner/app/releases/latest";

class AppUpdate : public ::testing::Test {
 protected:
  AppUpdate() : clock(k_now * 1000) {
    endpoints.release_host = server.url("");
    endpoints.api_base = server.url("/api/");
    endpoints.app_repository = "owner/app";
    endpoints.mirror_prefix = server.url("/mirror/");
  }
  // The running version is fixed at 1.0.47, so a v1.0.48 release counts as an update. With force,
  // a cached answer is not taken just because it is fresh.
  std::expected<AppUpdateInfo, AppError> check(bool force = false) {
    return check_app_update(
        endpoints, dir.path(), "1.0.47", force, [] { return std::nullopt; }, clock);
  }
  // Replaces both answers, which leaves a check only its cache or an error.
  void fail_both() {
    server.respond(k_page, {.status = 500});
    server.respond(k_api, {.status = 500});
  }

  testing::TempDir dir;
  HttpTestServer server;
  DownloadEndpoints endpoints;
  testing::FakeClock clock;
};

TEST_F(AppUpdate, ALookupIsKeptSixHoursAndAFailureBacksOffTenMinutes) {
  // The tag is read from the end of the Location header; the host in it serves nothing here.
  server.respond(k_page, {.status = 302, .headers = {{"Location", "https://h/owner/app/releases/tag/v1.0.48"}}});
  auto first = check();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(
      app_update_info_json(*first),
      R"({"current_version":"1.0.47","latest_version":"1.0.48","update_available":true,"cached":false,"checked_at":1800000000,"lookup_error":null})");
  // The cache keeps the tag with its "v" while the answer drops it. A next_try_at of 0 means no
  // back-off is pending.
  EXPECT_EQ(read_update_cache(dir.path()), (AppUpdateCache{"v1.0.48", k_now, 0}));

  clock.advance(std::chrono::hours(1));
  auto cached = check();
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->cached);
  EXPECT_EQ(cached->checked_at, static_cast<std::uint64_t>(k_now));
  EXPECT_EQ(cached->lookup_error, std::nullopt);  // no lookup was made
  EXPECT_EQ(server.request_count(), 1u);
  ASSERT_TRUE(check(true));  // force skips the freshness
  EXPECT_EQ(server.request_count(), 2u);

  // The last lookup, the forced one, is now exactly 21600 seconds old, and at that age the cached
  // answer no longer counts as fresh.
  clock.advance(std::chrono::seconds(21'600));  // stale: ask, fail both, serve the cache
  const auto checked_before = read_update_cache(dir.path()).checked_at;
  fail_both();
  auto fallback = check();
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_TRUE(fallback->cached);
  EXPECT_EQ(fallback->latest_version, "1.0.48");
  // The page learns that the cached answer stands in for a failed lookup.
  EXPECT_EQ(fallback->lookup_error, "core error: github releases page status 500 Internal Server Error (expected "
                                    "redirect); api fallback: github api status 500 Internal Server Error for " +
                                        server.url(k_api));
  const auto after = read_update_cache(dir.path());
  // A failed lookup moves next_try_at only. Were checked_at moved as well, the old answer would
  // pass as fresh for another six hours.
  EXPECT_EQ(after.checked_at, checked_before);
  EXPECT_EQ(after.next_try_at, static_cast<std::uint64_t>(clock.now_secs() + 600));
  const auto asked = server.request_count();
  clock.advance(std::chrono::seconds(599));
  ASSERT_TRUE(check());
  EXPECT_EQ(server.request_count(), asked);  // within the back-off nothing is sent
  // 599 + 1 = 600 seconds after the failure, so the time equals next_try_at and asking is allowed
  // again. Both sources still fail, and the check succeeds through the cache.
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(check());
  EXPECT_GT(server.request_count(), asked);
}

TEST_F(AppUpdate, TheApiAnswersWhenThePageCannotAndBothFailuresAreNamed) {
  // A page that answers 200 without redirecting has no tag to give, so it counts as failed and the
  // API is asked.
  server.respond(k_page, {.status = 200, .body = "no redirect"});
  server.respond(k_api, {.body = R"({"tag_name":"1.0.48","name":"x"})"});
  auto viaApi = check();
  ASSERT_TRUE(viaApi) << viaApi.error().message();
  EXPECT_EQ(viaApi->latest_version, "1.0.48");
  // The API's tag came without a "v"; the cache stores it in the same form as one from the page.
  EXPECT_EQ(read_update_cache(dir.path()).latest_version, "v1.0.48");
  const auto api_request = server.requests().back();
  EXPECT_EQ(api_request.header("Accept"), "application/vnd.github+json");
  // The first request went to the page, which does not get the API's headers.
  EXPECT_EQ(server.requests().front().header("X-GitHub-Api-Version"), std::nullopt);

  // Without this the cached 1.0.48 would answer, and the double failure could not show as an
  // error.
  std::filesystem::remove(dir / "update_cache.json");
  server.respond(k_page, {.status = 302, .headers = {{"Location", "https://h/elsewhere"}}});
  server.respond(k_api, {.status = 403});
  auto failed = check();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "core error: unexpected release url: https://h/elsewhere; api fallback: github api "
            "status 403 Forbidden for " +
                server.url(k_api));
  // With no earlier answer to keep, a failure writes no cache file, so no back-off time is stored
  // either.
  EXPECT_FALSE(std::filesystem::exists(dir / "update_cache.json"));

  // A cache without next_try_at counts as empty: the lookup is made.
  dir.write("update_cache.json", R"({"latest_version":"v9.9.9","checked_at":1800000000})");
  server.respond(k_api, {.body = R"({"tag_name":"v1.0.49"})"});
  // The page still redirects to /elsewhere, so the tag can only come from the API. Had the cache
  // been accepted, its checked_at equals the current time and 9.9.9 would have been served as
  // fresh.
  auto fresh = check();
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->cached);
  EXPECT_EQ(fresh->latest_version, "1.0.49");
}

TEST(UpdateCache, ReadsTheRecordOrItsArrayFormAndNothingElse) {
  testing::TempDir dir;
  // An object must hold next_try_at, while the other two fields may be missing; the array form
  // goes by position. One bad field voids the whole record: with a number as latest_version, even
  // the valid next_try_at of 7 is dropped.
  const std::pair<std::string_view, AppUpdateCache> cases[] = {
      {R"({"latest_version":"v1","checked_at":5,"next_try_at":7,"other":1})", {"v1", 5, 7}},
      {R"({"next_try_at":7})", {std::nullopt, std::nullopt, 7}},
      {R"(["v1",5,7])", {"v1", 5, 7}},
      {R"({"latest_version":"v1","checked_at":5})", {}},
      {R"({"latest_version":1,"next_try_at":7})", {}},
      {R"({"latest_version":"v../../etc","checked_at":5,"next_try_at":0})", {}},
      {"not json", {}},
  };
  for (const auto& [text, cache] : cases) {
    dir.write("update_cache.json", text);
    EXPECT_EQ(read_update_cache(dir.path()), cache) << text;
  }
}

TEST(CoreUpdate, StableFromTheLatestPagePrereleasesFromTheApiOrItsMirror) {
  HttpTestServer server;
  DownloadEndpoints endpoints;
  // Nothing is expected to listen on port 1, so the page lookup fails and the pinned release has
  // to answer.
  endpoints.release_host = "http://127.0.0.1:1";
  endpoints.api_base = server.url("/api/");
  endpoints.mirror_prefix = server.url("/mirror/");
  // No installed version is given, which makes any found release an update.
  auto stable = check_core_update(endpoints, CoreKind::Singbox, std::nullopt, false, std::nullopt);
  ASSERT_TRUE(stable);
  // Only the start is compared, because the text after the last prefix comes from the failed
  // connection.
  EXPECT_TRUE(core_update_info_json(*stable).starts_with(
      R"({"kind":"singbox","latest_version":"v1.13.18","update_available":true,"asset_name":"sing-box-1.13.18-)" +
      host_release_platforms().singbox +
      R"(.tar.gz","size":0,"source":"pinned","lookup_error":"core error: github releases page: )"))
      << core_update_info_json(*stable);
  stable = check_core_update(endpoints, CoreKind::Singbox, "v1.13.18", false, std::nullopt);
  EXPECT_FALSE(stable->update_available);

  const std::string list = "/api/repos/SagerNet/sing-box/releases?per_page=1";
  const std::string mirror = "/mirror/" + server.url(list);
  struct Case {
    std::string_view name;
    HttpTestResponse direct;
    HttpTestResponse mirrored;
    std::string answer;  // the latest version, or the error
  };
  // A refused status sends the question on to the mirror. A 200 answer is final even when it
  // cannot be read or lists nothing.
  const Case cases[] = {
      {"direct list", {.body = R"([{"tag_name":"v1.14.0-beta.1"}])"}, {.status = 500}, "v1.14.0-beta.1"},
      {"403 then the mirror", {.status = 403}, {.body = R"([{"tag_name":"v1.14.0"}])"}, "v1.14.0"},
      {"403 and a 404 mirror",
       {.status = 403},
       {.status = 404},
       "core error: github api status 403 Forbidden; mirror status 404 Not Found"},
      {"not a list: the mirror is not asked",
       {.body = "{}"},
       {.body = R"([{"tag_name":"v1"}])"},
       "core error: parse github releases: "},
      {"an empty list", {.body = "[]"}, {.status = 500}, "core error: no releases found for SagerNet/sing-box"},
      {"a bad mirror answer", {.status = 500}, {.body = "<html>"}, "core error: parse github releases (mirror): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.respond(list, c.direct);
    server.respond(mirror, c.mirrored);
    const auto before = server.request_count();
    auto got = check_core_update(endpoints, CoreKind::Singbox, "v1.13.0", true, std::nullopt);
    // An answer starting with "v" is the expected version; the expected errors start with "core
    // error".
    if (c.answer.starts_with("v")) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->latest_version, c.answer);
      EXPECT_EQ(got->source, c.direct.status == 200 ? "lookup" : "mirror");
      // A mirrored answer still carries the direct lookup's error, so the caller can tell that the
      // API did not answer.
      EXPECT_EQ(got->lookup_error.has_value(), c.direct.status != 200);
      EXPECT_TRUE(got->update_available);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.answer)) << got.error().message();
    if (c.name.starts_with("not a list")) EXPECT_EQ(server.request_count(), before + 1);
  }
}

// A silent release service: the page and the API (or the direct list and
// its mirror) share one question's time, so the check never waits two full
// time-outs, and the error carries one prefix.
TEST_F(AppUpdate, ASilentServerCostsOneQuestionsTime) {
  using namespace std::chrono_literals;
  // Either answer would take 60 seconds, far beyond the 1.5 seconds set as the question's time.
  // The 10-second bounds leave room for a slow machine and still fail if one answer is waited for
  // in full.
  server.respond(k_page, {.status = 302, .delay = 60s});
  server.respond(k_api, {.delay = 60s});
  endpoints.question_time = 1500ms;
  auto start = std::chrono::steady_clock::now();
  auto failed = check();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(failed);
  const auto text = failed.error().message();
  EXPECT_TRUE(text.starts_with("core error: github releases page: ")) << text;
  // The message joins two errors, each of which has its own prefix when it stands alone; only the
  // first may keep it.
  EXPECT_EQ(count_of(text, "core error: "), 1u) << text;
  // The page used up the whole 1.5 seconds, so the API is named in the error without being sent a
  // request.
  EXPECT_TRUE(text.ends_with("; api fallback: github api: not asked: the lookup's time ran out")) << text;

  const std::string list = "/api/repos/SagerNet/sing-box/releases?per_page=1";
  server.respond(list, {.delay = 60s});
  server.respond("/mirror/" + server.url(list), {.delay = 60s});
  start = std::chrono::steady_clock::now();
  // The same endpoints still hold the 1.5 seconds, now shared by the direct list and its mirror.
  auto core = check_core_update(endpoints, CoreKind::Singbox, "v1.13.0", true, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(core);
  EXPECT_TRUE(core.error().message().ends_with("; mirror: not asked: the lookup's time ran out"))
      << core.error().message();
}

// A tag that is not a plain release name is refused where it is read, so
// nothing path-like reaches the cache, the page or a later download.
const char* const k_hostile_tags[] = {"../../etc", "v1.0/../../x", "v1\\..\\x", "v1 2", "v1%2F..%2F..%2Fx"};

TEST_F(AppUpdate, RefusesATagThatIsNoPlainReleaseName) {
  // The copy into std::string lets the tag be joined to the literals below.
  for (std::string tag : k_hostile_tags) {
    SCOPED_TRACE(tag);
    std::filesystem::remove(dir / "update_cache.json");
    server.respond(k_page, {.status = 302, .headers = {{"Location", "https://h/owner/app/releases/tag/" + tag}}});
    // dump() escapes the backslashes, so the body stays valid JSON and the reader gets the tag
    // exactly as listed.
    server.respond(k_api, {.body = nlohmann::json{{"tag_name", tag}}.dump()});
    auto refused = check(true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "core error: unexpected release url: https://h/owner/app/releases/tag/" + tag +
                  "; api fallback: parse github release: invalid release tag: " + tag);
    EXPECT_FALSE(std::filesystem::exists(dir / "update_cache.json"));
  }
  // With a cached answer the refusal falls back to it, and the cache keeps it.
  write_update_cache(dir.path(), AppUpdateCache{"v1.0.48", k_now - 7 * 3600, 0});
  // The page and the API still give the last refused tag, so 1.0.48 can only come from the record
  // just written.
  auto cached = check(true);
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(cached->latest_version, "1.0.48");
  EXPECT_EQ(read_update_cache(dir.path()).latest_version, "v1.0.48");
}

// The cache is replaced, never written through a link standing in its place.
TEST_F(AppUpdate, WritesTheCacheBesideALinkRatherThanThroughIt) {
  testing::TempDir elsewhere;
  const auto target = elsewhere.write("other.json", "someone else's file");
  std::filesystem::create_symlink(target, dir / "update_cache.json");
  server.respond(k_page, {.status = 302, .headers = {{"Location", "https://h/owner/app/releases/tag/v1.0.48"}}});
  // A forced check makes the lookup and then stores the result, which is the write that meets the
  // link.
  ASSERT_TRUE(check(true));
  EXPECT_EQ(testing::read_file(target), "someone else's file");
  // The name now holds a plain file: the link itself was replaced and its target left as it was.
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "update_cache.json"));
  EXPECT_EQ(read_update_cache(dir.path()).latest_version, "v1.0.48");
}

TEST(CoreUpdate, RefusesATagThatIsNoPlainReleaseName) {
  HttpTestServer server;
  DownloadEndpoints endpoints;
  endpoints.release_host = server.url("");
  endpoints.api_base = server.url("/api/");
  endpoints.mirror_prefix = server.url("/mirror/");
  const std::string list = "/api/repos/SagerNet/sing-box/releases?per_page=1";
  for (std::string tag : k_hostile_tags) {
    SCOPED_TRACE(tag);
    const auto body = "[" + nlohmann::json{{"tag_name", tag}}.dump() + "]";
    // Stable: the latest page's hostile redirect gives the pinned release.
    server.respond("/SagerNet/sing-box/releases/latest",
                   {.status = 302, .headers = {{"Location", server.url("/SagerNet/sing-box/releases/tag/" + tag)}}});
    // The stable check turns a refused tag into the pinned release and still succeeds, where the
    // prerelease checks below return an error.
    auto stable = check_core_update(endpoints, CoreKind::Singbox, std::nullopt, false, std::nullopt);
    ASSERT_TRUE(stable);
    EXPECT_EQ(stable->latest_version, "v1.13.18");
    // The asset name must pass the same rule as a tag, so no part of the refused one may have
    // entered it.
    EXPECT_TRUE(is_plain_release_tag(stable->asset_name));
    // Prereleases, from the API directly or from its mirror: refused.
    server.respond(list, {.body = body});
    auto direct = check_core_update(endpoints, CoreKind::Singbox, std::nullopt, true, std::nullopt);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message(), "core error: parse github releases: invalid release tag: " + tag);
    // A 403 on the direct list is what brings the mirror in; it serves the same tag, and the error
    // then names the mirror as its source.
    server.respond(list, {.status = 403});
    server.respond("/mirror/" + server.url(list), {.body = body});
    auto mirrored = check_core_update(endpoints, CoreKind::Singbox, std::nullopt, true, std::nullopt);
    ASSERT_FALSE(mirrored);
    EXPECT_EQ(mirrored.error().message(), "core error: parse github releases (mirror): invalid release tag: " + tag);
  }
}

}  // namespace
}  // namespace brevanto::downloads
