/*
 * Runs fetch_subscription against a local test server and checks both the imported result and the
 * error messages. A request struct goes in; out comes either an outcome holding the subscription,
 * its nodes and the text to store, or an error whose message is compared. The server also records
 * requests, so the tests can check the target and headers that were really sent. Transport
 * failures carry the prefix "fetch failed: ", while errors of the import itself do not.
 */
#include "imports/subscription_fetch.hpp"

#include <gtest/gtest.h>

#include "http/http_body.hpp"
#include "support/fake_clock.hpp"
#include "support/http_test_server.hpp"

namespace brevanto::imports {
namespace {

using testing::HttpTestResponse;
using testing::HttpTestServer;

constexpr std::string_view k_body = "trojan://pw@a.example:443#A\ntrojan://pw@b.example:443#B\n";

HttpTestResponse ok(std::string body) { return {.status = 200, .body = std::move(body)}; }

TEST(FetchSubscription, ImportsTheBodyWithHeaderTrafficNameAndAgent) {
  HttpTestServer server;
  // The body offers upload=7 and total=100, while the header below has its own upload but no
  // total. The expected record is therefore upload 1 and download 2 from the header and total 100
  // from the body.
  auto response = ok("# upload=7; total=100\n" + std::string(k_body));
  // The encoded file name decodes to 机场.yaml and becomes the subscription name without its
  // extension, since the request gives no name.
  response.headers = {{"Subscription-Userinfo", "upload=1; download=2; expire=1900000000"},
                      {"Content-Disposition", "attachment; filename*=UTF-8''%E6%9C%BA%E5%9C%BA.yaml"}};
  server.respond("/sub", response);

  // The spaces around the URL and the agent must be trimmed before use; the recorded request and
  // the stored agent show the trimmed forms.
  auto outcome = fetch_subscription(
      {.url = "  " + server.url("/sub?token=abc") + " ", .subscription_id = "sid", .user_agent = "  my-agent  "});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->subscription.id, "sid");
  EXPECT_EQ(outcome->subscription.name, "机场");
  EXPECT_EQ(outcome->subscription.user_agent, "my-agent");
  EXPECT_EQ(outcome->nodes.size(), 2u);
  ASSERT_TRUE(outcome->subscription.traffic);
  // The header wins field by field; the body fills the gaps.
  EXPECT_EQ(outcome->subscription.traffic->upload, 1u);
  EXPECT_EQ(outcome->subscription.traffic->download, 2u);
  EXPECT_EQ(outcome->subscription.traffic->total, 100u);
  // The stored text keeps the comment line, although its figures were already read out.
  EXPECT_EQ(outcome->stored_text, "# upload=7; total=100\n" + std::string(k_body));
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.target, "/sub?token=abc");
  EXPECT_EQ(request.header("user-agent"), "my-agent");
  EXPECT_EQ(request.header("accept"), "*/*");
}

TEST(FetchSubscription, NamesFallBackToTheHostAndBlankAgentsSendTheDefault) {
  HttpTestServer server;
  server.respond("/s", ok(std::string(k_body)));
  // A blank name counts as no name, and with no Content-Disposition header either, the URL's host
  // is used without its port.
  auto outcome = fetch_subscription({.url = server.url("/s"), .name = "   ", .user_agent = "  "});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->subscription.name, "127.0.0.1");
  // The default agent is sent but not stored, so the subscription still reads as having no agent
  // of its own.
  EXPECT_EQ(outcome->subscription.user_agent, std::nullopt);
  EXPECT_EQ(server.requests().at(0).header("user-agent"), std::string(k_default_user_agent));
}

TEST(FetchSubscription, InvalidUtf8IsReplacedInNodesAndStoredText) {
  HttpTestServer server;
  server.respond("/s", ok("trojan://pw@a.example:443#A\xff\n"));
  auto outcome = fetch_subscription({.url = server.url("/s")});
  ASSERT_TRUE(outcome) << outcome.error().message();
  // The lone 0xFF byte becomes U+FFFD, which is EF BF BD in UTF-8; the rest of the line survives.
  EXPECT_EQ(outcome->stored_text, "trojan://pw@a.example:443#A\xEF\xBF\xBD\n");
}

