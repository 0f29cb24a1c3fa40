#include <signal.h>

#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/port_owners.hpp"
#include "platform/system_proxy.hpp"
#include "program_fixture.hpp"
#include "support/bridge_client.hpp"
#include "support/core_run.hpp"
#include "support/http_test_server.hpp"
#include "support/raw_tcp.hpp"
#include "support/stand_in_core.hpp"
#include "support/bridge_client.hpp"
#include "support/wait.hpp"

namespace brevanto::e2e {
namespace {

// Whether the desktop proxy the program was given is on and names `port`.
bool desktop_proxy_points_at(const std::filesystem::path& file, std::uint16_t port) {
  auto proxy = platform::make_file_system_proxy(file);
  // A setting that cannot be read counts as not pointing at the port, so a false result does not
  // by itself prove that the proxy was switched off.
  auto setting = proxy->read();
  return setting && setting->enabled && setting->http.host == "127.0.0.1" && setting->http.port == port;
}

TEST_F(ProgramTest, StartsTheCoreServesThroughItAndStopsWithTheDesktopProxyGivenBack) {
  const auto mixed = testing::free_port();
  const auto api = testing::free_port();
  write_home_store({{"11111111111111111111111111111111", "HK 01", 1443, "hk-secret"},
                    {"22222222222222222222222222222222", "JP 01", 1444, "jp-secret"}},
                   {{"mixed_port", mixed}, {"api_port", api}, {"api_secret_enabled", true}});
  const auto bin = testing::make_stand_in_bin(root / "data");
  const auto desktop = root / "desktop-proxy.json";
  // Directs the program to a proxy setting kept in a file, which the test can read back and which
  // leaves the real desktop's setting alone.
  extra_env = {{"BREVANTO_SYSTEM_PROXY_FILE", desktop.string()}};
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  testing::WsClient events;
  // Connected before start_proxy, so that the status events of the start are not missed.
  ASSERT_TRUE(events.connect(attached.port));
  ASSERT_TRUE(events.authenticate(attached.secret).has_value());
  // The next core-status-changed payload, skipping other events.
  auto core_status = [&]() -> nlohmann::json {
    // Each read waits up to 20 s. When none arrives the lambda returns null, which is not an
    // object, and that ends the polling loops below instead of letting them spin.
    while (auto message = events.read(std::chrono::seconds(20))) {
      auto j = nlohmann::json::parse(*message);
      if (j["event"] == "core-status-changed") return j["payload"];
    }
    return nullptr;
  };

  auto started = call("start_proxy", R"({"enableSystemProxy": true})");
  ASSERT_EQ(started.status, 200u) << started.body << logs();
  EXPECT_TRUE(nlohmann::json::parse(started.body)["running"].get<bool>());
  EXPECT_TRUE(desktop_proxy_points_at(desktop, mixed));

  testing::HttpTestServer server;
  server.respond("/through", {.body = "ok"});
  auto conn = testing::RawConnection::open(mixed);
  ASSERT_TRUE(conn);
  // The request line carries the full URL, the form a client uses towards an HTTP proxy. The
  // single request counted by the server shows that the core passed it on.
  conn->send("GET " + server.url("/through") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
             "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(conn->read_status(), 200u);
  EXPECT_EQ(server.request_count(), 1u);

  // The DNS diagnosis asks the running core's controller for live answers.
  auto diagnosis = call("diagnose_dns", R"({"domains": ["localhost"]})");
  ASSERT_EQ(diagnosis.status, 200u) << diagnosis.body;
  const auto report = nlohmann::json::parse(diagnosis.body);
  EXPECT_TRUE(report["running"].get<bool>()) << diagnosis.body;
  const auto& query = report["results"][0]["query"];
  ASSERT_TRUE(query.is_object()) << diagnosis.body;
  EXPECT_TRUE(query["ok"].get<bool>()) << diagnosis.body;
  EXPECT_EQ(query["answers"][0]["data"], "127.0.0.1") << diagnosis.body;

  // A node chosen while the core runs is switched in its selector at once.
  std::string jp;
  for (const auto& row : nlohmann::json::parse(call("list_all_nodes").body)) {
    if (row["name"] == "JP 01") jp = row["id"].get<std::string>();
  }
  ASSERT_FALSE(jp.empty());
  auto chosen = call("set_current_node_live", nlohmann::json{{"nodeId", jp}}.dump());
  ASSERT_EQ(chosen.status, 200u) << chosen.body;
  EXPECT_TRUE(nlohmann::json::parse(chosen.body)["running"].get<bool>());
  const auto settings = nlohmann::json::parse(call("get_settings").body);
  EXPECT_EQ(settings["current_node_id"], jp);
  const auto secret = settings.value("clash_api_secret", std::string());
  // Asks the core's controller directly, with the secret from the settings, so the switch is
  // confirmed by the core and not just by the program's own record.
  auto selector = testing::http_request(api, "GET", "/proxies/proxy", {}, {{"Authorization", "Bearer " + secret}});
  ASSERT_EQ(selector.status, 200u) << selector.body;
  // The outbound's tag is "node-" plus the first 16 characters of the id: an id of 32 twos gives
  // "node-" and sixteen twos.
  EXPECT_EQ(nlohmann::json::parse(selector.body)["now"], "node-" + jp.substr(0, 16));

  // The watchdog announces the running core, and brings it back when it dies.
  // On a busy machine its first look can fall inside the start and announce
  // "starting" first.
  nlohmann::json up;
  while ((up = core_status()).is_object() && up["core_state"] == "starting") {
  }
  EXPECT_EQ(up, nlohmann::json::parse(
                    R"({"running":true,"core_state":"running","sidecar_running":false,"sidecar_kinds":[]})"));
  // The process listening on the mixed port is the core. Exactly one owner is required before its
  // pid is used for the kill.
  const auto owners = platform::port_owners(mixed);
  ASSERT_EQ(owners.size(), 1u);
  ::kill(owners[0].pid, SIGKILL);
  // The next status after the kill must be the error. The loop that follows then skips the states
  // in between until the core is running again.
  const auto died = core_status();
  EXPECT_EQ(died["core_state"], "error") << died;
  nlohmann::json back;
  while ((back = core_status()).is_object() && back["core_state"] != "running") {
  }
  EXPECT_EQ(back["running"], true) << back << logs();
  EXPECT_TRUE(testing::wait_until([&] { return platform::loopback_port_accepting(mixed); }));
  // The crash and restart must leave the desktop proxy on and naming the same port, as the user
  // did not ask for a stop.
  EXPECT_TRUE(desktop_proxy_points_at(desktop, mixed)) << logs();

  auto stopped = call("stop_proxy");
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_FALSE(nlohmann::json::parse(stopped.body)["running"].get<bool>());
  EXPECT_FALSE(desktop_proxy_points_at(desktop, mixed));
  // Once stop_proxy has answered, both ports must already be free; there is no waiting here.
  EXPECT_TRUE(platform::port_owners(mixed).empty());
  EXPECT_TRUE(platform::port_owners(api).empty());

  // Started again, the core goes with the program when it quits.
  ASSERT_EQ(call("start_proxy").status, 200u);
  EXPECT_EQ(quit(*p), 0);
  EXPECT_TRUE(platform::port_owners(mixed).empty());
  EXPECT_FALSE(platform::loopback_port_accepting(mixed));
}

// A core killed right after the user's start or node choice comes back:
// its exit counts when it happens, not at the watchdog's next look.
TEST_F(ProgramTest, ACoreKilledJustAfterAStartOrANodeChoiceComesBack) {
  const auto mixed = testing::free_port();
  write_home_store({{"11111111111111111111111111111111", "HK 01", 1443}, {"22222222222222222222222222222222", "JP 01", 1444}},
                   {{"mixed_port", mixed}, {"api_port", testing::free_port()}, {"api_secret_enabled", true}});
  testing::make_stand_in_bin(root / "data");
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  std::vector<std::string> ids;
  for (const auto& row : nlohmann::json::parse(call("list_all_nodes").body)) ids.push_back(row["id"].get<std::string>());
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_EQ(call("start_proxy").status, 200u) << logs();

  // Each step returns the reply of its last command, and the loop below checks that reply and then
  // kills the core the step left running. The start is preceded by a stop so that it launches a
  // new core.
  const std::pair<const char*, std::function<testing::HttpReply()>> steps[] = {
      {"a start", [&] {
         EXPECT_EQ(call("stop_proxy").status, 200u);
         return call("start_proxy");
       }},
      {"a node choice", [&] { return call("set_current_node", nlohmann::json{{"nodeId", ids[1]}}.dump()); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    const auto answer = step();
    ASSERT_EQ(answer.status, 200u) << answer.body;
    // Looked up after the step, because the step may have replaced the process; an older pid could
    // name a core that is already gone.
    const auto owners = platform::port_owners(mixed);
    ASSERT_EQ(owners.size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(owners[0].pid, SIGKILL), 0);
    // One owner with a different pid rules out the killed core still being listed, and running ==
    // true requires the program to know about the new one. The three must hold together within 10
    // s.
    EXPECT_TRUE(testing::wait_until(
        [&] {
          const auto now = platform::port_owners(mixed);
          return now.size() == 1 && now[0].pid != owners[0].pid &&
                 nlohmann::json::parse(call("get_proxy_status").body)["running"] == true;
        },
        std::chrono::seconds(10)))
        << logs();
  }
  EXPECT_EQ(quit(*p), 0);
}

}  // namespace
}  // namespace brevanto::e2e
