/*
 * Runs the geodata download, status, prefetch and core-start paths against a local HTTP server and
 * a temporary data folder. A test sets the server's answers by path, makes the call, then checks
 * the files on disk, the error texts and the number of requests. The Xray set lands in bin/ as
 * geosite.dat and geoip.dat, the mihomo set in mihomo/ as GeoSite.dat and Country.mmdb. An answer
 * stays in force until the same path is given another, so later steps in a test build on earlier
 * ones.
 */
#include "downloads/geodata.hpp"

#include <gtest/gtest.h>

#include "runtime/core_companions.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::downloads {
namespace {

namespace fs = std::filesystem;
using testing::HttpTestResponse;
using testing::HttpTestServer;

class Geodata : public ::testing::Test {
 protected:
  // The body runs after all members are constructed, so the server can already give its URLs.
  // Separate prefixes keep requests for the two sets apart.
  Geodata() {
    endpoints.geodata_base = server.url("/geo");
    endpoints.mihomo_geodata_base = server.url("/mgeo");
  }
  testing::TempDir data;
  HttpTestServer server;
  DownloadEndpoints endpoints;
};

TEST_F(Geodata, AForcedRefreshKeepsWhatArrivedBeforeAFailure) {
  data.write("bin/geosite.dat", "old site");
  data.write("bin/geoip.dat", "old ip");
  server.respond("/geo/geosite.dat", {.body = std::string(1024, 's')});
  server.respond("/geo/geoip.dat", {.status = 404});
  auto refreshed = download_geodata(endpoints, GeodataSet::Xray, data.path(), std::nullopt, true);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message(), "core error: geodata download geoip.dat: HTTP status 404 Not Found");
  // The files are replaced one by one, not as a set: geosite.dat was complete before geoip.dat
  // failed, so the folder now holds a new and an old file.
  EXPECT_EQ(data.read("bin/geosite.dat"), std::string(1024, 's'));
  EXPECT_EQ(data.read("bin/geoip.dat"), "old ip");
  EXPECT_FALSE(fs::exists(data / "bin/geosite.dat.part"));

  // Without force, files in place are not fetched again.
  const auto asked = server.request_count();
  // The server would still answer 404 for geoip.dat, so success shows it was not asked. Being in
  // place is enough here: "old ip" is only 6 bytes.
  ASSERT_TRUE(download_geodata(endpoints, GeodataSet::Xray, data.path(), std::nullopt, false));
  EXPECT_EQ(server.request_count(), asked);
}

TEST_F(Geodata, SizeLimitsAndTheMihomoTexts) {
  struct Case {
    std::string_view name;
    HttpTestResponse response;
    std::optional<std::string> error;
  };
  // The refused cases come first because each expects GeoSite.dat to be absent afterwards; the
  // accepted one leaves the file that the status checks below read. In the second case the body is
  // a single byte, so the refusal rests on the announced length: 128 * 1024 * 1024 + 1 =
  // 134217729.
  const Case cases[] = {
      {"1023 bytes",
       {.body = std::string(1023, 'x')},
       "core error: mihomo geodata GeoSite.dat too small (1023 bytes), likely failed"},
      {"announces one byte over 128 MiB",
       {.body = "x", .content_length = 134'217'729},
       "core error: mihomo geodata GeoSite.dat exceeds 134217728 bytes"},
      {"broken off",
       {.body = std::string(4096, 'x'), .cut_after = 100},
       "core error: mihomo geodata read GeoSite.dat: "},
      {"exactly 1024 bytes", {.body = std::string(1024, 'x')}, std::nullopt},
  };
  // This answer serves every case, so only GeoSite.dat can make a download fail.
  server.respond("/mgeo/Country.mmdb", {.body = std::string(2000, 'c')});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.respond("/mgeo/GeoSite.dat", c.response);
    auto done = download_geodata(endpoints, GeodataSet::Mihomo, data.path(), std::nullopt, true);
    if (!c.error) {
      ASSERT_TRUE(done) << done.error().message();
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message().starts_with(*c.error)) << done.error().message();
    EXPECT_FALSE(fs::exists(data / "mihomo/GeoSite.dat"));
  }
  const auto status = geodata_status(data.path(), GeodataSet::Mihomo);
  EXPECT_TRUE(status.geosite.present);
  EXPECT_EQ(status.geosite.bytes, 1024u);
  EXPECT_EQ(status.geoip.bytes, 2000u);
  EXPECT_TRUE(status.geoip.modified_at.has_value());

  auto bad_proxy = download_geodata(endpoints, GeodataSet::Xray, data.path(), std::string("gopher://x"), false);
  ASSERT_FALSE(bad_proxy);
  EXPECT_TRUE(bad_proxy.error().message().starts_with("core error: geodata proxy: ")) << bad_proxy.error().message();
}

TEST_F(Geodata, StatusOfMissingAndFolderEntries) {
  fs::create_directories(data / "bin/geoip.dat");
  // The first 65 characters end right after the "geoip" key, which leaves out the folder's own
  // size and time.
  EXPECT_EQ(geodata_status_json(geodata_status(data.path(), GeodataSet::Xray)).substr(0, 65),
            R"({"geosite":{"present":false,"bytes":0,"modified_at":null},"geoip")");
  // A folder under the file's name counts as present.
  EXPECT_TRUE(geodata_status(data.path(), GeodataSet::Xray).geoip.present);
}

// A core start with no shipped geodata fetches what is missing once the
// program has installed the fetch; the shipped copy wins where there is one.
TEST_F(Geodata, CoreStartsFetchOnlyWhatNoShippedFolderHolds) {
  testing::TempDir resources;
  resources.write(std::string("bin/") + std::string(runtime::shipped_platform_folder()) + "/geoip.dat", "shipped ip");
  server.respond("/geo/geosite.dat", {.body = std::string(1500, 's')});
  server.respond("/geo/geoip.dat", {.body = std::string(1500, 'i')});
  runtime::set_geodata_fetch([this](const fs::path& dir, bool mihomo) {
    return download_geodata(endpoints, mihomo ? GeodataSet::Mihomo : GeodataSet::Xray, dir, std::nullopt, false);
  });
  auto ready = runtime::ensure_geodata_files(data.path(), resources.path());
  // The hook is global and its lambda holds this fixture, so it is cleared before an ASSERT can
  // leave the test.
  runtime::set_geodata_fetch({});
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_EQ(data.read("bin/geoip.dat"), "shipped ip");
  EXPECT_EQ(data.read("bin/geosite.dat"), std::string(1500, 's'));
  ASSERT_EQ(server.request_count(), 1u);

  // After a mihomo download only the missing mihomo files are fetched.
  data.write("mihomo/Country.mmdb", "have");
  server.respond("/mgeo/GeoSite.dat", {.status = 503});
  // Country.mmdb is in place, so only GeoSite.dat is asked for and its failure gives a single
  // warning. Prefetch hands failures back as texts, not as an error.
  const auto warnings = prefetch_geodata(endpoints, CoreKind::Mihomo, data.path(), std::nullopt, std::nullopt);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "mihomo geodata prefetch failed: core error: mihomo geodata download GeoSite.dat: HTTP status 503 Service "
            "Unavailable");
  EXPECT_TRUE(prefetch_geodata(endpoints, CoreKind::Singbox, data.path(), std::nullopt, std::nullopt).empty());
}

}  // namespace
}  // namespace brevanto::downloads
