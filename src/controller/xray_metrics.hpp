// Xray's metrics page ("/debug/vars"): its per-outbound byte counters, which
// stand in for a controller's traffic figures while Xray is the main core.
// Every failure shows as false or as no reading; nothing is logged.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace brevanto::controller {

// Outbound tag → (uplink, downlink) bytes since Xray started.
using OutboundCounters = std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

struct XrayMetricsEndpoint {
  std::string base_url;  // "http://host:port"
  std::shared_ptr<std::atomic<bool>> alive;
  // The reading of the last busiest-outbound call, shared by the copies.
  struct Previous {
    std::mutex mutex;
    OutboundCounters counters;
  };
  std::shared_ptr<Previous> previous;

  bool is_alive() const { return alive && alive->load(); }
  bool same_endpoint(const XrayMetricsEndpoint& other) const { return alive && alive == other.alive; }
};

XrayMetricsEndpoint xray_metrics_endpoint_new(std::string_view host, std::uint16_t port);

// One probe, bounded at 350 ms: true for a 2xx answer.
bool xray_metrics_ready(const XrayMetricsEndpoint& endpoint);
// One reading, bounded at 3 s.
std::optional<OutboundCounters> xray_outbound_traffic(const XrayMetricsEndpoint& endpoint);
// Decodes the page; nothing when it lacks stats.outbound as an object.
std::optional<OutboundCounters> parse_xray_counters(std::string_view body);
// The "node-" outbound whose traffic grew most since the previous call.
std::optional<std::string> xray_busiest_node_outbound(const XrayMetricsEndpoint& endpoint);
// The same comparison against `previous`, which then holds `reading`.
std::optional<std::string> busiest_node_outbound(const OutboundCounters& reading, OutboundCounters& previous);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace brevanto::controller
