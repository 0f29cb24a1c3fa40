// Requests go the way the user chose: a shell's NO_PROXY that names the
// server never sends a proxied request past the proxy, and a probe through
// the core counts only what the core reached.
#include <nlohmann/json.hpp>

#include "program_fixture.hpp"
#include "support/bridge_client.hpp"
#include "support/core_run.hpp"
#include "support/http_test_server.hpp"
#include "support/stand_in_core.hpp"

namespace brevanto::e2e {
namespace {

using Json = nlohmann::json;

// A common shell setting that names every loopback server of these tests.
const std::vector<std::pair<std::string, std::optional<std::string>>> k_no_proxy_env = {
    {"NO_PROXY", "127.0.0.1,localhost"}, {"no_proxy", "127.0.0.1,localhost"}};

TEST_F(ProgramTest, AFetchViaProxyGoesThroughTheProxyThatNoProxyWouldSkip) {
  testing::HttpTestServer server;  // the subscription's own server
  server.respond("/sub", {.body = "trojan://pw@127.0.0.1:8443#went-direct\n"});
  testing::HttpTestServer proxy;  // plays the core's mixed port
  proxy.respond_with([](const testing::HttpTestRequest&) {
    return testing::HttpTestResponse{.body = "trojan://pw@127.0.0.1:8443#came-via-proxy\n"};
  });
  write_home_store({}, {{"mixed_port", proxy.port()}, {"api_port", testing::free_port()}});
  extra_env = k_no_proxy_env;
  auto p = start();
  ASSERT_TRUE(p && attached.port);

  auto added = call("add_subscription_url", Json{{"url", server.url("/sub")}, {"viaProxy", true}}.dump());
  ASSERT_EQ(added.status, 200u) << added.body << logs();
  EXPECT_EQ(server.request_count(), 0u) << "the request went past the proxy";
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, server.url("/sub"));
  EXPECT_EQ(Json::parse(added.body)["node_count"], 1) << added.body;  // the proxy's answer was imported
  EXPECT_EQ(quit(*p), 0);
}

// The probe page is down, so the core answers the probe inbound's request
// with 502 itself: the node was not reached. A probe that went direct
// (NO_PROXY names the page's host) would fail with a connection error
// instead, and a probe that took the 502 for an answer would write a latency.
TEST_F(ProgramTest, AProbeThroughTheCoreFailsOnTheCoresGatewayAnswerWhateverNoProxySays) {
  const auto mixed = testing::free_port();
  const auto api = testing::free_port();
  const auto down = testing::free_port();  // nothing listens there
  const std::string id = "33333333333333333333333333333333";
  write_home_store({{id, "HK 01", testing::free_port()}},
                   {{"mixed_port", mixed}, {"api_port", api}, {"probe_url", "http://127.0.0.1:" + std::to_string(down) + "/generate_204"}});
  testing::make_stand_in_bin(root / "data");
  extra_env = k_no_proxy_env;
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  ASSERT_EQ(call("start_proxy").status, 200u) << logs();

  testing::WsClient ws;
  ASSERT_TRUE(ws.connect(attached.port, {{"Origin", "http://127.0.0.1:" + std::to_string(attached.port)}}));
  auto ready = ws.authenticate(attached.secret);
  ASSERT_TRUE(ready);
  const Json on_result{{"socket", Json::parse(*ready)["socket"]}, {"channel", 1}};
  const auto ids = Json::parse(call("list_node_ids").body);
  ASSERT_EQ(ids.size(), 1u);
  auto test = call("test_nodes_latency", Json{{"ids", ids}, {"timeoutMs", 4000}, {"onResult", on_result}}.dump());
  ASSERT_EQ(test.status, 200u) << test.body << logs();
  const auto tested = Json::parse(test.body);
  ASSERT_EQ(tested["results"].size(), 1u) << test.body;
  const auto& row = tested["results"][0];
  EXPECT_EQ(row["error"], "probe failed: the core could not reach the node (502 Bad Gateway)") << row;
  EXPECT_TRUE(row.value("latency_ms", Json()).is_null()) << row;
  for (const auto& node : Json::parse(call("list_all_nodes").body))
    EXPECT_TRUE(node.value("latency_ms", Json()).is_null()) << node << " a dead node got a latency";
  EXPECT_EQ(quit(*p), 0);
}

}  // namespace
}  // namespace brevanto::e2e

namespace brevanto::e2e {
namespace {

// With the core stopped, a release lookup takes the environment's proxy and
// with it the environment's NO_PROXY: a host it names is reached directly,
// as every other program of the user's reaches it. Without NO_PROXY the same
// lookup goes to the proxy.
TEST_F(ProgramTest, AnEnvironmentProxyKeepsTheEnvironmentsNoProxy) {
  testing::HttpTestServer releases;  // the user's internal mirror, reached directly
  releases.respond("/SagerNet/sing-box/releases/latest",
                   {.status = 302, .headers = {{"Location", releases.url("/SagerNet/sing-box/releases/tag/v1.12.7")}}});
  testing::HttpTestServer proxy;  // a proxy that must not be used for it
  proxy.respond_with([](const testing::HttpTestRequest&) { return testing::HttpTestResponse{.status = 502}; });
  const std::vector<std::pair<std::string, std::optional<std::string>>> base = {
      {"BREVANTO_RELEASE_HOST", releases.url("")},
      {"HTTPS_PROXY", proxy.url("")},
      {"https_proxy", std::nullopt},
      {"HTTP_PROXY", std::nullopt},
      {"http_proxy", std::nullopt},
      {"ALL_PROXY", std::nullopt},
      {"all_proxy", std::nullopt}};

  extra_env = base;
  extra_env.insert(extra_env.end(), {{"NO_PROXY", "localhost,127.0.0.1"}, {"no_proxy", std::nullopt}});
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  auto direct = call("fetch_core_latest", R"({"kind":"singbox"})");
  ASSERT_EQ(direct.status, 200u) << direct.body << logs();
  EXPECT_EQ(Json::parse(direct.body)["version"], "v1.12.7") << direct.body;
  EXPECT_EQ(Json::parse(direct.body)["source"], "lookup") << direct.body;
  EXPECT_EQ(releases.request_count(), 1u);
  EXPECT_EQ(proxy.request_count(), 0u) << "NO_PROXY named the host, yet the proxy was used";
  EXPECT_EQ(quit(*p), 0);

  extra_env = base;
  extra_env.insert(extra_env.end(), {{"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}});
  p = start();
  ASSERT_TRUE(p && attached.port);
  auto proxied = call("fetch_core_latest", R"({"kind":"singbox"})");
  ASSERT_EQ(proxied.status, 200u) << proxied.body;
  EXPECT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(releases.request_count(), 1u);
  // The proxy's 502 is no redirect: the pinned release, and the page is told so.
  EXPECT_EQ(Json::parse(proxied.body)["source"], "pinned") << proxied.body;
  EXPECT_EQ(quit(*p), 0);
}

}  // namespace
}  // namespace brevanto::e2e
