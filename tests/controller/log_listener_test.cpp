#include "controller/log_listener.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core_fixture.hpp"
#include "fake_runtime.hpp"
#include "support/log_capture.hpp"

namespace brevanto::controller {
namespace {

// Dumps through the JSON library, so a payload with quotes or backslashes would still arrive as a
// valid frame.
std::string frame(const std::string& type, const std::string& payload) {
  return nlohmann::json{{"type", type}, {"payload", payload}}.dump();
}

TEST(CoreLogListener, DialFailuresNameTheNodeAndTheHost) {
  const std::string tcp =
      "[TCP] dial node-0123456789abcdef (match RuleSet/geo) 127.0.0.1:50000 --> site.example:443 error: dial tcp "
      "192.0.2.10:443: i/o timeout";
  using Want = std::optional<LogDialError>;
  // The level matches in any case, but the "[TCP]" tag does not: "[tcp]" gives nothing. With two
  // arrows the last one counts, so "a --> b.example:80" names b.example. A numeric port is cut
  // off, while ":web" stays in the host. Brackets around an IPv6 host are dropped, and a bare
  // 2001:db8::1 is kept whole rather than losing its last group as a port. Without an arrow or
  // "error:" there is no result.
  const std::vector<std::pair<std::string, Want>> cases = {
      {frame("warning", tcp), LogDialError{"node-0123456789abcdef", "site.example"}},
      {frame("WARNING", tcp), LogDialError{"node-0123456789abcdef", "site.example"}},
      {frame("Error", tcp), LogDialError{"node-0123456789abcdef", "site.example"}},
      {frame("info", tcp), std::nullopt},
      {frame("error", "[tcp] dial node-a 1 --> a.example:1 error: x"), std::nullopt},
      {frame("error", "[UDP] dial proxy 127.0.0.1:5353 --> 192.0.2.53:53 error: timeout"),
       LogDialError{"proxy", "192.0.2.53"}},
      {frame("error", "[TCP] dial node-a 1 --> [2001:db8::1]:443 error: x"), LogDialError{"node-a", "2001:db8::1"}},
      {frame("error", "[TCP] dial node-a 1 --> 2001:db8::1 error: x"), LogDialError{"node-a", "2001:db8::1"}},
      {frame("error", "[TCP] dial node-a 1 --> site.example:web error: x"), LogDialError{"node-a", "site.example:web"}},
      {frame("error", "[TCP] dial node-x 127.0.0.1:1 --> a --> b.example:80 error: refused"),
       LogDialError{"node-x", "b.example"}},
      {frame("error", "[TCP] dial node-x 127.0.0.1:1 --> b.example:80 refused"), std::nullopt},
      {frame("error", "[TCP] dial node-x 127.0.0.1:1 error: refused"), std::nullopt},
      {R"({"type":"error"})", std::nullopt},
      {"not json", std::nullopt},
  };
  // The frame text is printed on a mismatch, since the cases have no names.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_log_error_line(text), want) << text;
}

// Needs no lock, unlike the fake runtime, because the test calls note_node_log_error on its own
// thread. Apart from the current node and the recording, the answers are fixed and describe a
// runtime with no core.
class RecordingRuntime : public ControllerRuntime {
 public:
  std::optional<std::string> current;
  std::vector<std::pair<std::string, std::string>> recorded;
  bool state_ready() override { return true; }
  bool core_transition() override { return false; }
  bool ui_visible() override { return false; }
  std::optional<std::chrono::steady_clock::time_point> last_conn_query() override { return {}; }
  std::uint64_t connection_count() override { return 0; }
  std::optional<ClashApiClient> try_clash_api_client() override { return {}; }
  std::optional<XrayMetricsEndpoint> try_xray_metrics_endpoint() override { return {}; }
  bool is_core_running() override { return false; }
  bool ingest_connections_snapshot(const ClashApiClient&, ConnectionsSnapshot) override { return false; }
  bool ingest_xray_traffic(const XrayMetricsEndpoint&, std::uint64_t, std::uint64_t) override { return false; }
  MainController main_controller() override { return {}; }
  std::optional<std::string> current_node_tag() override { return current; }
  void record_node_log_error(const std::string& tag, const std::string& host) override {
    recorded.emplace_back(tag, host);
  }
};

TEST(CoreLogListener, OnlyNodesAndTheCurrentNodeAreRecorded) {
  RecordingRuntime rt;
  note_node_log_error(rt, {"proxy", "a"});  // no current node: nothing
  note_node_log_error(rt, {"DIRECT", "b"});
  note_node_log_error(rt, {"node-1", "c"});
  // "proxy" stands for whichever node is current: the same kind of error that was dropped as "a"
  // is now booked under this tag as "d". An error that names a node itself, such as node-1, was
  // recorded without a current node.
  rt.current = "node-abcdefghijklmnop";
  note_node_log_error(rt, {"proxy", "d"});
  EXPECT_EQ(rt.recorded, (std::vector<std::pair<std::string, std::string>>{{"node-1", "c"},
                                                                            {"node-abcdefghijklmnop", "d"}}));
}

TEST(CoreLogListener, FollowsOnlyMihomosLogStream) {
  using namespace std::chrono_literals;
  testing::StandInController core("", "mihomo");
  ASSERT_TRUE(core.started);
  testing::FakeControllerRuntime rt;
  rt.set_client(core.client);
  rt.set_kind(CoreKind::Singbox);
  // The short nap keeps the idle turns below from slowing the test.
  CoreLogListener listener(rt, {.idle_nap = 20ms});
  // These turns run on the test's thread and are finished before start(), so they cannot overlap
  // with the listener's own.
  for (int i = 0; i < 3; ++i) listener.run_turn();
  EXPECT_EQ(listener.stream_opens(), 0u);  // sing-box's log is not followed

  rt.set_kind(CoreKind::Mihomo);
  ASSERT_TRUE(listener.start());
  // Opening happens in the background, so the count is polled for up to 5 s instead of read at
  // once.
  ASSERT_TRUE(testing::wait_until([&] { return listener.stream_opens() == 1; }, 5s));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(listener.stream_opens(), 1u);  // one stream held open, no reconnect loop
  // A stopped core ends the stream within a read timeout, without a log line.
  testing::clear_app_log();
  // The shared flag tells the open stream that its core is gone, and clearing the client leaves
  // the listener nothing to reconnect to. With the client still set, it could try again and log a
  // failure.
  core.client.alive->store(false);
  rt.set_client(std::nullopt);
  std::this_thread::sleep_for(700ms);
  listener.stop();
  EXPECT_TRUE(testing::app_log_messages("log_listener").empty());

  // Nothing listening: one debug line naming the target, then a pause.
  const auto port = testing::free_port();
  // The kind is still Mihomo from above, so this listener does try to connect. The log was cleared
  // before the previous stop and checked to be empty, so the line expected below can come from
  // this turn alone. It names host and port but not the secret.
  rt.set_client(clash_api_client_new("127.0.0.1", port, "secret"));
  CoreLogListener refused(rt, {.failure_pause = 10ms});
  refused.run_turn();
  EXPECT_EQ(testing::app_log_messages("log_listener"),
            std::vector<std::string>{"log WS: tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused"});
}

}  // namespace
}  // namespace brevanto::controller
