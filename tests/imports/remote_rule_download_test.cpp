/*
 * Downloads rule sets from a local test server and checks the size cap, the wording of errors and
 * the route through a proxy. The tests script replies by path or by callback, call
 * download_remote_rule_set with a URL and an optional proxy port, and examine the body or the
 * error that comes back. Errors are matched by full text or by prefix, so rewording them breaks
 * these tests.
 */
#include "imports/remote_rule_download.hpp"

#include <gtest/gtest.h>

#include "support/http_test_server.hpp"

namespace brevanto::imports {
namespace {

using testing::HttpTestRequest;
using testing::HttpTestResponse;
using testing::HttpTestServer;

TEST(DownloadRemoteRuleSet, TakesExactly32MiBAndNoMore) {
  HttpTestServer server;
  const std::string at_limit(k_remote_rule_set_max_bytes, 'a');
  server.respond("/exact", {.body = at_limit});
  // Chunked framing announces no total length, so the one extra byte can be noticed only while the
  // body is being read.
  server.respond("/over", {.body = at_limit + "b", .framing = HttpTestResponse::Framing::Chunked, .chunk_size = 1 << 20});
  // Sends two bytes but declares one more than the limit; the size error is still expected, so the
  // declared length alone is enough to refuse.
  server.respond("/lying", {.body = "{}", .content_length = k_remote_rule_set_max_bytes + 1});
  auto exact = download_remote_rule_set(server.url("/exact"), std::nullopt);
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->size(), k_remote_rule_set_max_bytes);
  EXPECT_EQ(download_remote_rule_set(server.url("/over"), std::nullopt).error(), "远程规则集超过 32 MB");
  EXPECT_EQ(download_remote_rule_set(server.url("/lying"), std::nullopt).error(), "远程规则集超过 32 MB");
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("User-Agent"), "Brevanto/1 remote-rule-set");
}

TEST(DownloadRemoteRuleSet, FailsOnErrorStatusesBrokenBodiesAndStalls) {
  HttpTestServer server;
  server.respond("/missing", {.status = 404, .body = "not here"});
  server.respond("/down", {.status = 503});
  server.respond("/cut", {.body = std::string(1000, 'x'), .cut_after = 10});
  // Ten chunks of 10 bytes with 2 s delays far outlast the 300 ms allowed for the whole transfer
  // below.
  server.respond("/stall", {.body = std::string(100, 'x'), .chunk_size = 10, .chunk_delay = std::chrono::seconds(2)});
  EXPECT_TRUE(download_remote_rule_set(server.url("/missing"), std::nullopt).error().starts_with("HTTP status 404"));
  EXPECT_TRUE(download_remote_rule_set(server.url("/down"), std::nullopt).error().starts_with("HTTP status 503"));
  EXPECT_TRUE(download_remote_rule_set(server.url("/cut"), std::nullopt).error().starts_with("response body: "));
  const auto start = std::chrono::steady_clock::now();
  auto stalled = download_remote_rule_set(server.url("/stall"), std::nullopt,
                                          {.connect = std::chrono::milliseconds(500), .whole = std::chrono::milliseconds(300)});
  EXPECT_FALSE(stalled.has_value());
  // The bound equals one chunk delay, so a time limit checked only when the next chunk arrives
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(download_remote_rule_set("file:///etc/passwd", std::nullopt).error().starts_with("unsupported URL scheme"));
  EXPECT_TRUE(download_remote_rule_set("ftp://example.test/x", std::nullopt).error().starts_with("unsupported URL scheme"));
}

TEST(DownloadRemoteRuleSet, AsksTheLocalProxyWhenGivenItsPort) {
  // The test server plays the forward proxy: it sees the absolute URL.
  HttpTestServer proxy;
  proxy.respond_with([](const HttpTestRequest& request) {
    return HttpTestResponse{.body = "via " + request.target};
  });
  // The .test domain is reserved and has no public hosts, so this body can come only from the
  // proxy.
  auto body = download_remote_rule_set("http://rules.example.test/set.json", proxy.port());
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(*body, "via http://rules.example.test/set.json");

  HttpTestServer refusing;
  refusing.respond_with([](const HttpTestRequest&) { return HttpTestResponse{.status = 502}; });
  // The proxy's own 502 surfaces like a status from the origin server.
  EXPECT_TRUE(download_remote_rule_set("http://rules.example.test/set.json", refusing.port()).error().starts_with("HTTP status 502"));
}

}  // namespace
}  // namespace brevanto::imports
