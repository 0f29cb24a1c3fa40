#include "commands/latency.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/state.hpp"
#include "domain/node_id.hpp"
#include "storage/store_load.hpp"
#include "support/json_read.hpp"
#include "support/sample_store.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::commands {
namespace {

using testing::parse_value;

class ParsedChannel final : public ResultChannel {
 public:
  void send(std::string message) override { messages.push_back(parse_value(message)); }
  void close() override {}
  std::vector<json::Value> messages;
};

// A port on 127.0.0.1 that accepts connections while the test runs.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t size = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Subscription a (enabled): "up" reachable, "down" refused, "quic" QUIC-only,
// "kept" reachable with a stored controller measurement; b (disabled): "off".
StoreData fixture(std::uint16_t open_port, std::uint16_t closed_port) {
  StoreData store{.schema_version = k_store_schema_version};
  store.subscriptions = {testing::url_subscription("a"), testing::url_subscription("b", false)};
  store.nodes = {testing::stored_node("a", "up", "127.0.0.1", open_port),
                 testing::stored_node("a", "down", "127.0.0.1", closed_port),
                 testing::stored_node("a", "quic", "127.0.0.1", open_port),
                 testing::stored_node("a", "kept", "127.0.0.1", open_port),
                 testing::stored_node("b", "off", "127.0.0.1", open_port)};
  store.nodes[2].node.protocol = Protocol::Hysteria2;
  store.nodes[2].node.config = proto::Hysteria2{.password = "pw"};
  store.nodes[2].node.id = prefixed_node_id(store.nodes[2].node, "a");
  store.nodes[1].node.latency_ms = 99;
  store.nodes[3].node.latency_ms = 7;
  store.nodes[3].node.latency_at = 1000;
  store.nodes[3].latency_method = "clash_api";
  return store;
}

class LatencyCommands : public ::testing::Test {
 protected:
  std::string id(std::size_t i) { return state.store.read()->nodes[i].node.id; }
  StoredNode stored(std::size_t i) { return state.store.read()->nodes[i]; }

  testing::TempDir dir;
  Listener open;
  std::uint16_t closed_port = [] {
    Listener gone;
    return gone.port();
  }();
  AppState state{dir.path(), std::nullopt, fixture(open.port(), closed_port)};
  ParsedChannel channel;
};

TEST_F(LatencyCommands, PingMeasuresEnabledNodesDirectlyAndStoresTheResults) {
  auto answer = ping_nodes_latency(state, parse_value(R"({"ids":null,"timeoutMs":2000})"), channel);
  ASSERT_TRUE(answer) << answer.error();
  const auto value = parse_value(*answer);
  ASSERT_EQ(value["results"].size(), 4u) << "the disabled subscription's node is not tested";
  EXPECT_EQ(value["tested"], 4);
  EXPECT_EQ(value["ok"], 2);
  EXPECT_EQ(value["failed"], 2);
  EXPECT_EQ(value["method"], "mixed");
  const auto& rows = value["results"];
  EXPECT_EQ(rows[0]["id"], id(0));
  EXPECT_TRUE(rows[0]["latency_ms"].is_number());
  EXPECT_EQ(rows[0]["method"], "tcp");
  EXPECT_TRUE(rows[1]["latency_ms"].is_null());
  EXPECT_EQ(rows[2]["method"], "unsupported");
  EXPECT_EQ(rows[2]["error"],
            "QUIC-only protocol: no TCP port to ping — use the real-latency test with the core running");
  ASSERT_EQ(channel.messages.size(), 4u);
  for (const auto& message : channel.messages) {
    if (message["method"] == "unsupported") {
      EXPECT_EQ(message["error"], "core not running: start the proxy to test this protocol");
    }
  }

  EXPECT_TRUE(stored(0).node.latency_ms);
  EXPECT_EQ(stored(0).latency_method, "tcp");
  EXPECT_EQ(stored(1).node.latency_ms, std::nullopt) << "a failed measurement clears the stored one";
  EXPECT_TRUE(stored(1).node.latency_at);
  EXPECT_EQ(stored(2).node.latency_at, std::nullopt) << "unsupported rows are not stored";
  EXPECT_EQ(stored(3).node.latency_ms, 7u) << "a ping never replaces a controller measurement";
  EXPECT_EQ(stored(3).latency_method, "clash_api");
  auto reloaded = storage::load_store(state.store_path);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->nodes[0].node.latency_ms, stored(0).node.latency_ms);
}

TEST_F(LatencyCommands, IdsPickNodesInRequestOrder) {
  const auto ids = fmt::format(R"({{"ids":["{0}","missing","{1}","{0}"]}})", id(3), id(4));
  auto answer = test_nodes_latency(state, parse_value(ids), channel);
  ASSERT_TRUE(answer) << answer.error();
  const auto value = parse_value(*answer);
  ASSERT_EQ(value["tested"], 2) << "unknown and disabled ids are skipped; a repeated id counts twice";
  EXPECT_EQ(value["results"][0]["id"], id(3));
  EXPECT_EQ(value["results"][1]["id"], id(3));
  EXPECT_EQ(channel.messages.size(), 2u);

  auto empty = test_nodes_latency(state, parse_value(R"({"ids":[]})"), channel);
  EXPECT_EQ(empty, CommandResult(R"({"results":[],"tested":0,"ok":0,"failed":0,"method":"none"})"));
}

TEST_F(LatencyCommands, WithoutACoreTheRealTestMeasuresDirectly) {
  auto answer = test_nodes_latency(state, parse_value(R"({"ids":null})"), channel);
  ASSERT_TRUE(answer) << answer.error();
  const auto value = parse_value(*answer);
  EXPECT_EQ(value["results"][0]["method"], "tcp");
  EXPECT_EQ(value["results"][2]["error"], "core not running: start the proxy to test this protocol");
}

TEST_F(LatencyCommands, ArgumentsAreCheckedBeforeAnythingRuns) {
  for (const char* bad : {R"({"timeoutMs":-1})", R"({"timeoutMs":1.5})", R"({"timeoutMs":"5"})", R"({"ids":[1]})",
                          R"({"ids":"x"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ping_nodes_latency(state, parse_value(bad), channel));
  }
  EXPECT_TRUE(channel.messages.empty());
  EXPECT_EQ(stored(1).node.latency_ms, 99u);
}

TEST_F(LatencyCommands, CustomNodesAnswerEmptyWithoutACustomConfiguration) {
  auto answer = test_custom_nodes_latency(state, parse_value("{}"), channel);
  EXPECT_EQ(answer, CommandResult(R"({"results":[],"tested":0,"ok":0,"failed":0,"method":"none"})"));
}

}  // namespace
}  // namespace brevanto::commands
