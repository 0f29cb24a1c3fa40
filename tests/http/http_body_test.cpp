#include "http/http_body.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/http_test_server.hpp"

namespace brevanto::http {
namespace {

using testing::HttpTestResponse;
using testing::HttpTestServer;
using Framing = HttpTestResponse::Framing;

constexpr std::uint64_t k_limit = 1000;
const std::string k_too_large = "body too large (max 1000 bytes)";

struct BodyCase {
  std::string_view name;
  HttpTestResponse response;
  std::optional<HttpFailureKind> failure;  // none: the whole body is read
};

TEST(ReadBodyLimited, AcceptsExactlyTheLimitAndRefusesOneByteMore) {
  const std::string at_limit(k_limit, 'a');
  const std::string over = at_limit + "b";
  const BodyCase cases[] = {
      {"declared length at the limit", {.body = at_limit}, std::nullopt},
      {"declared length one over", {.body = over}, HttpFailureKind::TooLarge},
      {"chunked, at the limit", {.body = at_limit, .framing = Framing::Chunked, .chunk_size = 100}, std::nullopt},
      {"chunked, one over", {.body = over, .framing = Framing::Chunked, .chunk_size = 100}, HttpFailureKind::TooLarge},
      {"until close, at the limit", {.body = at_limit, .framing = Framing::CloseDelimited, .chunk_size = 7},
       std::nullopt},
      {"until close, one over", {.body = over, .framing = Framing::CloseDelimited, .chunk_size = 7},
       HttpFailureKind::TooLarge},
      // The declaration alone decides, before any body byte arrives.
      {"declared over, nothing sent", {.content_length = k_limit + 1}, HttpFailureKind::TooLarge},
      {"declared under, more sent", {.body = over, .content_length = 10}, std::nullopt},
      {"broken off mid-body", {.body = at_limit, .cut_after = 10}, HttpFailureKind::Body},
      {"empty body", {.status = 204}, std::nullopt},
  };
  HttpTestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.respond("/sub", c.response);
    auto result = read_body_limited({.url = server.url("/sub")}, k_too_large, k_limit);
    if (!c.failure) {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      EXPECT_EQ(result->status, c.response.status);
      const auto expected_size = c.response.content_length.value_or(c.response.body.size());
      EXPECT_EQ(result->body, c.response.body.substr(0, expected_size));
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, *c.failure);
    if (*c.failure == HttpFailureKind::TooLarge) {
      EXPECT_EQ(result.error().text, k_too_large);
    } else {
      EXPECT_TRUE(result.error().text.starts_with("response body: ")) << result.error().text;
    }
  }
}

TEST(ReadBodyLimited, FollowsRedirectsAndSendsTheCallersHeaders) {
  HttpTestServer server;
  server.respond("/old", {.status = 302, .headers = {{"Location", "/new"}}, .body = std::string(5000, 'r')});
  server.respond("/new", {.headers = {{"Subscription-Userinfo", "upload=1"}}, .body = "nodes"});

  auto result = read_body_limited(
      {.url = server.url("/old?token=1"), .headers = {"Accept: text/plain"}, .user_agent = "brevanto-test"},
      k_too_large, 10);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "nodes");
  EXPECT_EQ(result->header("subscription-userinfo"), "upload=1");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/old?token=1");
  EXPECT_EQ(requests[0].header("user-agent"), "brevanto-test");
  EXPECT_EQ(requests[0].header("accept"), "text/plain");
  EXPECT_EQ(requests[1].target, "/new");
}

// libcurl applies no_proxy even to a proxy set on the request; a shell's
// NO_PROXY=127.0.0.1 must not send a proxied request straight to the server.
TEST(ReadBodyLimited, AGivenProxyServesHostsThatNoProxyNames) {
  HttpTestServer server;
  server.respond("/list", {.body = "direct"});
  HttpTestServer proxy;
  proxy.respond_with([](const testing::HttpTestRequest&) { return HttpTestResponse{.body = "via proxy"}; });
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  ::setenv("no_proxy", "*", 1);
  auto result = read_body_limited({.url = server.url("/list"), .proxy = proxy.url("")}, k_too_large, k_limit);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(result->body, "via proxy");
  EXPECT_EQ(server.request_count(), 0u);
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, server.url("/list"));

  // The request's own exclusions (an environment proxy's) do apply.
  auto excluded = read_body_limited({.url = server.url("/list"), .proxy = proxy.url(""), .no_proxy = "127.0.0.1"},
                                    k_too_large, k_limit);
  ASSERT_TRUE(excluded.has_value()) << excluded.error().text;
  EXPECT_EQ(excluded->body, "direct");
  EXPECT_EQ(proxy.request_count(), 1u);
}

TEST(ReadBodyLimited, ReportsRequestFailuresApartFromBodyFailures) {
  std::string dead_url;
  {
    HttpTestServer gone;
    dead_url = gone.url("/");
  }
  auto refused = read_body_limited({.url = dead_url}, k_too_large, k_limit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpFailureKind::Request);
  EXPECT_FALSE(refused.error().text.empty());

  auto not_http = read_body_limited({.url = "file:///etc/passwd"}, k_too_large, k_limit);
  ASSERT_FALSE(not_http.has_value());
  EXPECT_EQ(not_http.error().kind, HttpFailureKind::Request);

  HttpTestServer slow;
  slow.respond("/", {.body = "late", .delay = std::chrono::milliseconds(2000)});
  auto timed_out = read_body_limited({.url = slow.url("/"), .timeout = std::chrono::milliseconds(200)}, k_too_large,
                                     k_limit);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, HttpFailureKind::Request);
}

}  // namespace
}  // namespace brevanto::http
