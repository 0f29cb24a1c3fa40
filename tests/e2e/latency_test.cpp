#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/port_owners.hpp"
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
  // `count` nodes whose servers accept nothing: only the core reaches the
  // probe page, so a probe that went past the core fails; and the probe
  // page `site` always answers, in 40 ms.
  void write_unreachable_nodes(int count, testing::HttpTestServer& site) {
    site.respond("/generate_204", {.status = 204, .delay = std::chrono::milliseconds(40)});
    const auto closed = testing::free_port();
    std::vector<HomeNode> nodes;
    for (int i = 1; i <= count; ++i) {
      const auto n = std::to_string(i);
      nodes.push_back({std::string(32 - n.size(), '0') + n, "N" + n, closed});
    }
    mixed = testing::free_port();
    write_home_store(nodes, {{"mixed_port", mixed}, {"api_port", testing::free_port()},
                             {"probe_url", site.url("/generate_204")}});
  }
  testing::HttpReply test_all(int channel) {
    return call("test_nodes_latency",
                Json{{"ids", nullptr}, {"timeoutMs", 4000}, {"onResult", {{"socket", socket}, {"channel", channel}}}}
                    .dump());
  }
  // The core's process, found as the owner of the mixed port.
  pid_t core_pid() {
    const auto owners = platform::port_owners(mixed);
    return owners.size() == 1 ? static_cast<pid_t>(owners[0].pid) : 0;
  }
  // Every stored node is measured and fine, or was never measured: none
  // carries a failure.
  void expect_no_stored_failure() {
    const auto listed = Json::parse(call("list_all_nodes").body);
    for (const auto& node : listed) {
      EXPECT_TRUE(!node.contains("latency_at") || (node.contains("latency_ms") && node["latency_ms"].is_number()))
          << node.dump();
    }
  }
  // Every streamed row is a measurement, not a failure.
  void expect_no_streamed_failure(int channel) {
    for (const auto& row : listen(ws, channel).messages) EXPECT_TRUE(row["latency_ms"].is_number()) << row.dump();
  }
  // The batch on `channel` measured all `count` nodes through the core, and
  // nothing failed: not in its answer, its stream or the store.
  void expect_all_measured_through_the_core(const testing::HttpReply& test, int channel, int count) {
    ASSERT_EQ(test.status, 200u) << test.body << logs();
    const auto tested = Json::parse(test.body);
    EXPECT_EQ(tested["method"], "clash_api") << test.body;
    EXPECT_EQ(tested["ok"], count) << test.body;
    expect_no_streamed_failure(channel);
    expect_no_stored_failure();
  }
  std::uint16_t mixed = 0;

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

// A node whose answers come late is stored with the time it took, also when
// the second request of its probe finds too little of the budget left.
TEST_F(LatencyProgram, ASlowNodeIsStoredWithTheTimeItTook) {
  testing::HttpTestServer site;
  write_home_store({{"11111111111111111111111111111111", "Slow 1", site.port()},
                    {"22222222222222222222222222222222", "Slow 2", site.port()}},
                   {{"mixed_port", testing::free_port()},
                    {"api_port", testing::free_port()},
                    {"probe_url", site.url("/generate_204")}});
  ASSERT_NO_FATAL_FAILURE(start_with_socket());
  ASSERT_EQ(call("start_proxy").status, 200u) << logs();
  struct Case {
    int delay_ms;
    int timeout_ms;
  };
  int channel = 0;
  // The page's budget; other delays and budgets are the probe's own tests.
  for (const auto c : {Case{2000, 3000}}) {
    SCOPED_TRACE("delay " + std::to_string(c.delay_ms) + " ms, timeout " + std::to_string(c.timeout_ms) + " ms");
    site.respond("/generate_204", {.status = 204, .delay = std::chrono::milliseconds(c.delay_ms)});
    ++channel;
    const auto test = call("test_nodes_latency", Json{{"ids", nullptr},
                                                      {"timeoutMs", c.timeout_ms},
                                                      {"onResult", {{"socket", socket}, {"channel", channel}}}}
                                                     .dump());
    ASSERT_EQ(test.status, 200u) << test.body << logs();
    listen(ws, channel);
    for (const auto& node : Json::parse(call("list_all_nodes").body)) {
      ASSERT_TRUE(node.value("latency_ms", Json()).is_number()) << node.dump();
      const auto stored = node["latency_ms"].get<int>();
      EXPECT_EQ(node.value("latency_method", ""), "clash_api");
      EXPECT_GE(stored, c.delay_ms - 5) << node.dump();
      // Wide for a loaded machine, yet short of the whole budget.
      EXPECT_LE(stored, c.delay_ms + std::min(500, (c.timeout_ms - c.delay_ms) * 3 / 4)) << node.dump();
    }
  }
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

// The core is killed in the middle of a batch through it: the probes it
// took down with it measured its end, not their nodes. The batch measures
// them again through the core brought back, or leaves them unmeasured; no
// node is answered, streamed or stored as failed.
TEST_F(LatencyProgram, ABatchWhoseCoreIsKilledStoresNoFailure) {
  testing::HttpTestServer site;
  write_unreachable_nodes(150, site);
  ASSERT_NO_FATAL_FAILURE(start_with_socket());
  ASSERT_EQ(call("start_proxy").status, 200u) << logs();
  const pid_t core = core_pid();
  ASSERT_NE(core, 0);
  // Once the batch has measured a few nodes: of two requests a probe, most are still to come.
  bool killed = false;
  std::thread kill([&] {
    if (testing::wait_until([&] { return site.request_count() >= 40; })) killed = ::kill(core, SIGKILL) == 0;
  });
  const auto test = test_all(1);
  kill.join();
  ASSERT_TRUE(killed);
  ASSERT_EQ(test.status, 200u) << test.body << logs();
  const auto tested = Json::parse(test.body);
  EXPECT_EQ(tested["failed"], 0) << test.body;
  EXPECT_GT(tested["ok"], 0) << test.body;
  expect_no_streamed_failure(1);
  expect_no_stored_failure();
  EXPECT_EQ(quit(*program), 0);
}

// A batch that starts while a restart has the core down (here a core slow
// to stop) waits for the core the restart brings up and measures through
// it: it never measures past a core that isn't there.
TEST_F(LatencyProgram, ABatchStartedWhileARestartHasTheCoreDownWaitsForTheCore) {
  testing::HttpTestServer site;
  write_unreachable_nodes(60, site);
  testing::set_stand_in_faults(root / "data" / "bin", tmp.write("control.json", R"({"ignore_sigterm": true})"));
  ASSERT_NO_FATAL_FAILURE(start_with_socket());
  ASSERT_EQ(call("start_proxy").status, 200u) << logs();
  unsigned restarted = 0;
  std::thread restart([&] { restarted = call("restart_proxy").status; });
  // The stop waits for a core that will not leave on its own.
  ASSERT_TRUE(testing::wait_until([&] {
    return Json::parse(call("get_proxy_status").body).value("core_state", "") != "running";
  }));
  const auto test = test_all(1);
  restart.join();
  ASSERT_EQ(restarted, 200u) << logs();
  expect_all_measured_through_the_core(test, 1, 60);
  EXPECT_EQ(quit(*program), 0);
}

// The core dies and the user starts it again before anything else does: the
// new run gets a controller client of its own, and a batch measures
// through the new run's probe inbound.
TEST_F(LatencyProgram, AfterACrashTheUsersStartMeasuresThroughTheNewCore) {
  testing::HttpTestServer site;
  write_unreachable_nodes(30, site);
  ASSERT_NO_FATAL_FAILURE(start_with_socket());
  ASSERT_EQ(call("start_proxy").status, 200u) << logs();
  const pid_t core = core_pid();
  ASSERT_NE(core, 0);
  ASSERT_EQ(::kill(core, SIGKILL), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !Json::parse(call("get_proxy_status").body)["running"].get<bool>(); }));
  ASSERT_EQ(call("start_proxy").status, 200u) << logs();
  expect_all_measured_through_the_core(test_all(1), 1, 30);
  EXPECT_EQ(quit(*program), 0);
}

