/*
 * Checks how a release is chosen and named: cutting a tag from a redirect, building asset names
 * and URLs, ordering versions, reading API replies and picking the proxy to download through. Most
 * tests are tables of inputs and expected results. The lookup test asks a local HTTP server
 * instead, and checks that any failure ends in a pinned tag with the reason recorded, not in an
 * error for the caller.
 */
#include "downloads/core_release.hpp"

#include <gtest/gtest.h>

#include <map>

#include "http/upstream_proxy.hpp"
#include "platform/system_proxy.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::downloads {
namespace {

using testing::HttpTestResponse;
using testing::HttpTestServer;

// Sends every address set here to one server, with a path prefix to keep the services apart. The
// time limit for a lookup keeps its default unless a test overrides it.
DownloadEndpoints endpoints_at(const HttpTestServer& server) {
  DownloadEndpoints e;
  e.release_host = server.url("");
  e.api_base = server.url("/api/");
  e.app_repository = "owner/app";
  e.mirror_prefix = server.url("/mirror/");
  e.geodata_base = server.url("/geo");
  e.mihomo_geodata_base = server.url("/mgeo");
  return e;
}

TEST(ReleaseTag, IsCutFromTheRedirectLocation) {
  // The tag is what follows the last "/releases/tag/", without query or trailing slashes, and with
  // a "v" added if it lacks one. In the third entry the first marker is followed by "a", yet the
  // result is "v2".
  const std::pair<std::string_view, std::string_view> good[] = {
      {"https://h/SagerNet/sing-box/releases/tag/v1.12.0", "v1.12.0"},
      {"https://h/o/r/releases/tag/1.12.0/?x=1", "v1.12.0"},
      {"/o/r/releases/tag/a/releases/tag/v2//", "v2"},
  };
  for (const auto& [location, tag] : good) {
    auto got = resolve_latest_release_tag(location);
    ASSERT_TRUE(got) << location;
    EXPECT_EQ(*got, tag);
  }
  // A marker that appears only inside the query does not count, and a tag holding a slash or a
  // percent sign is refused, since either could lead to another path.
  for (std::string_view bad :
       {"https://h/o/r/releases", "https://h/o/r/releases/", "https://h/o/r/releases/tag/",
        "https://h/o/r/releases/tag/?q=/releases/tag/v1", "https://h/o/r/releases/tag/v1/../../../download/x",
        "https://h/o/r/releases/tag/v1%2f.."}) {
    auto got = resolve_latest_release_tag(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "core error: unexpected release url: " + std::string(bad));
  }
}

TEST(ReleaseTag, AssetNamesFollowEachCoresReleases) {
  struct Case {
    CoreKind kind;
    std::string_view version, platform;
    bool zip;
    std::string_view name;
  };
  // sing-box drops the "v", mihomo keeps exactly one even when given "vv", and Xray leaves the
  // version out. Xray is a zip even when the flag is false, and "compatible" appears only in the
  // amd64 mihomo names.
  const Case cases[] = {
      {CoreKind::Singbox, "v1.13.18", "linux-amd64", false, "sing-box-1.13.18-linux-amd64.tar.gz"},
      {CoreKind::Singbox, "v1.13.18", "windows-amd64", true, "sing-box-1.13.18-windows-amd64.zip"},
      {CoreKind::Xray, "v26.3.27", "linux-64", false, "Xray-linux-64.zip"},
      {CoreKind::Mihomo, "v1.19.30", "linux-amd64", false, "mihomo-linux-amd64-compatible-v1.19.30.gz"},
      {CoreKind::Mihomo, "vv1.19.30", "linux-arm64", false, "mihomo-linux-arm64-v1.19.30.gz"},
      {CoreKind::Mihomo, "v1.19.30", "windows-amd64", true, "mihomo-windows-amd64-compatible-v1.19.30.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(release_asset_file_name(c.kind, c.version, c.platform, c.zip), c.name);

  DownloadEndpoints e;
  e.release_host = "https://releases.example";
  // The tag is trimmed and given its "v" before use. No release details were asked for, so the
  // size stays 0.
  const auto r = core_release_target(e, CoreKind::Singbox, " 1.12.0 ", host_release_platforms());
  EXPECT_EQ(r.version, "v1.12.0");
  EXPECT_EQ(r.size, 0u);
  EXPECT_EQ(r.download_url, "https://releases.example/SagerNet/sing-box/releases/download/v1.12.0/" + r.asset_name);
}

TEST(ReleaseTag, VersionsCompareNumberByNumber) {
  EXPECT_EQ(version_number_parts("v1.19.30"), (std::vector<std::uint32_t>{1, 19, 30}));
  // Dots, "-" and "+" all separate parts, and a part that is no number counts as 0: "beta" becomes
  // the fourth value here.
  EXPECT_EQ(version_number_parts("1.13.0-beta.2"), (std::vector<std::uint32_t>{1, 13, 0, 0, 2}));
  EXPECT_EQ(version_number_parts("v1.2.3+build.7"), (std::vector<std::uint32_t>{1, 2, 3, 0, 7}));
  EXPECT_EQ(version_number_parts("1..2"), (std::vector<std::uint32_t>{1, 0, 2}));
  EXPECT_EQ(version_number_parts(""), (std::vector<std::uint32_t>{0}));
  // 4294967296 is 2^32, one more than 32 bits can hold, so that part becomes 0 and does not wrap
  // or fail.
  EXPECT_EQ(version_number_parts("4294967296.1"), (std::vector<std::uint32_t>{0, 1}));
  // A missing part is not filled up with zero: "1.0.0" is newer than "1.0". A leading "v" and
  // surrounding whitespace make no difference, and "1.10.0" beats "1.9.9" because 10 and 9 compare
  // as numbers.
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"1.0.48", "1.0.47", true}, {"1.0.0", "1.0", true},      {"1.0", "1.0.0", false},   {"v2", "2", false},
      {"abc", "0", false},        {"v1.10.0", "v1.9.9", true}, {"1.2.3", "1.2.3", false}, {" v1.2.4\n", "1.2.3", true},
  };
  for (const auto& [a, b, newer] : cases) EXPECT_EQ(is_newer_version(a, b), newer) << a << " vs " << b;
}

TEST(ReleaseTag, AReleaseIsNewerThanItsPrereleasesAndThoseOrderFieldByField) {
  // Each is newer than the one before it: a user on any of them is offered
  // every later one and none before.
  const std::string_view ordered[] = {
      "1.12.9",        "1.13.0-alpha",   "1.13.0-alpha.1", "1.13.0-alpha.beta", "1.13.0-beta",
      "1.13.0-beta.2", "1.13.0-beta.11", "1.13.0-rc.1",    "v1.13.0",           "1.13.1-beta.1",
  };
  // Compares every pair in both directions and each version with itself, so a rule that holds only
  // between neighbours would not pass.
  for (std::size_t i = 0; i < std::size(ordered); ++i) {
    for (std::size_t j = 0; j < std::size(ordered); ++j) {
      EXPECT_EQ(is_newer_version(ordered[i], ordered[j]), i > j) << ordered[i] << " vs " << ordered[j];
    }
  }
  // "010" counts as ten and so beats 9, whereas "alpha-2" beats "alpha-10" because the character
  // "2" sorts after "1".
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"1.0.0+build.9", "1.0.0+build.1", false},  // what follows "+" never orders
      {"1.0.0", "1.0.0-rc.1+build.5", true},
      {"1.0.0-rc.1+x", "1.0.0-beta", true},
      {"1.0.0-beta.99999999999999999999", "1.0.0-beta.9", true},  // numbers past 64 bits
      {"1.0.0-beta.010", "1.0.0-beta.9", true},
      {"1.0.0-alpha-2", "1.0.0-alpha-10", true},  // a word with a "-" is text, byte by byte
  };
  for (const auto& [a, b, newer] : cases) EXPECT_EQ(is_newer_version(a, b), newer) << a << " vs " << b;
}

