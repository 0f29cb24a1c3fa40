#include "controller/client.hpp"

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "support/wait.hpp"

namespace brevanto::controller {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::StandInController;

TEST(ControllerClient, TalksToARunningCore) {
  StandInController core;
  ASSERT_TRUE(core.started);
  EXPECT_TRUE(clash_api_version(core.client));

  // A wrong secret is refused with the status, never with the secret.
  auto wrong = core.client;
  wrong.secret = "nope";
  EXPECT_FALSE(clash_api_version(wrong));
  auto refused = clash_api_connections(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("core error: clash_api: ", 0), 0u) << refused.error().message();
  EXPECT_NE(refused.error().message().find("401"), std::string::npos);

  // Selection by names that need encoding in the path.
  ASSERT_TRUE(clash_api_select(core.client, "proxy", "node b/2")) ;
  // Reading the selection back shows that the space and slash in the name survived the request.
  EXPECT_EQ(clash_api_proxy_now(core.client, "proxy", 800ms).value(), "node b/2");
  auto missing = clash_api_select(core.client, "proxy", "ghost");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("clash_api: "), std::string::npos);
  EXPECT_FALSE(clash_api_proxy_now(core.client, "no such group", 800ms));

  // The probe target is the fixture's own web server, so the test needs no outside network.
  auto delay = clash_api_delay(core.client, "node-a", core.web.url("/"), 2000);
  ASSERT_TRUE(delay) << delay.error().message();

  // A request through the mixed port shows as a connection while it is open,
  // and its bytes in the totals afterwards.
  EXPECT_EQ(core.fetch(), "hello");
  auto snapshot = clash_api_connections(core.client);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_GT(snapshot->download_total, 0u);
  EXPECT_TRUE(clash_api_close_connections(core.client));

  auto dns = clash_api_dns_query(core.client, "localhost", "A", 6s);
  ASSERT_TRUE(dns) << dns.error().message();
  ASSERT_TRUE(dns->answer);
  EXPECT_EQ(dns->answer->at(0).data, "127.0.0.1");
}

TEST(ControllerClient, RequestsAreShapedAsTheControllerExpects) {
  HttpTestServer server;
  server.respond("/proxies/node%20a/delay", {.body = R"({"delay":42})"});
  server.respond("/proxies/g%2Fx", {.status = 204});
  // The client has to follow this redirect: the total of 3 comes from the answer at /moved. A null
  // connection list there must be accepted too.
  server.respond("/connections", {.status = 302, .headers = {{"Location", "/moved"}}});
  server.respond("/moved", {.body = R"({"connections":null,"uploadTotal":3})"});
  auto client = clash_api_client_new("127.0.0.1", server.port(), "");
  EXPECT_EQ(clash_api_delay(client, "node a", "a b/c?d=e&f", 5000).value(), 42u);
  EXPECT_TRUE(clash_api_select(client, "g/x", "n"));
  auto snapshot = clash_api_connections(client);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->upload_total, 3u);
  const auto requests = server.requests();
  // At least four requests are due: the delay, the selection, /connections and the redirected
  // /moved. The assert guards the indexing below.
  ASSERT_GE(requests.size(), 4u);
  // A space becomes %20 in the path but + in the query value.
  EXPECT_EQ(requests[0].target, "/proxies/node%20a/delay?url=a+b%2Fc%3Fd%3De%26f&timeout=5000");
  // The header is sent even though the secret is empty; value_or turns an absent header into a
  // failed comparison.
  EXPECT_EQ(requests[0].header("Authorization").value_or("").rfind("Bearer", 0), 0u);
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].body, R"({"name":"n"})");

  // Answers the client must refuse.
  server.respond("/connections", {.body = std::string(300, 'x')});
  auto bad = clash_api_connections(client);
  ASSERT_FALSE(bad);
  const auto text = bad.error().message();
  EXPECT_EQ(text.rfind("core error: connections json: ", 0), 0u);
  // The offset 7 skips the marker "; body=". Of the 300 bytes received, the error quotes the first
  // 240.
  EXPECT_EQ(text.substr(text.find("; body=") + 7), std::string(240, 'x'));
  // One byte over the limit must fail while the body is read, before any JSON parsing, as the
  // error prefix shows.
  server.respond("/connections", {.body = std::string(k_max_body_bytes + 1, ' ')});
  EXPECT_EQ(clash_api_connections(client).error().message().rfind("core error: connections body: ", 0), 0u);
  server.respond("/connections", {.status = 304});
  EXPECT_EQ(clash_api_connections(client).error().message(), "core error: connections status 304");
  server.respond("/proxies/p/delay", {.body = R"({"delay":-1})"});
  EXPECT_EQ(clash_api_delay(client, "p", "u", 100).error().message().rfind("core error: delay json: ", 0), 0u);
  // An empty selection is a successful answer without a value, whereas an unknown group is an
  // error.
  server.respond("/proxies/g", {.body = R"({"now":""})"});
  EXPECT_EQ(clash_api_proxy_now(client, "g", 800ms).value(), std::nullopt);

  // Nothing listening: false, quickly.
  auto gone = clash_api_client_new("127.0.0.1", testing::free_port(), "x");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(clash_api_version(gone));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
}

TEST(ControllerClient, StreamUrlsKeepHostsAndEncodeSecrets) {
  // An empty secret still leaves the token parameter in place, with no value.
  EXPECT_EQ(clash_api_connections_ws_url(clash_api_client_new("127.0.0.1", 19090, ""), 100),
            "ws://127.0.0.1:19090/connections?interval=100&token=");
  // An IPv6 host gains brackets. A space becomes %20 and a slash %2F in the token, while the
  // characters -._~ stay as they are.
  EXPECT_EQ(clash_api_logs_ws_url(clash_api_client_new("::1", 9090, "a b/c-._~"), "warn ing"),
            "ws://[::1]:9090/logs?level=warn%20ing&token=a%20b%2Fc-._~");
  auto https = clash_api_client_new("h", 1, "s");
  // The stream scheme follows base_url, so https turns into wss.
  https.base_url = "https://h:1";
  EXPECT_EQ(clash_api_connections_ws_url(https, 1000), "wss://h:1/connections?interval=1000&token=s");
}

}  // namespace
}  // namespace brevanto::controller
