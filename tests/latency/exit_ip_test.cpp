/*
 * Checks the race between several exit-IP sources, each played by a loopback path with its own
 * body, status and delay. The delays fix the order in which answers arrive, and that order decides
 * which source wins or whose failure is reported. A check can return while slower lookups are
 * still running, so the tests wait for the count of running lookups to fall to zero before they
 * end. One more test sends the request through a proxy port and inspects what arrives there.
 */
#include "latency/exit_ip.hpp"

#include <gtest/gtest.h>

#include "support/background_threads_env.hpp"
#include "support/http_test_server.hpp"
#include "support/wait.hpp"

namespace brevanto::latency {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestResponse;
using testing::HttpTestServer;

HttpTestResponse json_answer(std::string body, std::chrono::milliseconds delay = 0ms, unsigned status = 200) {
  HttpTestResponse r;
  r.status = status;
  r.body = std::move(body);
  r.delay = delay;
  return r;
}

// The four sources at loopback paths, with the keys of the built-in ones.
std::vector<ExitIpSource> loopback_sources(const HttpTestServer& server) {
  std::vector<ExitIpSource> out;
  const char* paths[] = {"/geoip", "/", "/json", "/root"};
  for (std::size_t i = 0; i < 4; ++i) {
    // Only the URL is replaced, so path i is read with the JSON keys of built-in source i. The
    // paths must stay in the order of that table.
    auto source = exit_ip_sources()[i];
    source.url = server.url(paths[i]);
    out.push_back(source);
  }
  return out;
}

TEST(CheckExitIp, TheFirstUsableAnswerWins) {
  HttpTestServer server;
  auto sources = loopback_sources(server);
  server.respond("/geoip", json_answer(R"({"ip":"198.51.100.1","country_code":"DE"})", 1500ms));
  server.respond("/", json_answer("not json", 10ms));
  // At 10 ms the unparsable answer is passed over, and at 200 ms this one wins, well ahead of the
  // two at 1500 ms. The address is trimmed and the empty country code turns into null.
  server.respond("/json", json_answer(R"({"query":"  203.0.113.9 ","countryCode":""})", 200ms));
  server.respond("/root", json_answer(R"({"ip":"198.51.100.4","cc":"US"})", 1500ms));
  auto result = check_exit_ip(sources, false, 0, 5s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(exit_ip_result_json(*result),
            R"({"ip":"203.0.113.9","countryCode":null,"viaProxy":false,"source":")" + sources[2].url + R"("})");
  // The slower lookups finish on their own, after the answer.
  EXPECT_GT(exit_ip_lookups_running(), 0);
  EXPECT_TRUE(testing::wait_until([] { return exit_ip_lookups_running() == 0; }));
}

TEST(CheckExitIp, FailsWithTheLastFailureOrTheTimeLimit) {
  {
    HttpTestServer server;
    auto sources = loopback_sources(server);
    server.respond("/geoip", json_answer(R"({"ip":7})", 0ms));
    server.respond("/", json_answer("<html>", 100ms));
    server.respond("/json", json_answer("{}", 200ms, 500));
    server.respond("/root", json_answer("[]", 400ms));
    // The failures arrive at 0, 100, 200 and 400 ms: an ip that is no string, HTML, a status of
    // 500, and an array. The last one, from /root, gives the error.
    EXPECT_EQ(check_exit_ip(sources, false, 0, 5s), std::unexpected(sources[3].url + ": unparsable answer"));
  }
  {
    HttpTestServer server;
    auto sources = loopback_sources(server);
    for (const char* path : {"/geoip", "/", "/json", "/root"}) server.respond(path, json_answer("{}", 3s));
    const auto start = std::chrono::steady_clock::now();
    // After 300 ms no source has answered yet, so there is no single failure to name and the
    // general message is used.
    EXPECT_EQ(check_exit_ip(sources, false, 0, 300ms), std::unexpected(std::string("all exit-ip sources failed")));
    // The bound of 2 s lies between the 300 ms limit and the 3 s answers, so a check that waited
    // for its lookups would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the limit does not wait for the lookups";
  }
  EXPECT_TRUE(testing::wait_until([] { return exit_ip_lookups_running() == 0; }));
}

TEST(CheckExitIp, AsksThroughTheMixedPortWhenToldTo) {
  HttpTestServer proxy;  // stands for the core's mixed inbound
  proxy.respond_with([](const testing::HttpTestRequest& request) {
    EXPECT_TRUE(request.target.starts_with("http://exit.example/")) << request.target;
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_TRUE(request.header("User-Agent").value_or("").starts_with("Mozilla/5.0"));
    return json_answer(R"({"ip":"192.0.2.8","country_code":" JP "})");
  });
  // The host is only a name in the request line: the lookup goes to the proxy port, which answers
  // for it.
  const ExitIpSource source{"http://exit.example/geoip", "ip", "country_code"};
  auto result = check_exit_ip(std::span(&source, 1), true, proxy.port(), 5s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->country_code, "JP");
  EXPECT_TRUE(result->via_proxy);
}

}  // namespace
}  // namespace brevanto::latency
