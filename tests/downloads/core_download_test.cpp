/*
 * Runs whole core downloads against a local HTTP server and a temporary data directory. The
 * fixture points the release, API, mirror and geodata endpoints at that one server, so a test
 * scripts replies by path, calls the download helper, and then inspects the returned result, the
 * collected progress events, the captured log and the files left in `bin`. A path with no scripted
 * reply answers 404, which several tests use to make the release details unavailable or the mirror
 * fail. Replies must be in place before the download starts, and events pile up over repeated
 * downloads in one test unless cleared.
 */
#include "downloads/core_download.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "domain/digest.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_archives.hpp"

namespace brevanto::downloads {
namespace {

namespace fs = std::filesystem;
using testing::HttpTestRequest;
using testing::HttpTestResponse;
using testing::HttpTestServer;
using Framing = HttpTestResponse::Framing;

// The tag in the directory part keeps its "v" while the file name drops it. The platform part
// comes from the host, so the path matches what the downloader asks for on whichever machine runs
// the tests.
const std::string k_asset_path =
    "/SagerNet/sing-box/releases/download/v1.12.0/sing-box-1.12.0-" + host_release_platforms().singbox + ".tar.gz";
const std::string k_tags_path = "/api/repos/SagerNet/sing-box/releases/tags/v1.12.0";

// The packed executable is a script that prints "sing-box version 1.12.0", so a version probe has
// something real to run. The padding keeps the archive well clear of the size floor, under which a
// 1023-byte download is refused.
std::string singbox_archive(std::string_view version = "1.12.0") {
  return testing::build_archive(
      testing::ArchiveFormat::TarGz,
      {{"sing-box-dir/sing-box",
        testing::padded(testing::version_script("sing-box version " + std::string(version)), 20000)}});
}

class CoreDownload : public ::testing::Test {
 protected:
  // `release` is declared before `endpoints`, so the server is already up and its address known
  // when these URLs are built.
  CoreDownload() {
    endpoints.release_host = release.url("");
    endpoints.api_base = release.url("/api/");
    endpoints.mirror_prefix = release.url("/mirror/");
    endpoints.geodata_base = release.url("/geo");
    endpoints.mihomo_geodata_base = release.url("/mgeo");
  }

  // Blocks until the task ends, so a test can read `events` straight after it. No proxy means the
  // mirror is used, and no tag means the latest release is looked up. The default tag has no "v";
  // results and events still report "v1.12.0".
  std::expected<CoreDownloadResult, AppError> download(std::optional<std::string> proxy,
                                                       std::optional<std::string> tag = "1.12.0",
                                                       CoreKind kind = CoreKind::Singbox) {
    CoreDownloadRequest request{.kind = kind,
                                .tag = std::move(tag),
                                .proxy = std::move(proxy),
                                .data_dir = data.path(),
                                .resource_dir = std::nullopt};
    // With an empty probe the task falls back to really running the unpacked core: the
    // failed-install test below gets exit status 126 from its own script.
    CoreDownloadDeps deps{.endpoints = endpoints,
                          .progress =
                              [this](const CoreDownloadProgress& p) {
                                std::lock_guard lock(mutex);
                                events.push_back(p);
                              },
                          .probe = {}};
    return download_core_task(request, deps);
  }

  std::string mirror_path(std::string_view path) const { return "/mirror/" + release.url(path); }

  std::vector<CoreDownloadProgress> downloading_events() const {
    std::vector<CoreDownloadProgress> out;
    for (const auto& e : events)
      if (e.stage == "downloading") out.push_back(e);
    return out;
  }
  std::vector<std::string> stages_after_download() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.stage != "downloading") out.push_back(e.stage);
    return out;
  }

  // GoogleTest builds a new fixture for each test, so the directory, the server's replies and
  // request list, and the events start out empty every time.
  testing::TempDir data;
  HttpTestServer release;
  DownloadEndpoints endpoints;
  std::mutex mutex;
  std::vector<CoreDownloadProgress> events;
};