// A subscription update brings back the nodes whose ids did not change:
// they keep what was measured of them, and only a new node is untested.
TEST_F(LatencyProgram, ASubscriptionUpdateKeepsTheLatencyOfNodesWhoseIdStayed) {
  testing::HttpTestServer site;  // the subscription, and the nodes' server, which always answers
  const auto link = [&](std::string_view name) {
    return "trojan://pw@127.0.0.1:" + std::to_string(site.port()) + "?sni=" + std::string(name) + ".example#" +
           std::string(name);
  };
  site.respond("/sub", {.body = link("HK") + "\n" + link("JP") + "\n"});
  write_home_store({}, {{"mixed_port", testing::free_port()}, {"api_port", testing::free_port()}});
  ASSERT_NO_FATAL_FAILURE(start_with_socket());
  const auto added = call("add_subscription_url", Json{{"url", site.url("/sub")}}.dump());
  ASSERT_EQ(added.status, 200u) << added.body << logs();
  const std::string id = Json::parse(added.body)["subscription"]["id"];
  ASSERT_EQ(call("activate_subscription", Json{{"id", id}}.dump()).status, 200u);
  const auto pinged =
      call("ping_nodes_latency", Json{{"ids", nullptr}, {"timeoutMs", 3000}, {"onResult", {{"socket", socket}, {"channel", 1}}}}.dump());
  ASSERT_EQ(pinged.status, 200u) << pinged.body;
  ASSERT_EQ(Json::parse(pinged.body)["ok"], 2) << pinged.body;
  listen(ws, 1);
  const auto measured = [&] {
    std::map<std::string, Json> by_name;
    for (const auto& node : Json::parse(call("list_all_nodes").body)) by_name[node["name"]] = node;
    return by_name;
  };
  const auto before = measured();

  site.respond("/sub", {.body = link("HK") + "\n" + link("JP") + "\n" + link("US") + "\n"});
  const auto refreshed = call("refresh_subscription", Json{{"id", id}}.dump());
  ASSERT_EQ(refreshed.status, 200u) << refreshed.body << logs();
  const auto after = measured();
  ASSERT_EQ(after.size(), 3u);
  for (const auto* name : {"HK", "JP"}) {
    SCOPED_TRACE(name);
    const auto& node = after.at(name);
    EXPECT_EQ(node["id"], before.at(name)["id"]);
    EXPECT_TRUE(node.value("latency_ms", Json()).is_number()) << node.dump();
    EXPECT_EQ(node.value("latency_at", Json()), before.at(name).value("latency_at", Json()));
    EXPECT_EQ(node.value("latency_method", Json()), "tcp");
  }
  EXPECT_FALSE(after.at("US").contains("latency_at")) << after.at("US").dump();
  EXPECT_EQ(quit(*program), 0);
}

}  // namespace
}  // namespace brevanto::e2e
