#include <nlohmann/json.hpp>

#include "program_fixture.hpp"
#include "support/http_test_server.hpp"
#include "support/test_archives.hpp"

namespace brevanto::e2e {
namespace {

using nlohmann::json;

// The release host, its API and the mirror on one loopback server; with no
// proxy anywhere the asset comes from the mirror.
TEST_F(ProgramTest, DownloadsACoreReleaseAndReportsItInstalled) {
  testing::HttpTestServer releases;
  const std::string platform =
#if defined(__aarch64__)
      "linux-arm64";
#else
      "linux-amd64";
#endif
  const std::string asset = "/SagerNet/sing-box/releases/download/v1.12.0/sing-box-1.12.0-" + platform + ".tar.gz";
  releases.respond(
      "/mirror/" + releases.url(asset),
      {.body = testing::build_archive(
           testing::ArchiveFormat::TarGz,
           {{"sing-box-1.12.0/sing-box", testing::padded(testing::version_script("sing-box version 1.12.0"), 40000)}}),
       .chunk_size = 4096});
  extra_env = {{"BREVANTO_RELEASE_HOST", releases.url("")},
               {"BREVANTO_RELEASE_API", releases.url("/api/")},
               {"BREVANTO_DOWNLOAD_MIRROR", releases.url("/mirror/")},
               {"HTTPS_PROXY", std::nullopt},
               {"https_proxy", std::nullopt},
               {"HTTP_PROXY", std::nullopt},
               {"http_proxy", std::nullopt},
               {"ALL_PROXY", std::nullopt},
               {"all_proxy", std::nullopt}};
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  testing::WsClient ws;
  ASSERT_TRUE(ws.connect(attached.port, {{"Origin", "http://127.0.0.1:" + std::to_string(attached.port)}}));
  ASSERT_TRUE(ws.authenticate(attached.secret));

  EXPECT_EQ(json::parse(call("get_core_info", R"({"kind":"singbox"})").body)["source"], "missing");
  auto downloaded = call("download_core", R"({"kind":"singbox","tag":"1.12.0"})");
  ASSERT_EQ(downloaded.status, 200u) << downloaded.body << logs();
  const auto result = json::parse(downloaded.body);
  const auto installed = (root / "data" / "bin" / "sing-box").string();
  EXPECT_EQ(result["version"], "v1.12.0");
  EXPECT_EQ(result["path"], installed);

  std::vector<std::string> stages;
  while (stages.empty() || stages.back() != "assets") {
    auto text = ws.read();
    ASSERT_TRUE(text) << "stages so far: " << stages.size();
    auto m = json::parse(*text);
    if (m.value("event", "") != "core-download-progress") continue;
    if (stages.empty() || stages.back() != m["payload"]["stage"]) stages.push_back(m["payload"]["stage"]);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"downloading", "installing", "done", "assets"}));

  auto info = json::parse(call("get_core_info", R"({"kind":"singbox"})").body);
  EXPECT_EQ(info["source"], "downloaded");
  EXPECT_EQ(info["installed"], true);
  EXPECT_EQ(info["version"], "v1.12.0");
  EXPECT_EQ(info["path"], installed);
  EXPECT_EQ(quit(*p), 0);
}

}  // namespace
}  // namespace brevanto::e2e
