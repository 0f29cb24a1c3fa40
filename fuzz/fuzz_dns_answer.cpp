// DNS answers come from the nodes' own resolvers, anyone's servers: any bytes
// must be read without crashing or looping, and every address read must be
// an IPv4 or IPv6 text.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "domain/dns_server_address.hpp"
#include "latency/node_resolver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brevanto;
  if (size < 2) return 0;
  const auto id = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
  auto found = latency::parse_dns_response(std::span(data, size), id);
  if (found) {
    for (const auto& address : *found)
      if (!is_ip_literal(address)) std::abort();
  }
  return 0;
}
