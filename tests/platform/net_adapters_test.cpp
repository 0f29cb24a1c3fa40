#include "platform/net_adapters.hpp"

#include <gtest/gtest.h>

namespace brevanto::platform {
namespace {

AdapterAddress v4(std::string name, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {std::move(name), std::array<std::uint8_t, 4>{a, b, c, d}};
}

TEST(PickLanIpv4, TakesTheFirstPrivateAddressOutsideTunnels) {
  struct Case {
    std::string_view name;
    std::vector<AdapterAddress> addresses;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"a tunnel named Meta is skipped", {v4("Meta Tunnel", 10, 0, 0, 2), v4("Ethernet", 172, 31, 255, 1)},
       "172.31.255.1"},
      {"outside the private ranges", {v4("eth0", 172, 32, 0, 1), v4("eth1", 169, 254, 1, 1), v4("lo", 127, 0, 0, 1)},
       std::nullopt},
      {"only tunnels hold private addresses", {v4("wintun", 10, 1, 1, 1), v4("tun0", 192, 168, 1, 2)}, std::nullopt},
      {"system order decides", {v4("wlan0", 192, 168, 1, 20), v4("eth0", 10, 0, 0, 5)}, "192.168.1.20"},
      {"IPv6 entries and an empty name", {{"eth0", std::nullopt}, v4("", 10, 9, 8, 7)}, "10.9.8.7"},
      {"prefixes ignore letter case", {v4("PPP0", 10, 0, 0, 1), v4("TAP1", 10, 0, 0, 2), v4("eth0", 10, 0, 0, 3)},
       "10.0.0.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick_lan_ipv4(c.addresses), c.expected);
  }
}

}  // namespace
}  // namespace brevanto::platform
