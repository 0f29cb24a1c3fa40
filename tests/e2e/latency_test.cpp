#include <fstream>
#include <thread>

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

// Reads the socket until the channel has ended and the event has come:
// the channel's messages in order, and the event's payload.
struct Heard {
  std::vector<Json> messages;
  std::optional<Json> latency_event;
};
Heard listen(testing::WsClient& ws, int channel) {
  Heard heard;
  bool ended = false;
  while (!ended || !heard.latency_event) {
    auto text = ws.read();
    if (!text) break;
    auto m = Json::parse(*text);
    if (m.contains("channel") && m["channel"] == channel) {
      if (m.contains("end")) ended = true;
      else heard.messages.push_back(m["message"]);
    } else if (m.value("event", "") == "node-latency-changed") {
      heard.latency_event = m["payload"];
    }
  }
  return heard;
}

// The program with the stand-in core, and the page's event socket, whose
// id the latency commands' result channels name.
class LatencyProgram : public ProgramTest {
 protected:
  void start_with_socket() {
    testing::make_stand_in_bin(root / "data");
    program = start();
    ASSERT_TRUE(program && attached.port);
    ASSERT_TRUE(ws.connect(attached.port, {{"Origin", "http://127.0.0.1:" + std::to_string(attached.port)}}));
    auto ready = ws.authenticate(attached.secret);
    ASSERT_TRUE(ready);
    socket = Json::parse(*ready)["socket"].get<std::string>();
  }

  std::unique_ptr<testing::ProgramProcess> program;
  testing::WsClient ws;
  std::string socket;
};

TEST_F(LatencyProgram, MeasuresNodeLatencyThroughTheRunningCoreAndDirectly) {
  const auto mixed = testing::free_port();
  const auto api = testing::free_port();
  testing::HttpTestServer site;  // the probe page, reached through the core
  site.respond("/generate_204", {.status = 204});
  // The store's loader derives the ids again; the test reads them back.
  const std::string a = "11111111111111111111111111111111", b = "22222222222222222222222222222222";
  write_home_store({{a, "HK 01", site.port()}, {b, "JP 02", site.port()}},
                   {{"mixed_port", mixed}, {"api_port", api}, {"probe_url", site.url("/generate_204")}});
  ASSERT_NO_FATAL_FAILURE(start_with_socket());
  const auto on_result = [&](int channel) {
    return Json{{"socket", socket}, {"channel", channel}};
  };

  // No core yet: the ping connects to the nodes' server port itself.
  auto ping = call("ping_nodes_latency", Json{{"ids", nullptr}, {"timeoutMs", 3000}, {"onResult", on_result(1)}}.dump());
  ASSERT_EQ(ping.status, 200u) << ping.body << logs();
  auto pinged = Json::parse(ping.body);
  EXPECT_EQ(pinged["method"], "tcp");
  EXPECT_EQ(pinged["ok"], 2);
  auto heard = listen(ws, 1);
  EXPECT_EQ(heard.messages.size(), 2u);
  ASSERT_TRUE(heard.latency_event);
  EXPECT_EQ(heard.latency_event->size(), 2u);

  const auto ids = Json::parse(call("list_node_ids").body);
  ASSERT_EQ(ids.size(), 2u);
  const std::string second = ids[1];
  ASSERT_EQ(call("start_proxy").status, 200u) << logs();
  const auto before = site.request_count();
  auto test = call("test_nodes_latency", Json{{"ids", Json::array({second})}, {"timeoutMs", 4000}, {"onResult", on_result(2)}}.dump());
  ASSERT_EQ(test.status, 200u) << test.body << logs();
  auto tested = Json::parse(test.body);
  ASSERT_EQ(tested["results"].size(), 1u) << test.body;
  EXPECT_EQ(tested["method"], "clash_api");
  EXPECT_TRUE(tested["results"][0]["latency_ms"].is_number()) << test.body;
  EXPECT_EQ(site.request_count() - before, 2u) << "two HEAD requests through the probe inbound";
  heard = listen(ws, 2);
  ASSERT_EQ(heard.messages.size(), 1u);
  EXPECT_EQ(heard.messages[0]["id"], second);
  ASSERT_TRUE(heard.latency_event);
  EXPECT_EQ((*heard.latency_event)[0]["method"], "clash_api");

  auto nodes = call("list_all_nodes");
  ASSERT_EQ(nodes.status, 200u);
  EXPECT_NE(nodes.body.find(R"("latency_method":"clash_api")"), std::string::npos) << nodes.body;
  EXPECT_EQ(quit(*program), 0);
}

// The program restarts its own core while a batch measures through it (as a
// subscription update or a rule apply does): the probes the restart met are
// measured again once the core is back, and no node is stored failed for it.
TEST_F(LatencyProgram, ABatchAcrossTheCoresRestartStoresNoFailureTheRestartCaused) {
  testing::HttpTestServer site;
  // Slow enough that the batch is still under way when the core restarts.
  site.respond("/generate_204", {.status = 204, .delay = std::chrono::milliseconds(150)});
  std::vector<HomeNode> nodes;
  for (int i = 1; i <= 90; ++i) {
    const auto n = std::to_string(i);
    nodes.push_back({std::string(32 - n.size(), '0') + n, "N" + n, site.port()});
  }
  write_home_store(nodes, {{"mixed_port", testing::free_port()},
                           {"api_port", testing::free_port()},
                           {"probe_url", site.url("/generate_204")}});
  ASSERT_NO_FATAL_FAILURE(start_with_socket());
  ASSERT_EQ(call("start_proxy").status, 200u) << logs();

  unsigned restarted = 0;
  std::size_t requests_at_restart = 0;
  std::thread restart([&] {
    // Once the batch has measured a few nodes.
    if (!testing::wait_until([&] { return site.request_count() >= 40; })) return;
    requests_at_restart = site.request_count();
    restarted = call("restart_proxy").status;
  });
  auto test =
      call("test_nodes_latency",
           Json{{"ids", nullptr}, {"timeoutMs", 4000}, {"onResult", {{"socket", socket}, {"channel", 1}}}}.dump());
  restart.join();
  ASSERT_EQ(restarted, 200u) << logs();
  ASSERT_EQ(test.status, 200u) << test.body << logs();
  // The restart came in the middle: of two requests a probe, most were still to come.
  EXPECT_LT(requests_at_restart, nodes.size());
  const auto tested = Json::parse(test.body);
  EXPECT_EQ(tested["tested"], nodes.size()) << test.body;
  EXPECT_EQ(tested["failed"], 0) << test.body;

  const auto listed = Json::parse(call("list_all_nodes").body);
  ASSERT_EQ(listed.size(), nodes.size());
  for (const auto& node : listed) {
    EXPECT_TRUE(node.contains("latency_at")) << node.dump();
    EXPECT_TRUE(node.contains("latency_ms") && node["latency_ms"].is_number()) << node.dump();
  }
  EXPECT_EQ(quit(*program), 0);
}

}  // namespace
}  // namespace brevanto::e2e
