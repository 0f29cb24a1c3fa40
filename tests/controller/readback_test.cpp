/*
 * Checks what can be read back from a configuration written for each core: the inbound port,
 * whether there is a tun, and the controller's address and secret. The address parser is tested
 * alone first, then the sing-box, mihomo and Xray readers, which skip values they cannot use
 * rather than failing. The results of the first two readers finally feed the warning about
 * controllers that listen beyond loopback.
 */
#include "controller/readback.hpp"

#include <gtest/gtest.h>

namespace brevanto::controller {
namespace {

using Address = std::optional<std::pair<std::string, std::uint16_t>>;

TEST(ControllerReadBack, ControllerAddresses) {
  const std::vector<std::pair<std::string, Address>> cases = {
      {"127.0.0.1:9090", std::pair{std::string("127.0.0.1"), 9090}},
      {":9090", std::pair{std::string("127.0.0.1"), 9090}},
      {"http://0.0.0.0:9090", std::pair{std::string("0.0.0.0"), 9090}},
      {"[::1]:9090", std::pair{std::string("::1"), 9090}},
      {"[::1]9090", std::pair{std::string("::1"), 9090}},
      {"[::1]::9090", std::pair{std::string("::1"), 9090}},
      {"::1:9090", std::pair{std::string("::1"), 9090}},
      {"  127.0.0.1:9090\t", std::pair{std::string("127.0.0.1"), 9090}},
      {"127.0.0.1:+80", std::pair{std::string("127.0.0.1"), 80}},
      {"127.0.0.1:0080", std::pair{std::string("127.0.0.1"), 80}},
      {"HTTP://127.0.0.1:9090", std::pair{std::string("HTTP://127.0.0.1"), 9090}},
      {"127.0.0.1:9090/ui", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:+", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_controller_address(text), want) << text;
}

TEST(ControllerReadBack, EachCoresConfiguration) {
  // The first inbound with a usable port wins: tun and the port-less mixed are passed over, then
  // "SOCKS" matches in upper case and its port is read from a string, so 1080 comes before 8080.
  // external_controller is a number here, not an address, so "listen" supplies 9091.
  auto sb = read_singbox_controller(R"({"inbounds":[{"type":"tun"},{"type":"mixed"},
      {"type":"SOCKS","listen_port":"1080"},{"type":"http","listen_port":8080}],
      "experimental":{"clash_api":{"external_controller":9090,"listen":"127.0.0.1:9091","secret":""}}})");
  EXPECT_TRUE(sb.has_tun);
  EXPECT_EQ(sb.inbound_port, 1080);
  EXPECT_EQ(sb.controller_host, "127.0.0.1");
  EXPECT_EQ(sb.controller_port, 9091);
  EXPECT_FALSE(sb.secret);
  EXPECT_EQ(read_singbox_controller("not json"), ControllerReadBack{});
  // 65535.0 is in range but written as a floating-point number, and that is not taken as a port.
  EXPECT_FALSE(read_singbox_controller(R"({"inbounds":[{"type":"mixed","listen_port":65535.0}]})").inbound_port);

  // mixed-port is not a number, so the reader moves on to port. The quoted 'true' is a YAML
  // string, not a boolean, and does not count as an enabled tun.
  auto m = read_mihomo_controller("mixed-port: x\nport: 7890\nexternal-controller: '[::1]:9090'\nsecret: s\n"
                                  "tun:\n  enable: 'true'\n");
  EXPECT_EQ(m.inbound_port, 7890);
  EXPECT_EQ(m.controller_host, "::1");
  EXPECT_EQ(m.secret, "s");
  EXPECT_FALSE(m.has_tun);
  // With no top-level port the listeners are searched, and the one without a port is skipped.
  m = read_mihomo_controller("listeners:\n  - {name: a, type: mixed}\n  - {name: b, type: socks, port: 7891}\n"
                             "tun: {enable: true}\n");
  EXPECT_EQ(m.inbound_port, 7891);
  EXPECT_TRUE(m.has_tun);
  // Valid YAML whose top level is a list reads as an empty result, as broken JSON does above.
  EXPECT_EQ(read_mihomo_controller("- a\n- b\n"), ControllerReadBack{});

  // For Xray "mixed" is not taken as an inbound to use, although it has a port and comes first, so
  // the answer is 10808 and not 1.
  auto x = read_xray_inbounds(R"({"inbounds":[{"protocol":"mixed","port":1},{"protocol":"SOCKS","port":"10808"},
      {"protocol":"tun"}]})");
  EXPECT_EQ(x.inbound_port, 10808);
  EXPECT_TRUE(x.has_tun);
  EXPECT_FALSE(x.controller_host);
}

TEST(ControllerReadBack, ControllersBeyondLoopbackAreWarnedAbout) {
  EXPECT_FALSE(exposed_controller_warning(read_singbox_controller(
      R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090"}}})")));
  EXPECT_FALSE(exposed_controller_warning(read_mihomo_controller("external-controller: '[::1]:9090'\n")));
  EXPECT_FALSE(exposed_controller_warning(ControllerReadBack{}));
  EXPECT_EQ(exposed_controller_warning(read_mihomo_controller("external-controller: 0.0.0.0:9090\n")),
            "custom configuration's controller listens on 0.0.0.0:9090, reachable beyond this machine and without a "
            "secret");
  // The IPv6 host was stored without brackets and gets them back in the text. With a secret set,
  // the warning remains but loses its last clause.
  EXPECT_EQ(exposed_controller_warning(read_mihomo_controller("external-controller: '[::]:1'\nsecret: s\n")),
            "custom configuration's controller listens on [::]:1, reachable beyond this machine");
}

}  // namespace
}  // namespace brevanto::controller