TEST_F(CoreDownload, WithoutAProxyTheMirrorServesAndProgressIsOneEventPerPercent) {
  const auto archive = singbox_archive();
  // Small chunks make the body arrive in many pieces, which gives the progress code many chances
  // to report the same percent twice.
  release.respond(mirror_path(k_asset_path), {.body = archive, .chunk_size = 97});
  testing::clear_app_log();
  auto result = download(std::nullopt);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->version, "v1.12.0");
  EXPECT_EQ(result->bytes, archive.size());
  EXPECT_EQ(result->path, (data.path() / "bin" / "sing-box").string());
  // A direct request would carry the bare asset path as its target, while a mirrored one has the
  // prefix in front, so inequality is enough to tell them apart.
  for (const auto& r : release.requests()) EXPECT_NE(r.target, k_asset_path) << "asked the release host directly";
  const auto info = testing::app_log_messages("core", LogLevel::Info);
  // One line for the way taken, no claim of a direct download that never ran.
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "no proxy configured; downloading from the mirror: " + release.url("/mirror/") +
                          release.url(k_asset_path)),
            info.end());
  // The tag details were never scripted, so there is no digest to compare with. Comparing the
  // whole list also proves that no other warning was logged.
  EXPECT_EQ(testing::app_log_messages("core", LogLevel::Warn),
            (std::vector<std::string>{"sing-box v1.12.0: no SHA-256 digest to check the download against (release "
                                      "details unavailable); installing " +
                                      fs::path(k_asset_path).filename().string() + " unverified"}));

  const auto downloading = downloading_events();
  ASSERT_GE(downloading.size(), 2u);
  // Percent runs from 0 to 100 inclusive, which allows at most 101 events.
  ASSERT_LE(downloading.size(), 101u);
  EXPECT_EQ(downloading.front().downloaded, 0u);
  EXPECT_EQ(downloading.front().percent, 0);
  EXPECT_EQ(downloading.back().percent, 100);
  // Strictly greater, so a repeated percent fails as well as a falling one. Skipped values are
  // fine.
  for (std::size_t i = 1; i < downloading.size(); ++i) EXPECT_GT(*downloading[i].percent, *downloading[i - 1].percent);
  for (const auto& e : events) {
    EXPECT_FALSE(e.via_proxy);
    EXPECT_EQ(e.version, "v1.12.0");
    EXPECT_EQ(e.kind, "singbox");
  }
  // "assets" follows "done", so a listener that stops at "done" misses the last event.
  EXPECT_EQ(stages_after_download(), (std::vector<std::string>{"installing", "done", "assets"}));
  EXPECT_EQ(
      core_download_progress_json(events.back()),
      R"({"kind":"singbox","stage":"assets","downloaded":0,"total":null,"percent":null,"via_proxy":false,"version":"v1.12.0","verified":false})");
  // Only the executable, its version file and the mark of an unchecked download remain.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(data.path() / "bin")) left.push_back(entry.path().filename());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"sing-box", "sing-box.unverified", "version.txt"}));
}

