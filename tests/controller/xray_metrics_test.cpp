/*
 * Checks how Xray's counters are read and turned into the node that is carrying traffic. A body is
 * parsed into up and down totals per outbound, and two successive readings are compared to find
 * the node that grew most. The last test runs the same path over HTTP against a local server,
 * together with the readiness probe and its time limit. In that run the order of calls matters,
 * because each reading becomes the base for the next.
 */
#include "controller/xray_metrics.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "controller/client.hpp"
#include "support/http_test_server.hpp"

namespace brevanto::controller {
namespace {

constexpr auto k_max = std::numeric_limits<std::uint64_t>::max();

TEST(XrayMetrics, ReadingsTakeOnlyWhatIsThere) {
  // No outbound object means no reading at all. An empty one is a valid reading with no entries.
  EXPECT_FALSE(parse_xray_counters(R"({"stats":{}})"));
  EXPECT_FALSE(parse_xray_counters(R"({"memstats":{}})"));
  EXPECT_FALSE(parse_xray_counters(R"({"stats":{"outbound":[]}})"));
  ASSERT_TRUE(parse_xray_counters(R"({"stats":{"outbound":{}}})"));
  EXPECT_TRUE(parse_xray_counters(R"({"stats":{"outbound":{}}})")->empty());
  // Each counter stands alone: a fraction, a negative number or a string reads as 0 while its
  // neighbour is kept. An outbound that is not an object, like d, still gets an entry with two
  // zeros. The downlink of c is the largest 64-bit value and passes unchanged.
  auto r = parse_xray_counters(R"({"stats":{"outbound":{"a":{"uplink":12.5,"downlink":4},"b":{"uplink":-3},
      "c":{"uplink":"7","downlink":18446744073709551615},"d":5}}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("a"), std::pair(std::uint64_t{0}, std::uint64_t{4}));
  EXPECT_EQ(r->at("b").first, 0u);
  EXPECT_EQ(r->at("c"), std::pair(std::uint64_t{0}, k_max));
  EXPECT_EQ(r->at("d"), std::pair(std::uint64_t{0}, std::uint64_t{0}));
}

TEST(XrayMetrics, BusiestNodeOutboundIsTheOneThatGrewMost) {
  OutboundCounters previous = {{"node-a", {10, 10}}};
  // node-a grew by 5 and node-b, not seen before, counts from zero and grew by 3. direct grew by
  // 200 but lacks the "node-" prefix, so node-a wins.
  const OutboundCounters reading = {{"node-a", {15, 10}}, {"node-b", {3, 0}}, {"direct", {100, 100}}};
  EXPECT_EQ(busiest_node_outbound(reading, previous), "node-a");
  EXPECT_EQ(previous, reading);
  // Nothing grew: no candidate, but the reading is still kept.
  const OutboundCounters lower = {{"node-a", {1, 1}}, {"node-b", {3, 0}}, {"node", {9, 9}}, {"nodes-x", {9, 9}}};
  EXPECT_EQ(busiest_node_outbound(lower, previous), std::nullopt);
  EXPECT_EQ(previous, lower);
  OutboundCounters none;
  EXPECT_EQ(busiest_node_outbound({{"node-", {1, 0}}}, none), "node-");
  OutboundCounters empty;
  EXPECT_EQ(busiest_node_outbound({{"node-big", {k_max, 5}}, {"node-small", {1, 0}}}, empty), "node-big");
  // The sum stops at the maximum; plain addition would wrap round to 4.
  EXPECT_EQ(saturating_add(k_max, 5), k_max);
}

TEST(XrayMetrics, EndpointAndClientBracketAnIPv6HostOnce) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"127.0.0.1", "http://127.0.0.1:9"},
      {"localhost", "http://localhost:9"},
      {"::1", "http://[::1]:9"},
      {"[::1]", "http://[::1]:9"},  // as a custom configuration writes it
  };
  for (const auto& [host, url] : cases) {
    EXPECT_EQ(xray_metrics_endpoint_new(host, 9).base_url, url) << host;
    // The client is built by the same rule, so a host works alike for both cores.
    EXPECT_EQ(clash_api_client_new(host, 9, "").base_url, url) << host;
  }
}

TEST(XrayMetrics, ReadinessWantsA2xxAnswerInTime) {
  testing::HttpTestServer server;
  auto endpoint = xray_metrics_endpoint_new("127.0.0.1", server.port());
  // The last case answers 200, but after 600 ms, so it can pass only if the probe gives up before
  // the reply.
  const std::vector<std::pair<testing::HttpTestResponse, bool>> cases = {
      {{.status = 204}, true}, {{.status = 404}, false}, {{.status = 500}, false},
      {{.status = 200, .delay = std::chrono::milliseconds(600)}, false}};
  for (const auto& [response, ready] : cases) {
    server.respond("/debug/vars", response);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(xray_metrics_ready(endpoint), ready) << response.status;
    // Holds for each case, and 550 ms is less than the slow answer's delay, so waiting for it
    // would fail here too.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(550));
  }
  server.respond("/debug/vars", {.body = R"({"stats":{"outbound":{"node-a":{"uplink":5,"downlink":7}}}})"});
  EXPECT_EQ(xray_busiest_node_outbound(endpoint), "node-a");
  // The server repeats the same counters, and the first call kept its reading as the base, so the
  // growth is now zero.
  EXPECT_EQ(xray_busiest_node_outbound(endpoint), std::nullopt);  // no growth since
}

}  // namespace
}  // namespace brevanto::controller
