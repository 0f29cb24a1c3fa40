// The traffic pages' commands against the running program: a connection sent
// through the stand-in core's mixed port shows live, then in the request
// history once it closed, and the core's own output reaches the log commands.
#include <fstream>

#include <nlohmann/json.hpp>

#include "program_fixture.hpp"
#include "support/core_run.hpp"
#include "support/http_test_server.hpp"
#include "support/raw_tcp.hpp"
#include "support/stand_in_core.hpp"
#include "support/wait.hpp"

namespace brevanto::e2e {
namespace {

using Json = nlohmann::json;

// The first record whose destination is `destination`, or null.
Json find_destination(const Json& records, const std::string& destination) {
  for (const auto& r : records)
    if (r.value("destination", "") == destination) return r;
  return nullptr;
}

class TrafficProgramTest : public ProgramTest {
 protected:
  void SetUp() override {
    mixed = testing::free_port();
    api = testing::free_port();
    write_home_store({{"11111111111111111111111111111111", "HK 01", 1443, "hk-secret"}},
                     {{"mixed_port", mixed}, {"api_port", api}});
    testing::make_stand_in_bin(root / "data");
    extra_env = {{"BREVANTO_SYSTEM_PROXY_FILE", (root / "desktop-proxy.json").string()}};
  }

  Json call_json(std::string_view name, std::string args = "{}") {
    auto reply = call(name, std::move(args));
    EXPECT_EQ(reply.status, 200u) << name << ": " << reply.body;
    return reply.status == 200u ? Json::parse(reply.body) : Json();
  }

  std::uint16_t mixed = 0;
  std::uint16_t api = 0;
};

TEST_F(TrafficProgramTest, AConnectionThroughTheMixedPortShowsLiveThenInTheHistory) {
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  ASSERT_EQ(call("start_proxy").status, 200u) << logs();

  testing::HttpTestServer server;
  server.respond("/tunnelled", {.body = "ok"});
  const std::string destination = "127.0.0.1:" + std::to_string(server.port());
  auto tunnel = testing::RawConnection::open(mixed);
  ASSERT_TRUE(tunnel);
  tunnel->send("CONNECT " + destination + " HTTP/1.1\r\nHost: " + destination + "\r\n\r\n");
  ASSERT_EQ(tunnel->read_status(), 200u);

  // Open: a live row, named after the node the core used.
  Json live;
  EXPECT_TRUE(testing::wait_until([&] {
    live = find_destination(call_json("list_connections"), destination);
    return !live.is_null();
  })) << logs();
  if (!live.is_null()) {
    EXPECT_FALSE(live["closed"].get<bool>());
    EXPECT_EQ(live["network"], "tcp");
    EXPECT_FALSE(live["chains"].empty()) << live;
  }
  const auto changes = call_json("list_connection_changes");
  EXPECT_TRUE(changes["full"].get<bool>()) << changes;
  EXPECT_FALSE(find_destination(changes["rows"], destination).is_null()) << changes;

  // Closed without moving a byte: in the history and among the failures.
  tunnel.reset();
  Json closed;
  EXPECT_TRUE(testing::wait_until([&] {
    closed = find_destination(call_json("list_requests")["entries"], destination);
    return !closed.is_null() && closed["closed"].get<bool>();
  })) << logs();
  EXPECT_TRUE(find_destination(call_json("list_connections"), destination).is_null());
  EXPECT_FALSE(find_destination(call_json("list_request_failures")["entries"], destination).is_null());

  // A search that matches nothing, and a cleared history.
  EXPECT_TRUE(call_json("list_requests", R"({"query": "no-such-host.invalid"})")["entries"].empty());
  ASSERT_EQ(call("clear_request_history").status, 200u);
  EXPECT_TRUE(find_destination(call_json("list_requests")["entries"], destination).is_null());

  // The core's own output and the program's lines reach the log commands.
  const auto tail = call_json("get_core_log_tail");
  std::string core_lines;
  for (const auto& line : tail["lines"]) core_lines += line.get<std::string>() + "\n";
  EXPECT_NE(core_lines.find("stand-in core: argv:"), std::string::npos) << tail;
  const auto app_logs = call_json("list_app_logs");
  EXPECT_NE(app_logs.dump().find("Brevanto started"), std::string::npos) << app_logs;

  ASSERT_EQ(call("stop_proxy").status, 200u);
  EXPECT_TRUE(call_json("list_connections").empty());
  EXPECT_EQ(quit(*p), 0);
}

}  // namespace
}  // namespace brevanto::e2e