TEST_F(CoreDownload, ThroughTheProxyFirstAndTheMirrorWhenItFails) {
  HttpTestServer proxy;
  const auto archive = singbox_archive();
  // The handler reads this while the test thread is blocked inside `download`, hence the atomic.
  std::atomic<bool> proxy_serves{true};
  proxy.respond_with([&](const HttpTestRequest& r) -> HttpTestResponse {
    // A client talking to an HTTP proxy sends the full URL as the request target, so this compares
    // with the whole URL. Any other question sent through the proxy gets a 404.
    if (!proxy_serves || r.target != release.url(k_asset_path)) return {.status = 404};
    // The end of the body is marked only by closing the connection, so no length is announced and
    // neither total nor percent can be worked out.
    return {.body = archive, .framing = Framing::CloseDelimited, .chunk_size = 1000};
  });
  auto through = download(proxy.url(""));
  ASSERT_TRUE(through) << through.error().message();
  EXPECT_TRUE(events.front().via_proxy);
  // Without a length only the first "downloading" event goes.
  ASSERT_EQ(downloading_events().size(), 1u);
  EXPECT_EQ(downloading_events()[0].total, std::nullopt);
  EXPECT_EQ(downloading_events()[0].percent, std::nullopt);

  // Now both ways fail, as the mirror has no reply scripted yet. The error must name both
  // statuses, and no event may be sent because no body was ever accepted.
  proxy_serves = false;
  events.clear();
  auto both = download(proxy.url(""));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "core error: download status 404 Not Found; mirror status 404 Not Found");
  EXPECT_TRUE(events.empty());

  release.respond(mirror_path(k_asset_path), {.body = archive});
  auto mirrored = download(proxy.url(""));
  ASSERT_TRUE(mirrored) << mirrored.error().message();
  EXPECT_TRUE(events.back().via_proxy);  // a proxy was configured, though the mirror served

  // The mirror would still serve the archive here, so this failure shows that an unusable proxy
  // setting ends the download instead of falling back.
  auto refused = download("ftp://127.0.0.1:1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("core error: download proxy: ")) << refused.error().message();
}