TEST(FetchSubscription, FailuresAreFetchErrorsOrTheImportsOwn) {
  HttpTestServer server;
  server.respond("/missing", {.status = 404, .body = "no"});
  server.respond("/empty", {.status = 204});
  // Only one byte is sent, so the size error has to come from the declared length, one above the
  // limit.
  server.respond("/huge", {.status = 200, .body = "x", .content_length = k_max_import_bytes + 1});
  server.respond("/weird", {.status = 299, .body = ""});
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"   ", "fetch failed: url is empty"},
      {"HTTP://a.example/", "fetch failed: url must start with http:// or https://"},
      {"ftp://a.example/", "fetch failed: url must start with http:// or https://"},
      {server.url("/missing"), "fetch failed: http status 404 Not Found"},
      {server.url("/empty"), "empty subscription content"},
      {server.url("/huge"), "fetch failed: body too large (max 8388608 bytes)"},
  };
  for (const auto& c : cases) {
    auto outcome = fetch_subscription({.url = c.url});
    ASSERT_FALSE(outcome) << c.url;
    EXPECT_EQ(outcome.error().message(), c.error) << c.url;
  }
  EXPECT_EQ(http::http_status_text(299), "299 <unknown status code>");
}

TEST(FetchSubscription, GoesThroughTheMixedPortOnlyWhenAsked) {
  HttpTestServer proxy;
  // A plain-HTTP proxy receives the absolute URL as its target.
  proxy.respond_with([](const testing::HttpTestRequest& r) {
    return r.target.starts_with("http://sub.invalid/") ? ok(std::string(k_body)) : HttpTestResponse{.status = 502};
  });
  // Names under .invalid are reserved not to resolve, so a success here means that the proxy
  // answered.
  auto via = fetch_subscription({.url = "http://sub.invalid/s", .mixed_port = proxy.port(), .via_proxy = true});
  ASSERT_TRUE(via) << via.error().message();
  EXPECT_TRUE(via->subscription.via_proxy);
  EXPECT_EQ(proxy.request_count(), 1u);

  // A closed port: the message tells the user to start the core.
  std::uint16_t closed = 0;
  {
    // The server lives only inside this block; once it is destroyed, its port number is left with
    // nothing listening behind it.
    HttpTestServer gone;
    closed = gone.port();
  }
  auto refused = fetch_subscription({.url = "http://sub.invalid/s?token=secret", .mixed_port = closed, .via_proxy = true});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("fetch failed: via proxy failed (")) << refused.error().message();
  EXPECT_NE(refused.error().message().find("mixed 端口正确"), std::string::npos);
  // The URL's query can hold an access token, so the message shown to the user must not repeat it.
  EXPECT_EQ(refused.error().message().find("secret"), std::string::npos);
}

TEST(FetchSubscription, ASlowServerRunsIntoTheTimeLimit) {
  HttpTestServer server;
  // The 56-byte body goes out as seven chunks of 8 bytes. Each 200 ms pause is shorter than the
  // 300 ms timeout, so the limit has to cover the whole transfer and not just a single read.
  server.respond("/slow", {.status = 200,
                           .body = std::string(k_body),
                           .chunk_size = 8,
                           .chunk_delay = std::chrono::milliseconds(200)});
  auto outcome = fetch_subscription({.url = server.url("/slow"), .timeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().message().starts_with("fetch failed: ")) << outcome.error().message();
}

TEST(FetchSubscription, RefusesAgentsThatWouldBreakTheHeader) {
  // A line break inside the agent would end that header and begin another. No test server is
  // started, and the message shows that the agent was refused rather than the connection.
  auto outcome = fetch_subscription({.url = "http://127.0.0.1:1/", .user_agent = "a\r\nX-Evil: 1"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "fetch failed: user agent holds a control character");
}

}  // namespace
}  // namespace brevanto::imports
