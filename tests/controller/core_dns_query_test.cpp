/*
 * Checks a DNS query sent through a core's controller: the request it produces, the parsed reply,
 * and the error text for each step that can fail. A local HTTP server plays the controller and
 * records requests, and a final test covers the object used while no core runs.
 */
#include "controller/core_dns_query.hpp"

#include <gtest/gtest.h>

#include "support/core_run.hpp"
#include "support/http_test_server.hpp"

namespace brevanto::controller {
namespace {

using testing::HttpTestResponse;
using testing::HttpTestServer;

// A fresh server is built for each test, and access() points at its port. The secret contains a
// space to show that it reaches the header unencoded.
class ControllerQuery : public ::testing::Test {
 protected:
  dns::ControllerAccess access() const { return {.host = "127.0.0.1", .port = server.port(), .secret = "sec ret"}; }
  HttpTestServer server;
};

TEST_F(ControllerQuery, AsksWithTheSecretAndReadsTheAnswer) {
  server.respond(
      "/dns/query",
      {.body = R"({"Status":0,"Question":[],"Answer":[{"name":"a.example.","type":1,"TTL":30,"data":"192.0.2.7"}]})"});
  auto reply = core_dns_query(access(), "a b.example", "A", std::chrono::seconds(5));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 0);
  EXPECT_EQ(reply->answers, (std::vector<dns::DnsQueryAnswer>{{"a.example.", 1, 30, "192.0.2.7"}}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/dns/query?name=a%20b.example&type=A");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sec ret");
}

TEST_F(ControllerQuery, FailuresCarryTheStepInTheirText) {
  struct Case {
    std::string_view name;
    HttpTestResponse response;
    std::string_view starts;
  };
  // The prefixes tell the failing step apart: status, json or body. The last body is valid JSON of
  // 12 bytes, but 100 are announced, so the failure can come from the missing rest alone.
  const Case cases[] = {
      {"refused secret", {.status = 401, .body = "{}"}, "core error: dns query status 401"},
      {"not json", {.body = "<html>"}, "core error: dns query json: "},
      {"no status", {.body = R"({"Answer":[]})"}, "core error: dns query json: missing field `Status`"},
      {"cut body", {.body = R"({"Status":0})", .content_length = 100}, "core error: dns query body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so the new answer has to replace the one before it.
    server.respond("/dns/query", c.response);
    auto reply = core_dns_query(access(), "a.example", "A", std::chrono::seconds(5));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().message().starts_with(c.starts)) << reply.error().message();
  }
}

TEST_F(ControllerQuery, SilentOrAbsentControllerEndsAsATransportFailure) {
  // The answer is held for 3 s against a timeout of 300 ms. Ending in under 2 s proves that the
  // timeout, not the late answer, ended the call.
  server.respond("/dns/query", {.body = R"({"Status":0})", .delay = std::chrono::seconds(3)});
  const auto start = std::chrono::steady_clock::now();
  auto slow = core_dns_query(access(), "a.example", "A", std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().message().starts_with("core error: clash_api: ")) << slow.error().message();
  EXPECT_LT(took, std::chrono::seconds(2));

  auto refused =
      core_dns_query({.host = "127.0.0.1", .port = testing::free_port()}, "a.example", "A", std::chrono::seconds(2));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("core error: clash_api: ")) << refused.error().message();
}

TEST(IdleDnsDiagCore, SaysNoCoreRunsAndStillAsksWhenTold) {
  HttpTestServer server;
  server.respond("/dns/query", {.body = R"({"Status":3})"});
  auto idle = make_idle_dns_diag_core();
  EXPECT_FALSE(idle->is_core_running());
  EXPECT_EQ(idle->controller(), std::nullopt);
  // The idle object queries whichever controller it is given, although it reports none of its own.
  // A reply with status 3 and no Answer list is still a successful query.
  auto reply = idle->dns_query({.host = "127.0.0.1", .port = server.port()}, "a.example", "A", std::chrono::seconds(5));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 3);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);  // no secret, no header
}

}  // namespace
}  // namespace brevanto::controller
