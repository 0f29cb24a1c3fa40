#include <fstream>
#include <nlohmann/json.hpp>

#include "domain/digest.hpp"
#include "program_fixture.hpp"
#include "support/core_run.hpp"
#include "support/http_test_server.hpp"
#include "support/stand_in_core.hpp"
#include "support/test_archives.hpp"

namespace brevanto::e2e {
namespace {

using Json = nlohmann::json;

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
  const auto archive = testing::build_archive(
      testing::ArchiveFormat::TarGz,
      {{"sing-box-1.12.0/sing-box", testing::padded(testing::version_script("sing-box version 1.12.0"), 40000)}});
  releases.respond("/mirror/" + releases.url(asset), {.body = archive, .chunk_size = 4096});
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

  EXPECT_EQ(Json::parse(call("get_core_info", R"({"kind":"singbox"})").body)["source"], "missing");
  auto downloaded = call("download_core", R"({"kind":"singbox","tag":"1.12.0"})");
  ASSERT_EQ(downloaded.status, 200u) << downloaded.body << logs();
  const auto result = Json::parse(downloaded.body);
  const auto installed = (root / "data" / "bin" / "sing-box").string();
  EXPECT_EQ(result["version"], "v1.12.0");
  EXPECT_EQ(result["path"], installed);
  // The release API named no digest: installed, but said to be unchecked.
  EXPECT_EQ(result["verified"], false);

  std::vector<std::string> stages;
  Json last;
  while (stages.empty() || stages.back() != "assets") {
    auto text = ws.read();
    ASSERT_TRUE(text) << "stages so far: " << stages.size();
    auto m = Json::parse(*text);
    if (m.value("event", "") != "core-download-progress") continue;
    last = m["payload"];
    const auto stage = m["payload"]["stage"].get<std::string>();
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"downloading", "installing", "done", "assets"}));
  EXPECT_EQ(last["verified"], false);

  auto info = Json::parse(call("get_core_info", R"({"kind":"singbox"})").body);
  EXPECT_EQ(info["source"], "downloaded");
  EXPECT_EQ(info["installed"], true);
  EXPECT_EQ(info["version"], "v1.12.0");
  EXPECT_EQ(info["path"], installed);
  EXPECT_EQ(info["verified"], false);
  EXPECT_EQ(quit(*p), 0);
  EXPECT_NE(logs().find("no SHA-256 digest to check the download against"), std::string::npos) << logs();

  // The mark outlives a restart, until an install checked against the
  // release's digest replaces the core.
  p = start();
  ASSERT_TRUE(p && attached.port);
  EXPECT_EQ(Json::parse(call("get_core_info", R"({"kind":"singbox"})").body)["verified"], false);
  const auto asset_name = std::filesystem::path(asset).filename().string();
  releases.respond("/api/repos/SagerNet/sing-box/releases/tags/v1.12.0",
                   {.body = Json{{"assets",
                                  {{{"name", asset_name},
                                    {"size", archive.size()},
                                    {"digest", "sha256:" + sha256_hex_prefix(archive, 32)}}}}}
                                .dump()});
  auto checked = call("download_core", R"({"kind":"singbox","tag":"1.12.0"})");
  ASSERT_EQ(checked.status, 200u) << checked.body << logs();
  EXPECT_EQ(Json::parse(checked.body)["verified"], true);
  info = Json::parse(call("get_core_info", R"({"kind":"singbox"})").body);
  EXPECT_EQ(info["verified"], true);
  EXPECT_EQ(info["version"], "v1.12.0");
  EXPECT_EQ(quit(*p), 0);
}

