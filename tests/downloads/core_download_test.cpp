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

const std::string k_asset_path =
    "/SagerNet/sing-box/releases/download/v1.12.0/sing-box-1.12.0-" + host_release_platforms().singbox + ".tar.gz";
const std::string k_tags_path = "/api/repos/SagerNet/sing-box/releases/tags/v1.12.0";

std::string singbox_archive(std::string_view version = "1.12.0") {
  return testing::build_archive(
      testing::ArchiveFormat::TarGz,
      {{"sing-box-dir/sing-box",
        testing::padded(testing::version_script("sing-box version " + std::string(version)), 20000)}});
}

class CoreDownload : public ::testing::Test {
 protected:
  CoreDownload() {
    endpoints.release_host = release.url("");
    endpoints.api_base = release.url("/api/");
    endpoints.mirror_prefix = release.url("/mirror/");
    endpoints.geodata_base = release.url("/geo");
    endpoints.mihomo_geodata_base = release.url("/mgeo");
  }

  std::expected<CoreDownloadResult, AppError> download(std::optional<std::string> proxy,
                                                       std::optional<std::string> tag = "1.12.0") {
    CoreDownloadRequest request{.kind = CoreKind::Singbox,
                                .tag = std::move(tag),
                                .proxy = std::move(proxy),
                                .data_dir = data.path(),
                                .resource_dir = std::nullopt};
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

  testing::TempDir data;
  HttpTestServer release;
  DownloadEndpoints endpoints;
  std::mutex mutex;
  std::vector<CoreDownloadProgress> events;
};

TEST_F(CoreDownload, WithoutAProxyTheMirrorServesAndProgressIsOneEventPerPercent) {
  const auto archive = singbox_archive();
  release.respond(mirror_path(k_asset_path), {.body = archive, .chunk_size = 97});
  testing::clear_app_log();
  auto result = download(std::nullopt);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->version, "v1.12.0");
  EXPECT_EQ(result->bytes, archive.size());
  EXPECT_EQ(result->path, (data.path() / "bin" / "sing-box").string());
  for (const auto& r : release.requests()) EXPECT_NE(r.target, k_asset_path) << "asked the release host directly";
  const auto info = testing::app_log_messages("core", LogLevel::Info);
  EXPECT_NE(std::find(info.begin(), info.end(), "no proxy configured — going straight to mirror"), info.end());
  EXPECT_EQ(testing::app_log_messages("core", LogLevel::Warn).back(),
            "direct download failed (no proxy configured); trying mirror: " + release.url("/mirror/") +
                release.url(k_asset_path));

  const auto downloading = downloading_events();
  ASSERT_GE(downloading.size(), 2u);
  ASSERT_LE(downloading.size(), 101u);
  EXPECT_EQ(downloading.front().downloaded, 0u);
  EXPECT_EQ(downloading.front().percent, 0);
  EXPECT_EQ(downloading.back().percent, 100);
  for (std::size_t i = 1; i < downloading.size(); ++i) EXPECT_GT(*downloading[i].percent, *downloading[i - 1].percent);
  for (const auto& e : events) {
    EXPECT_FALSE(e.via_proxy);
    EXPECT_EQ(e.version, "v1.12.0");
    EXPECT_EQ(e.kind, "singbox");
  }
  EXPECT_EQ(stages_after_download(), (std::vector<std::string>{"installing", "done", "assets"}));
  EXPECT_EQ(
      core_download_progress_json(events.back()),
      R"({"kind":"singbox","stage":"assets","downloaded":0,"total":null,"percent":null,"via_proxy":false,"version":"v1.12.0"})");
  // Only the executable and its version file remain.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(data.path() / "bin")) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"sing-box", "version.txt"}));
}

TEST_F(CoreDownload, ThroughTheProxyFirstAndTheMirrorWhenItFails) {
  HttpTestServer proxy;
  const auto archive = singbox_archive();
  std::atomic<bool> proxy_serves{true};
  proxy.respond_with([&](const HttpTestRequest& r) -> HttpTestResponse {
    if (!proxy_serves || r.target != release.url(k_asset_path)) return {.status = 404};
    return {.body = archive, .framing = Framing::CloseDelimited, .chunk_size = 1000};
  });
  auto through = download(proxy.url(""));
  ASSERT_TRUE(through) << through.error().message();
  EXPECT_TRUE(events.front().via_proxy);
  // Without a length only the first "downloading" event goes.
  ASSERT_EQ(downloading_events().size(), 1u);
  EXPECT_EQ(downloading_events()[0].total, std::nullopt);
  EXPECT_EQ(downloading_events()[0].percent, std::nullopt);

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

  auto refused = download("ftp://127.0.0.1:1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("core error: download proxy: ")) << refused.error().message();
}

TEST_F(CoreDownload, RefusesWhatIsTooLargeTooSmallOrNotWhatTheReleaseNames) {
  const auto archive = singbox_archive();
  data.write("bin/sing-box", "old core");
  const std::string digest = sha256_hex_prefix(archive, 32);
  struct Case {
    std::string_view name;
    HttpTestResponse asset;
    std::optional<std::string> release_json;
    std::string error;
  };
  auto release_with = [&](std::uint64_t size, std::string_view sha) {
    return fmt::format(
        R"({{"tag_name":"v1.12.0","assets":[{{"name":"other","size":1}},{{"name":"{}","size":{},"digest":"sha256:{}"}}]}})",
        fs::path(k_asset_path).filename().string(), size, sha);
  };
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
    EXPECT_EQ(data.read("bin/sing-box"), "old core");
  }
  // With the release's own size and digest the same archive installs.
  release.respond(mirror_path(k_asset_path), {.body = archive});
  release.respond(k_tags_path, {.body = release_with(archive.size(), digest)});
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

TEST_F(CoreDownload, ATagThatIsNoPlainNameIsRefusedBeforeAnyRequest) {
  for (std::string tag : {"../../x", "v1.0/..", "v1 2", "v1?x=1", "v1#x"}) {
    auto refused = download(std::nullopt, tag);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "core error: invalid release tag: " + tag);
  }
  EXPECT_EQ(release.request_count(), 0u);
}

TEST_F(CoreDownload, WithoutATagTheLatestReleaseIsTaken) {
  release.respond("/SagerNet/sing-box/releases/latest",
                  {.status = 302, .headers = {{"Location", release.url("/SagerNet/sing-box/releases/tag/v1.12.0")}}});
  release.respond(mirror_path(k_asset_path), {.body = singbox_archive()});
  auto result = download(std::nullopt, std::nullopt);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->version, "v1.12.0");
}

}  // namespace
}  // namespace brevanto::downloads