TEST_F(CoreDownload, RefusesWhatIsTooLargeTooSmallOrNotWhatTheReleaseNames) {
  const auto archive = singbox_archive();
  data.write("bin/sing-box", "old core");
  // 32 bytes give the 64 hex characters of a full SHA-256.
  const std::string digest = sha256_hex_prefix(archive, 32);
  struct Case {
    std::string_view name;
    HttpTestResponse asset;
    std::optional<std::string> release_json;
    std::string error;
  };
  // The asset is listed second, behind one of size 1, so the entry must be found by name and not
  // by position. Doubled braces are literal braces to fmt.
  auto release_with = [&](std::uint64_t size, std::string_view sha) {
    return fmt::format(
        R"({{"tag_name":"v1.12.0","assets":[{{"name":"other","size":1}},{{"name":"{}","size":{},"digest":"sha256:{}"}}]}})",
        fs::path(k_asset_path).filename().string(), size, sha);
  };
  // Each case breaks one thing only. 268,435,457 is 256 * 1024 * 1024 + 1, and with a one-byte
  // body it must be refused on the announced length alone. The size case carries the right digest
  // and the digest case the right size. The 4096 bytes of "x" pass the size floor and fail only on
  // opening.
  const Case cases[] = {
      {"announces one byte over 256 MiB",
       {.body = "x", .content_length = 268'435'457},
       std::nullopt,
       "core error: download body: core archive exceeds 256 MB"},
      {"1023 bytes", {.body = std::string(1023, 'x')}, std::nullopt, "core error: download too small, likely failed"},
      {"another size than the release names",
       {.body = archive},
       release_with(archive.size() + 1, digest),
       fmt::format("core error: downloaded archive size mismatch: expected {} bytes, got {}", archive.size() + 1,
                   archive.size())},
      {"another digest than the release names",
       {.body = archive},
       release_with(archive.size(), std::string(64, 'a')),
       fmt::format("core error: downloaded archive digest mismatch: expected sha256 {}, got {}", std::string(64, 'a'),
                   digest)},
      {"an archive that is no archive", {.body = std::string(4096, 'x')}, std::nullopt, "core error: open tar.gz: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    release.respond(mirror_path(k_asset_path), c.asset);
    release.respond(k_tags_path,
                    c.release_json ? HttpTestResponse{.body = *c.release_json} : HttpTestResponse{.status = 404});
    auto result = download(std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
    // The core put there before the loop must survive each refusal.
    EXPECT_EQ(data.read("bin/sing-box"), "old core");
  }
  // With the release's own size and digest the same archive installs.
  release.respond(mirror_path(k_asset_path), {.body = archive});
  release.respond(k_tags_path, {.body = release_with(archive.size(), digest)});
  // Drops the events of the refused runs, so the first one below belongs to the install that
  // succeeds.
  events.clear();
  auto result = download(std::nullopt);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(events.front().total, archive.size());
  auto api = release.requests();
  auto asked = std::find_if(api.begin(), api.end(), [](const auto& r) { return r.target == k_tags_path; });
  ASSERT_NE(asked, api.end());
  EXPECT_EQ(asked->header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(asked->header("X-GitHub-Api-Version"), "2022-11-28");
}

// These tags would climb out of the release path, or start a query or fragment, once pasted into a
// URL. The zero request count shows that the check comes before any network use.
TEST_F(CoreDownload, ATagThatIsNoPlainNameIsRefusedBeforeAnyRequest) {
  for (std::string tag : {"../../x", "v1.0/..", "v1 2", "v1?x=1", "v1#x"}) {
    auto refused = download(std::nullopt, tag);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "core error: invalid release tag: " + tag);
  }
  EXPECT_EQ(release.request_count(), 0u);
}

TEST_F(CoreDownload, WithoutATagTheLatestReleaseIsTaken) {
  // The latest page is asked at the release host itself, without the mirror prefix; only the
  // archive comes through the mirror.
  release.respond("/SagerNet/sing-box/releases/latest",
                  {.status = 302, .headers = {{"Location", release.url("/SagerNet/sing-box/releases/tag/v1.12.0")}}});
  release.respond(mirror_path(k_asset_path), {.body = singbox_archive()});
  auto result = download(std::nullopt, std::nullopt);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->version, "v1.12.0");
}

// Without a digest from the release service the core still installs, but the
// result, the events from "installing" on and a mark beside the core say it
// is unverified, with a warning; a checked install of the same core clears it.
TEST_F(CoreDownload, AnUncheckedInstallIsMarkedUntilACheckedOneReplacesIt) {
  const auto archive = singbox_archive();
  release.respond(mirror_path(k_asset_path), {.body = archive});
  struct Case {
    std::string_view name;
    HttpTestResponse details;
    bool verified;
  };
  const auto asset = fs::path(k_asset_path).filename().string();
  // The order matters: the third case must clear the mark left by the first two, and the fourth
  // must bring it back. The second case shows that a matching size without a digest does not count
  // as verified.
  const Case cases[] = {
      {"the API cannot be asked", {.status = 503}, false},
      {"an older release without digests",
       {.body = fmt::format(R"({{"assets":[{{"name":"{}","size":{}}}]}})", asset, archive.size())},
       false},
      {"a digest that matches",
       {.body = fmt::format(R"({{"assets":[{{"name":"{}","size":{},"digest":"sha256:{}"}}]}})", asset, archive.size(),
                            sha256_hex_prefix(archive, 32))},
       true},
      {"unchecked again", {.status = 404}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    release.respond(k_tags_path, c.details);
    events.clear();
    testing::clear_app_log();
    auto result = download(std::nullopt);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->verified, c.verified);
    EXPECT_TRUE(core_download_result_json(*result).ends_with(c.verified ? R"("verified":true})" : R"("verified":false})"));
    for (const auto& e : events) {
      // While bytes are still arriving there is no verdict yet, so "downloading" events leave the
      // field unset instead of false.
      EXPECT_EQ(e.verified, e.stage == "downloading" ? std::nullopt : std::optional<bool>(c.verified)) << e.stage;
    }
    EXPECT_EQ(events.back().stage, "assets");
    const auto warnings = testing::app_log_messages("core", LogLevel::Warn);
    const bool warned = std::any_of(warnings.begin(), warnings.end(), [](const std::string& line) {
      return line.starts_with("sing-box v1.12.0: no SHA-256 digest") && line.ends_with(" unverified");
    });
    EXPECT_EQ(warned, !c.verified);
    EXPECT_EQ(runtime::installed_core_unverified(data.path(), std::nullopt, CoreKind::Singbox), !c.verified);
    EXPECT_EQ(fs::exists(data.path() / "bin" / "sing-box.unverified"), !c.verified);
  }
}

// A release archive whose core fails its version probe, or that unpacks past
// the bound, changes nothing in `bin`: not the core, its version file, its
// mark, nor any companion the archive carries.
TEST_F(CoreDownload, AFailedInstallLeavesEveryFileInBinAsItWas) {
  const std::string asset = "/XTLS/Xray-core/releases/download/v25.1.1/Xray-" + host_release_platforms().xray + ".zip";
  const auto good_xray = testing::padded(testing::version_script("Xray 25.1.1 (Xray)"));
  struct Case {
    std::string_view name;
    std::vector<testing::ArchiveItem> items;
    std::string error;
  };
  // In the first two cases the companions come before the core, so an installer writing entries as
  // it meets them would already have replaced them when the probe fails. The third unpacks to 300
  // MiB, above the bound of 268,435,456 bytes (256 MiB), although zeros compress to a small
  // download.
  const Case cases[] = {
      {"a core that does not run",
       {{"geoip.dat", std::string(300'000, '\0')},
        {"geosite.dat", "new sites"},
        {"xray", testing::padded("#!/bin/sh\necho 'wrong architecture' >&2\nexit 126\n")}},
       "core error: version exit exit status: 126: wrong architecture\n"},
      {"another version inside",
       {{"geoip.dat", "new ip"}, {"xray", testing::padded(testing::version_script("Xray 25.2.0 (Xray)"))}},
       "core error: downloaded core version mismatch: expected v25.1.1, got v25.2.0"},
      {"a companion of zeros past the bound",
       {{"xray", good_xray}, {"geoip.dat", "", testing::ArchiveItem::Type::File, 0644, 300ull * 1024 * 1024}},
       "core error: core archive unpacks to more than 268435456 bytes"},
  };
  // Kept in byte order of the names, because the listing is sorted before the comparison; "-"
  // sorts before ".", so "xray-version.txt" precedes "xray.unverified".
  const std::vector<std::pair<std::string, std::string>> before = {
      {"geoip.dat", "old ip"},          {"geosite.dat", "old sites"}, {"xray", "old core"},
      {"xray-version.txt", "v25.0.0"}, {"xray.unverified", "v25.0.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, bytes] : before) data.write("bin/" + name, bytes);
    release.respond(mirror_path(asset), {.body = testing::build_archive(testing::ArchiveFormat::Zip, c.items)});
    auto result = download(std::nullopt, "v25.1.1", CoreKind::Xray);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    std::vector<std::pair<std::string, std::string>> after;
    // Reads the whole directory, so a leftover temporary file fails the comparison just like a
    // changed one.
    for (const auto& entry : fs::directory_iterator(data.path() / "bin")) {
      const auto name = entry.path().filename().string();
      after.emplace_back(name, data.read("bin/" + name));
    }
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
  }
}

// Links in `bin` are replaced themselves; what they point at stays as it was.
TEST_F(CoreDownload, AnInstallNeverWritesThroughALinkInBin) {
  testing::TempDir elsewhere;
  const auto own_build = elsewhere.write("sing-box", "the user's own build");
  const auto own_version = elsewhere.write("version", "mine");
  fs::create_directories(data.path() / "bin");
  fs::create_symlink(own_build, data.path() / "bin" / "sing-box");
  fs::create_symlink(own_version, data.path() / "bin" / "version.txt");
  fs::create_symlink(own_version, data.path() / "bin" / "sing-box.unverified");
  release.respond(mirror_path(k_asset_path), {.body = singbox_archive()});
  auto result = download(std::nullopt);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(testing::read_file(own_build), "the user's own build");
  EXPECT_EQ(testing::read_file(own_version), "mine");
  for (const char* name : {"sing-box", "version.txt", "sing-box.unverified"}) {
    // `symlink_status` does not follow links. Plain `status` would report a regular file even if
    // the link were still there.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data.path() / "bin" / name))) << name;
  }
  EXPECT_EQ(data.read("bin/version.txt"), "v1.12.0");
}

}  // namespace
}  // namespace brevanto::downloads
