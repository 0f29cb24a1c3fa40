// The latency probe of one node. With the running core's controller client
// the core measures (its delay test, once or twice, or two HEAD requests
// through its `probe-in` inbound); without one we time a TCP connect to the
// node's server, resolved with the node's own resolvers where it has them.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "config/probe_cache.hpp"
#include "controller/client.hpp"
#include "domain/node.hpp"
#include "domain/server_dns.hpp"

namespace brevanto::latency {

// One node's latency row; `tested` is in milliseconds since the Unix epoch
// (its JSON form carries whole seconds as tested_at).
using LatencyProgress = config::ProbeRow;

inline constexpr std::string_view k_quic_unsupported_error = "core not running: start the proxy to test this protocol";

struct ProbeArgs {
  std::string node_id;
  std::string node_name;
  std::string node_tag;  // "node-" + 16 id characters: the core's name of the node
  std::string probe_url;
  std::string server;  // as stored
  std::uint16_t port = 0;
  std::optional<ServerDns> server_dns;
  std::optional<controller::ClashApiClient> controller;  // present: the core measures
  std::uint64_t timeout_ms = 5000;
};

// Never fails as a whole: every problem is the row's error.
LatencyProgress probe_node(const ProbeArgs& args, const Clock& clock = system_clock());

// "node-" followed by the first 16 characters of the id.
std::string probe_node_tag(std::string_view node_id);

// hysteria2, tuic, hysteria and masque have no TCP port to connect to.
bool is_quic_only(Protocol protocol);

// Whole milliseconds of a duration, held at 4294967295.
std::uint32_t duration_ms_u32(std::chrono::nanoseconds d);

}  // namespace brevanto::latency
