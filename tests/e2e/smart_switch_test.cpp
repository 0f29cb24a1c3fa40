// The smart switch and the kernel selection mode against the running program
// and the stand-in core.
#include <fstream>

#include <nlohmann/json.hpp>

#include "program_fixture.hpp"
#include "support/bridge_client.hpp"
#include "support/core_run.hpp"
#include "support/http_test_server.hpp"
#include "support/stand_in_core.hpp"
#include "support/wait.hpp"

namespace brevanto::e2e {
namespace {

using Json = nlohmann::json;

class SmartSwitchProgram : public ProgramTest {
 protected:
  // Two nodes: "Dead" on a port nothing listens on, "Live" on the probe
  // page's server. Answers their ids by name.
  std::map<std::string, std::string> start_with_nodes(std::uint16_t live_port) {
    const auto dead_port = testing::free_port();
    write_home_store({{"11111111111111111111111111111111", "Dead", dead_port},
                      {"22222222222222222222222222222222", "Live", live_port}},
                     {{"mixed_port", testing::free_port()}, {"api_port", api}, {"api_secret_enabled", true},
                      {"probe_url", probe_url}});
    testing::make_stand_in_bin(root / "data");
    process = start();
    std::map<std::string, std::string> ids;
    if (!process || !attached.port) return ids;
    for (const auto& row : Json::parse(call("list_all_nodes").body)) ids[row["name"]] = row["id"];
    return ids;
  }
  Json settings() const { return Json::parse(call("get_settings").body); }
  // The member the running core's "proxy" group has selected.
  std::string core_choice() const {
    const auto secret = settings().value("clash_api_secret", std::string());
    auto reply = testing::http_request(api, "GET", "/proxies/proxy", {}, {{"Authorization", "Bearer " + secret}});
    return reply.status == 200 ? Json::parse(reply.body).value("now", std::string()) : std::string();
  }
  static std::string tag_of(const std::string& id) { return "node-" + id.substr(0, 16); }

  testing::HttpTestServer site;
  std::uint16_t api = testing::free_port();
  std::string probe_url = site.url("/generate_204");
  std::unique_ptr<testing::ProgramProcess> process;
};

TEST_F(SmartSwitchProgram, SwitchNowMovesADeadSelectedNodeToALiveOne) {
  site.respond("/generate_204", {.status = 204});
  auto ids = start_with_nodes(site.port());
  ASSERT_EQ(ids.size(), 2u) << logs();
  const auto dead = ids["Dead"], live = ids["Live"];

  // Without a core there is nothing to switch.
  auto idle = call("smart_switch_now");
  ASSERT_EQ(idle.status, 200u) << idle.body;
  EXPECT_EQ(Json::parse(idle.body),
            Json::parse(R"({"switched":false,"from_id":null,"to_id":null,"to_name":null,"latency_ms":null,)"
                        R"("probed":0,"message":"core not running"})"));

  // The user picks the dead node, then turns smart switching on.
  ASSERT_EQ(call("set_current_node", Json{{"nodeId", dead}}.dump()).status, 200u);
  ASSERT_EQ(call("update_settings", R"({"autoSelect":"smart"})").status, 200u);
  auto started = call("start_proxy");
  ASSERT_EQ(started.status, 200u) << started.body << logs();
  ASSERT_EQ(core_choice(), tag_of(dead));

  auto now = call("smart_switch_now");
  ASSERT_EQ(now.status, 200u) << now.body << logs();
  const auto result = Json::parse(now.body);
  EXPECT_EQ(result["switched"], true) << now.body << logs();
  EXPECT_EQ(result["message"], "switched");
  EXPECT_EQ(result["from_id"], dead);
  EXPECT_EQ(result["to_id"], live);
  EXPECT_EQ(result["to_name"], "Live");
  EXPECT_TRUE(result["latency_ms"].is_number());
  EXPECT_EQ(result["probed"], 2);

  EXPECT_EQ(core_choice(), tag_of(live));
  const auto after = settings();
  EXPECT_EQ(after["current_node_id"], live);
  EXPECT_EQ(after["auto_select"], "smart") << "the engine's choice never ends smart mode";

  // The probes' latencies are on the stored nodes.
  for (const auto& row : Json::parse(call("list_all_nodes").body)) {
    if (row["id"] == live) EXPECT_TRUE(row.value("latency_ms", Json()).is_number()) << row;
    if (row["id"] == dead) {
      EXPECT_TRUE(row.value("latency_ms", Json()).is_null()) << row;
      EXPECT_TRUE(row.value("latency_at", Json()).is_number()) << row << " tested without a latency";
    }
  }

  // Asked again, the live node is confirmed and the dead one is in cool-down.
  auto again = Json::parse(call("smart_switch_now").body);
  EXPECT_EQ(again["message"], "already best") << again;
  EXPECT_EQ(again["probed"], 1) << "the ejected node is left out";
  EXPECT_EQ(quit(*process), 0);
  EXPECT_NE(logs().find("bootstrap: " + dead + " → Live"), std::string::npos);
}

TEST_F(SmartSwitchProgram, TheEngineBootstrapsByItselfOnceItSeesTheCoreRunning) {
  site.respond("/generate_204", {.status = 204});
  auto ids = start_with_nodes(site.port());
  ASSERT_EQ(ids.size(), 2u) << logs();
  ASSERT_EQ(call("set_current_node", Json{{"nodeId", ids["Dead"]}}.dump()).status, 200u);
  ASSERT_EQ(call("update_settings", R"({"autoSelect":"smart"})").status, 200u);
  ASSERT_EQ(call("start_proxy").status, 200u) << logs();

  // The engine's first look comes 10 s after start-up.
  EXPECT_TRUE(testing::wait_until([&] { return settings()["current_node_id"] == ids["Live"]; },
                                  std::chrono::seconds(30)))
      << logs();
  EXPECT_EQ(core_choice(), tag_of(ids["Live"]));
  EXPECT_EQ(quit(*process), 0) << "the loop ends with the program";
  const auto log = logs();
  EXPECT_NE(log.find("core started with smart mode on — bootstrap"), std::string::npos) << log;
}

TEST_F(SmartSwitchProgram, KernelModeStoresTheCoresOwnChoiceThroughTheStatus) {
  auto ids = start_with_nodes(site.port());
  ASSERT_EQ(ids.size(), 2u) << logs();
  // The user's last choice was "Live"; the core's own test group starts on
  // its first member, "Dead".
  ASSERT_EQ(call("set_current_node", Json{{"nodeId", ids["Live"]}}.dump()).status, 200u);
  ASSERT_EQ(call("update_settings", R"({"autoSelect":"kernel"})").status, 200u);
  ASSERT_EQ(call("start_proxy").status, 200u) << logs();
  ASSERT_EQ(core_choice(), tag_of(ids["Dead"]));

  EXPECT_TRUE(testing::wait_until(
      [&] {
        EXPECT_EQ(call("get_proxy_status").status, 200u);
        return settings()["current_node_id"] == ids["Dead"];
      },
      std::chrono::seconds(10)))
      << settings() << logs();
  EXPECT_EQ(settings()["auto_select"], "kernel");
  EXPECT_EQ(quit(*process), 0);
  EXPECT_NE(logs().find("kernel urltest now → node " + ids["Dead"] + " (" + tag_of(ids["Dead"]) + ")"),
            std::string::npos);
}

}  // namespace
}  // namespace brevanto::e2e
