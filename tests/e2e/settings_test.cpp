/*
 * Takes the settings through one life: read the defaults, patch them, have two bad patches
 * refused, restart, and read them again. The answer to the first patch is kept as the reference,
 * and later reads must match it byte for byte.
 */
#include "json/parse.hpp"
#include "program_fixture.hpp"

namespace brevanto::e2e {
namespace {

TEST_F(ProgramTest, SettingsAreReadPatchedSavedAndKeptAcrossARestart) {
  auto p = start();
  ASSERT_TRUE(p && attached.port);

  auto initial = call("get_settings");
  EXPECT_EQ(initial.status, 200u);
  EXPECT_TRUE(initial.body.starts_with(R"({"mixed_port":2080,"allow_lan":false,"api_port":19090,)")) << initial.body;

  // Arguments are in camel case while the answer uses snake case, and the theme is stored in lower
  // case.
  auto updated = call("update_settings", R"({"mixedPort":7891,"launchAtLogin":true,"theme":"Aerospace"})");
  ASSERT_EQ(updated.status, 200u) << updated.body;
  EXPECT_EQ(call("get_settings").body, updated.body);
  auto settings = json::parse_json(updated.body);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ((*settings)["mixed_port"], 7891);
  EXPECT_EQ((*settings)["theme"], "aerospace");
  // The program's follow-up: the login start entry of the user's desktop.
  EXPECT_TRUE(std::filesystem::exists(root / "config" / "autostart" / "BrevantoProxy.desktop"));

  // The mixed port shares a patch with the refused sidecar port. The unchanged settings below show
  // that a patch is taken whole or not at all: the port stays 7891.
  auto refused = call("update_settings", R"({"mixedPort":1,"sidecarPort":0})");
  EXPECT_GE(refused.status, 400u);
  EXPECT_EQ(refused.body, R"("config error: 副进程端口无效")");
  auto bad = call("update_settings", R"({"allowLan":"yes"})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_TRUE(bad.body.starts_with(R"("invalid args `allowLan` for command `update_settings`: )")) << bad.body;
  EXPECT_EQ(call("get_settings").body, updated.body);

  EXPECT_EQ(quit(*p), 0);
  p = start();
  ASSERT_TRUE(p && attached.port);
  EXPECT_EQ(call("get_settings").body, updated.body);
  EXPECT_EQ(call("update_settings", R"({"launchAtLogin":false})").status, 200u);
  EXPECT_FALSE(std::filesystem::exists(root / "config" / "autostart" / "BrevantoProxy.desktop"));
  EXPECT_EQ(quit(*p), 0);
}

}  // namespace
}  // namespace brevanto::e2e