TEST(ReleaseLookup, FollowsTheLatestPageOrFallsBackToThePinnedTag) {
  HttpTestServer server;
  const auto endpoints = endpoints_at(server);
  const std::string page = "/SagerNet/sing-box/releases/latest";
  server.respond(page,
                 {.status = 302, .headers = {{"Location", server.url("/SagerNet/sing-box/releases/tag/v1.12.4")}}});
  auto found = resolve_core_release(endpoints, CoreKind::Singbox, std::nullopt);
  EXPECT_EQ(found.version, "v1.12.4");
  EXPECT_EQ(found.source, "lookup");
  EXPECT_EQ(found.lookup_error, std::nullopt);
  EXPECT_EQ(found.asset_name, "sing-box-1.12.4-" + host_release_platforms().singbox + ".tar.gz");
  // One request means the redirect was read for its address and not followed.
  ASSERT_EQ(server.request_count(), 1u);
  // This is the web page, not the API, so the API's Accept type must not be sent.
  EXPECT_FALSE(server.requests()[0].header("Accept").value_or("").contains("github"));
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "BrevantoProxy/0.1 (core-downloader)");

  struct Case {
    std::string_view name;
    HttpTestResponse response;
    std::optional<std::string> proxy;
    std::string warning_part;
  };
  const Case cases[] = {
      {"200 instead of a redirect",
       {.status = 200, .body = "page"},
       std::nullopt,
       "github releases page status 200 OK (expected redirect) for " + server.url(page)},
      {"404", {.status = 404}, std::nullopt, "github releases page status 404 Not Found"},
      {"redirect elsewhere",
       {.status = 302, .headers = {{"Location", "https://h/login"}}},
       std::nullopt,
       "unexpected release url: https://h/login"},
      {"redirect without location", {.status = 302}, std::nullopt, "github releases redirect missing location"},
      {"a proxy the client refuses", {.status = 302}, std::string("ftp://127.0.0.1:1"), "download proxy: "},
  };
  // The lookup returns a plain release and never an error, so each failure has to show in the
  // source, the recorded error and exactly one warning. Clearing the log for each case keeps that
  // count honest.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.respond(page, c.response);
    testing::clear_app_log();
    auto pinned = resolve_core_release(endpoints, CoreKind::Singbox, c.proxy);
    EXPECT_EQ(pinned.version, "v1.13.18");
    EXPECT_EQ(pinned.source, "pinned");
    EXPECT_TRUE(pinned.lookup_error.value_or("").contains(c.warning_part)) << pinned.lookup_error.value_or("");
    const auto warnings = testing::app_log_messages("core", LogLevel::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("sing-box: github releases page unreachable (core error: ")) << warnings[0];
    EXPECT_TRUE(warnings[0].contains(c.warning_part)) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with("falling back to pinned v1.13.18")) << warnings[0];
  }
  // Nothing listening at all.
  DownloadEndpoints dead = endpoints;
  // The pinned tag belongs to the core kind: mihomo falls back to its own, not to the sing-box
  // one.
  dead.release_host = "http://127.0.0.1:1";
  EXPECT_EQ(resolve_core_release(dead, CoreKind::Mihomo, std::nullopt).version, "v1.19.30");

  // A silent release host costs the question's time, not the 120 s of a request.
  HttpTestServer silent;
  silent.respond(page, {.status = 302, .delay = std::chrono::seconds(60)});
  auto bounded = endpoints_at(silent);
  // The reply takes 60 s and the limit is 1.5 s. The 10 s allowed below leaves room for a slow
  // machine and still proves that the reply was not waited for.
  bounded.question_time = std::chrono::milliseconds(1500);
  const auto start = std::chrono::steady_clock::now();
  auto late = resolve_core_release(bounded, CoreKind::Singbox, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(late.version, "v1.13.18");
  EXPECT_EQ(late.source, "pinned");
  EXPECT_TRUE(late.lookup_error.value_or("").starts_with("core error: github releases page: "))
      << late.lookup_error.value_or("");
}

