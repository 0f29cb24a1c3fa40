/*
 * Copies the system's linked list of interface addresses into plain records, then picks a LAN
 * address from such records. The picking asks the system nothing, so the order of the records
 * alone decides which private address wins.
 */
#include "platform/net_adapters.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/ascii.hpp"

namespace brevanto::platform {
namespace {

bool is_tunnel_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (std::string_view prefix : {"utun", "tun", "tap", "ppp", "meta", "wintun"}) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

bool is_private(const std::array<std::uint8_t, 4>& a) {
  // The mask keeps the high four bits, so 172.16 to 172.31 match: 20 & 0xF0 is 16, but 32 & 0xF0
  // is 32.
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

}  // namespace

std::expected<std::vector<AdapterAddress>, std::string> list_adapter_addresses() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::unexpected(std::generic_category().message(errno));
  std::vector<AdapterAddress> out;
  for (auto* it = head; it; it = it->ifa_next) {
    // An interface can be listed without an address, and the family below is read through this
    // pointer.
    if (!it->ifa_addr) continue;
    AdapterAddress entry{it->ifa_name ? it->ifa_name : "", std::nullopt};
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::array<std::uint8_t, 4> bytes{};
      // s_addr is in network byte order, so its bytes in memory are already 192, 168, 1, 5 for
      // 192.168.1.5.
      std::memcpy(bytes.data(), &in->sin_addr.s_addr, 4);
      entry.ipv4 = bytes;
    } else if (it->ifa_addr->sa_family != AF_INET6) {
      continue;  // link-layer entries carry no unicast address
    }
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(head);
  return out;
}

std::optional<std::string> pick_lan_ipv4(std::span<const AdapterAddress> addresses) {
  for (const auto& a : addresses) {
    if (is_tunnel_name(a.name)) continue;
    if (!a.ipv4 || !is_private(*a.ipv4)) continue;
    const auto& b = *a.ipv4;
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
  }
  return std::nullopt;
}

}  // namespace brevanto::platform
