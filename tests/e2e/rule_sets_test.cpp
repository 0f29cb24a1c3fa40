/*
 * Starts the program once and checks the shipped rule sets in two places, as files in the data
 * folder and as entries in the store. It then sends two commands that must be refused, and quits.
 */
#include "json/parse.hpp"
#include "program_fixture.hpp"

namespace brevanto::e2e {
namespace {

TEST_F(ProgramTest, AFirstStartInstallsTheShippedRuleSets) {
  auto p = start();
  ASSERT_TRUE(p && attached.port);

  for (const char* file : {"system-geolocation-not-cn.srs", "system-geoip-cn.srs", "system-geosite-cn.srs"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(root / "data" / "remote-rule-sets" / file)) << file;
  }
  const auto store = json::parse_json(testing::read_file(root / "data" / "data" / "store.json"));
  ASSERT_TRUE(store.has_value());
  for (const auto& set : (*store)["rule_sets"]) {
    // Sets without the `system-` prefix are not held to the state and format below.
    if (!set["id"].get<std::string>().starts_with("system-")) continue;
    SCOPED_TRACE(set["id"].get<std::string>());
    EXPECT_EQ(set["remote"]["download_status"], "ready");
    EXPECT_EQ(set["remote"]["format"], "binary");
  }

  // Without a sing-box executable the shipped sets cannot be shown.
  auto listed = call("list_remote_rule_items", R"({"id":"system-geosite-cn","offset":0,"limit":10,"query":null})");
  EXPECT_EQ(listed.status, 400u);
  EXPECT_EQ(listed.body, R"("无法查看 SRS：sing-box 内核不可用")");
  // The id is looked up in the store, so an unknown one comes back in the error text.
  auto refused = call("refresh_remote_rule_set", R"({"id":"no-such-set"})");
  EXPECT_EQ(refused.body, R"("item not found: no-such-set")");

  EXPECT_EQ(quit(*p), 0);
}

}  // namespace
}  // namespace brevanto::e2e
