// The machine's network interfaces with their unicast addresses.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brevanto::platform {

struct AdapterAddress {
  std::string name;                    // the interface name, e.g. "eth0"
  std::optional<std::array<std::uint8_t, 4>> ipv4;  // none for other families
};

// Every interface address in the order the system lists them, whatever the
// interface's state. The error is the system's text.
std::expected<std::vector<AdapterAddress>, std::string> list_adapter_addresses();

// The first private IPv4 address (10/8, 172.16/12, 192.168/16) in dotted
// decimal, skipping interfaces whose name, ASCII-lower-cased, begins with a
// tunnel prefix (utun, tun, tap, ppp, meta, wintun).
std::optional<std::string> pick_lan_ipv4(std::span<const AdapterAddress> addresses);

}  // namespace brevanto::platform