TEST(ReleaseLookup, ApiRecordsNameWhatTheyExpected) {
  EXPECT_EQ(read_tag_only(R"({"tag_name":"v1.0.48","name":"x"})"), "v1.0.48");
  // The record may also come as an array, with its fields read by position.
  EXPECT_EQ(read_tag_only(R"(["v2"])"), "v2");
  EXPECT_FALSE(read_tag_only(R"({"name":"x"})"));
  // An empty array has no first field to read, and the error names the record that was expected.
  EXPECT_TRUE(read_tag_only("[]").error().contains("struct TagOnly"));
  // Tags keep the order of the reply. The reply must be a list: a single release object is refused
  // below.
  EXPECT_EQ(read_release_tags(R"([{"tag_name":"v3"},{"tag_name":"v2"}])"), (std::vector<std::string>{"v3", "v2"}));
  EXPECT_TRUE(read_release_tags(R"([1])").error().contains("struct ReleaseTag"));
  EXPECT_FALSE(read_release_tags(R"({"tag_name":"v3"})"));
}

TEST(DownloadProxy, OwnCoreFirstThenEnvironmentThenDesktop) {
  testing::TempDir dir;
  // The desktop setting lives under the test's own directory, so the machine's real proxy setting
  // plays no part.
  auto desktop = platform::make_file_system_proxy(dir / "proxy");
  platform::ProxySetting setting;
  setting.enabled = true;
  setting.https = {"10.0.0.2", 3128};
  ASSERT_TRUE(desktop->write(setting));
  std::map<std::string, std::string> env;
  // Captures the map by reference, so clearing it later changes what the same lookup finds. An
  // unset variable is a null pointer, as with `getenv`.
  const http::EnvLookup lookup = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  env["HTTPS_PROXY"] = "http://10.0.0.1:8080";
  // All three sources are set here and the running core's port wins. Each later call takes away
  // the source that won before, until nothing is left and the answer is no proxy.
  EXPECT_EQ(http::choose_download_proxy(2080, lookup, desktop.get()), "http://127.0.0.1:2080");
  EXPECT_EQ(http::choose_download_proxy(std::nullopt, lookup, desktop.get()), "http://10.0.0.1:8080");
  env.clear();
  EXPECT_EQ(http::choose_download_proxy(std::nullopt, lookup, desktop.get()), "http://10.0.0.2:3128");
  EXPECT_EQ(http::choose_download_proxy(std::nullopt, lookup, nullptr), std::nullopt);
}

}  // namespace
}  // namespace brevanto::downloads
