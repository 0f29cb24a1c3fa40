// The page follows the store's node list with no core running: each change
// of what the list shows (a subscription's update, a rename) is announced,
// and a measurement is not, as it has its own event.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "program_fixture.hpp"
#include "support/bridge_client.hpp"
#include "support/http_test_server.hpp"

namespace brevanto::e2e {
namespace {

using Json = nlohmann::json;

// The events the socket carries until `until` comes (or none within 10 s):
// their names, in order.
std::vector<std::string> events_until(testing::WsClient& ws, std::string_view until) {
  std::vector<std::string> seen;
  while (auto text = ws.read()) {
    const auto m = Json::parse(*text);
    if (!m.contains("event")) continue;
    seen.push_back(m["event"]);
    if (seen.back() == until) break;
  }
  return seen;
}

bool holds(const std::vector<std::string>& events, std::string_view event) {
  return std::find(events.begin(), events.end(), event) != events.end();
}

TEST_F(ProgramTest, ThePageIsToldOfEveryChangeOfTheNodeListWithNoCoreRunning) {
  testing::HttpTestServer site;  // the subscription, and the nodes' server
  const auto link = [&](std::string_view name) {
    return "trojan://pw@127.0.0.1:" + std::to_string(site.port()) + "?sni=" + std::string(name) + ".example#" +
           std::string(name);
  };
  site.respond("/sub", {.body = link("HK") + "\n"});
  write_home_store({}, {{"mixed_port", testing::free_port()}, {"api_port", testing::free_port()}});
  auto program = start();
  ASSERT_TRUE(program && attached.port);
  const auto added = call("add_subscription_url", Json{{"url", site.url("/sub")}}.dump());
  ASSERT_EQ(added.status, 200u) << added.body << logs();
  const std::string id = Json::parse(added.body)["subscription"]["id"];
  ASSERT_EQ(call("activate_subscription", Json{{"id", id}}.dump()).status, 200u);
  testing::WsClient ws;
  ASSERT_TRUE(ws.connect(attached.port, {{"Origin", "http://127.0.0.1:" + std::to_string(attached.port)}}));
  const auto ready = ws.authenticate(attached.secret);
  ASSERT_TRUE(ready);
  const std::string socket = Json::parse(*ready)["socket"];
  ASSERT_FALSE(Json::parse(call("get_proxy_status").body)["running"].get<bool>());

  // A subscription update brings another node: the page is told.
  site.respond("/sub", {.body = link("HK") + "\n" + link("JP") + "\n"});
  ASSERT_EQ(call("refresh_subscription", Json{{"id", id}}.dump()).status, 200u) << logs();
  EXPECT_TRUE(holds(events_until(ws, "nodes-changed"), "nodes-changed"));
  ASSERT_EQ(Json::parse(call("list_all_nodes").body).size(), 2u);

  // A measurement is its own event, and no change of the list.
  const auto pinged = call("ping_nodes_latency",
                           Json{{"ids", nullptr}, {"timeoutMs", 3000}, {"onResult", {{"socket", socket}, {"channel", 1}}}}.dump());
  ASSERT_EQ(pinged.status, 200u) << pinged.body;
  const auto during_ping = events_until(ws, "node-latency-changed");
  EXPECT_TRUE(holds(during_ping, "node-latency-changed"));
  EXPECT_FALSE(holds(during_ping, "nodes-changed"));

  // A rename in another window: told too.
  const auto first = Json::parse(call("list_all_nodes").body)[0]["id"].get<std::string>();
  ASSERT_EQ(call("rename_node", Json{{"id", first}, {"name", "Home"}}.dump()).status, 200u);
  EXPECT_TRUE(holds(events_until(ws, "nodes-changed"), "nodes-changed"));
  EXPECT_EQ(quit(*program), 0);
}

}  // namespace
}  // namespace brevanto::e2e