// While our own core runs, the download goes through its mixed port: the
// release host serves the asset and the mirror is never asked.
TEST_F(ProgramTest, DownloadsThroughTheRunningCoresMixedPort) {
  testing::HttpTestServer releases;
  const std::string platform =
#if defined(__aarch64__)
      "linux-arm64-v8a";
#else
      "linux-64";
#endif
  const std::string asset = "/XTLS/Xray-core/releases/download/v25.1.1/Xray-" + platform + ".zip";
  releases.respond(
      asset, {.body = testing::build_archive(
                  testing::ArchiveFormat::Zip,
                  {{"xray", testing::padded(testing::version_script("Xray 25.1.1 (Xray, Penetrates Everything.)"))},
                   {"geoip.dat", std::string(2048, 'i')},
                   {"geosite.dat", std::string(2048, 's')}})});
  const auto mixed = testing::free_port();
  const auto api = testing::free_port();
  write_home_store({{"11111111111111111111111111111111", "HK 01", releases.port()}},
                   {{"mixed_port", mixed}, {"api_port", api}});
  testing::make_stand_in_bin(root / "data");
  extra_env = {{"BREVANTO_RELEASE_HOST", releases.url("")},
               {"BREVANTO_RELEASE_API", releases.url("/api/")},
               {"BREVANTO_DOWNLOAD_MIRROR", releases.url("/mirror/")}};
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  ASSERT_EQ(call("start_proxy").status, 200u) << logs();

  auto downloaded = call("download_core", R"({"kind":"xray","tag":"v25.1.1"})");
  ASSERT_EQ(downloaded.status, 200u) << downloaded.body << logs();
  EXPECT_EQ(Json::parse(downloaded.body)["version"], "v25.1.1");
  bool direct = false;
  for (const auto& r : releases.requests()) {
    EXPECT_FALSE(r.target.starts_with("/mirror/")) << r.target;
    direct = direct || r.target == asset;
  }
  EXPECT_TRUE(direct);
  EXPECT_EQ(testing::read_file(root / "data" / "bin" / "geoip.dat"), std::string(2048, 'i'));
  auto info = Json::parse(call("get_core_info", R"({"kind":"xray"})").body);
  EXPECT_EQ(info["version"], "v25.1.1");
  EXPECT_EQ(info["source"], "downloaded");
  EXPECT_EQ(call("stop_proxy").status, 200u);
  EXPECT_EQ(quit(*p), 0);
}

// A release service that takes requests and never answers: each check ends
// within its configured time (BREVANTO_RELEASE_TIMEOUT_MS; 120 s by
// default, never two of them in a row), with one error prefix, and an answer
// that stands in for a failed lookup says so.
TEST_F(ProgramTest, UpdateChecksAgainstASilentReleaseServiceEndInTime) {
  using namespace std::chrono_literals;
  testing::HttpTestServer silent;
  silent.respond_with([](const testing::HttpTestRequest&) { return testing::HttpTestResponse{.delay = 600s}; });
  constexpr auto k_bound = 2s;
  constexpr auto k_slack = 6s;  // start-up of the request, a loaded machine
  extra_env = {{"BREVANTO_RELEASE_HOST", silent.url("")},
               {"BREVANTO_RELEASE_API", silent.url("/api/")},
               {"BREVANTO_DOWNLOAD_MIRROR", silent.url("/mirror/")},
               {"BREVANTO_RELEASE_TIMEOUT_MS", "2000"},
               {"HTTPS_PROXY", std::nullopt},
               {"https_proxy", std::nullopt},
               {"HTTP_PROXY", std::nullopt},
               {"http_proxy", std::nullopt},
               {"ALL_PROXY", std::nullopt},
               {"all_proxy", std::nullopt}};
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  struct Case {
    std::string_view command, args;
    unsigned status;
  };
  const Case cases[] = {
      {"check_app_update", R"({"force":true})", 400},
      {"check_core_update", R"({"kind":"singbox","localVersion":"v1.0.0"})", 200},
      {"check_core_update", R"({"kind":"singbox","includePrerelease":true})", 400},
      {"fetch_core_latest", R"({"kind":"xray"})", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.args));
    const auto started = std::chrono::steady_clock::now();
    auto reply = call(c.command, std::string(c.args));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, k_bound + k_slack);
    ASSERT_EQ(reply.status, c.status) << reply.body;
    const auto body = Json::parse(reply.body);
    if (c.status == 400) {
      const auto text = body.get<std::string>();
      EXPECT_TRUE(text.starts_with("core error: github ")) << text;
      EXPECT_EQ(count(text, "core error: "), 1u) << text;
      EXPECT_NE(text.find("not asked: the lookup's time ran out"), std::string::npos) << text;
    } else {
      EXPECT_EQ(body["source"], "pinned") << reply.body;
      EXPECT_TRUE(body["lookup_error"].get<std::string>().starts_with("core error: github releases page: "))
          << reply.body;
    }
  }
  EXPECT_EQ(quit(*p), 0);
}

}  // namespace
}  // namespace brevanto::e2e
