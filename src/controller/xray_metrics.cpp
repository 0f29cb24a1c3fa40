/*
 * Turns per-outbound byte counters from a metrics page into an answer to "which node is carrying
 * the traffic now". An endpoint is made once, probed for readiness, then read repeatedly; each
 * successful busiest-node call compares its reading with the stored one and replaces it. That
 * stored reading is shared by copies of the endpoint, so callers using different copies move the
 * same baseline.
 */
#include "controller/xray_metrics.hpp"
#include <limits>

#include <nlohmann/json.hpp>

#include "base/port_text.hpp"
#include "controller/http_exchange.hpp"
#include "json/parse.hpp"

namespace brevanto::controller {
namespace {

// A missing, negative, fractional or non-numeric counter counts as 0, so one odd entry does not
// spoil the whole reading.
std::uint64_t counter(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return 0;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

}  // namespace

// Compares by subtraction because a + b could wrap before a check: with b = 3, any a above max - 3
// gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

XrayMetricsEndpoint xray_metrics_endpoint_new(std::string_view host, std::uint16_t port) {
  return {.base_url = "http://" + join_host_port(host, port),
          .alive = std::make_shared<std::atomic<bool>>(true),
          .previous = std::make_shared<XrayMetricsEndpoint::Previous>()};
}

bool xray_metrics_ready(const XrayMetricsEndpoint& endpoint) {
  auto r = http_exchange({.url = endpoint.base_url + "/debug/vars", .timeout = std::chrono::milliseconds(350)});
  return r && r->status >= 200 && r->status <= 299;
}

std::optional<OutboundCounters> parse_xray_counters(std::string_view body) {
  auto doc = json::parse_json(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto stats = doc->find("stats");
  if (stats == doc->end() || !stats->is_object()) return std::nullopt;
  const auto outbound = stats->find("outbound");
  if (outbound == stats->end() || !outbound->is_object()) return std::nullopt;
  OutboundCounters out;
  for (const auto& [tag, value] : outbound->items()) out[tag] = {counter(value, "uplink"), counter(value, "downlink")};
  return out;
}

std::optional<OutboundCounters> xray_outbound_traffic(const XrayMetricsEndpoint& endpoint) {
  auto r = http_exchange({.url = endpoint.base_url + "/debug/vars", .timeout = std::chrono::seconds(3)});
  if (!r || r->status < 200 || r->status > 299 || r->body_failed) return std::nullopt;
  return parse_xray_counters(r->body);
}

std::optional<std::string> busiest_node_outbound(const OutboundCounters& reading, OutboundCounters& previous) {
  std::optional<std::string> best;
  std::uint64_t best_growth = 0;
  for (const auto& [tag, pair] : reading) {
    if (!tag.starts_with("node-")) continue;
    const auto total = saturating_add(pair.first, pair.second);
    // An outbound not seen before counts from 0, so the first call ranks by whole totals.
    std::uint64_t before = 0;
    if (const auto it = previous.find(tag); it != previous.end())
      before = saturating_add(it->second.first, it->second.second);
    // Totals of 100 before and 130 now give 30; a total that fell, as after a counter reset, gives
    // 0 instead of wrapping to a huge number.
    const auto growth = total > before ? total - before : 0;
    if (growth == 0) continue;
    if (!best || growth > best_growth) best = tag, best_growth = growth;
  }
  // Replaced even when nothing grew, so the next call measures from this reading.
  previous = reading;
  return best;
}

std::optional<std::string> xray_busiest_node_outbound(const XrayMetricsEndpoint& endpoint) {
  auto reading = xray_outbound_traffic(endpoint);
  if (!reading) return std::nullopt;
  // Locked only after the fetch, so a slow page does not hold up other callers; a failed fetch has
  // already returned and leaves the baseline alone.
  std::lock_guard lock(endpoint.previous->mutex);
  return busiest_node_outbound(*reading, endpoint.previous->counters);
}

}  // namespace brevanto::controller
