// DNS answers come from the nodes' own resolvers, anyone's servers: any bytes
// must be read without crashing or looping, and every address read must be
// an IPv4 or IPv6 text.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "domain/dns_server_address.hpp"
#include "latency/node_resolver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brevanto;
  if (size < 12) return 0;
  // The input's header and records around the question of one query, so
  // that the records are read whatever the input's question would be.
  static const auto query = *latency::build_dns_query(0x1234, "node.example.com", latency::k_dns_type_a);
  std::vector<std::uint8_t> packet(data, data + 12);
  packet[0] = query[0], packet[1] = query[1];
  packet.insert(packet.end(), query.begin() + 12, query.end());
  packet.insert(packet.end(), data + 12, data + size);
  auto found = latency::parse_dns_response(packet, query);
  if (found) {
    for (const auto& address : *found)
      if (!is_ip_literal(address)) std::abort();
  }
  return 0;
}
