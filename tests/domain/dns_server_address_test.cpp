/*
 * Checks how one text becomes a DNS server address and which texts are turned down. The first test
 * pairs accepted texts with the exact address expected, while the second wants nullopt for each
 * refused text. It then passes whole lists through parse_dns_server_list, which leaves out entries
 * the single parser refuses instead of failing.
 */
#include "domain/dns_server_address.hpp"

#include <gtest/gtest.h>

namespace brevanto {
namespace {

using K = DnsServerKind;

TEST(ParseDnsServerAddress, ReadsEveryForm) {
  struct Case {
    std::string_view text;
    DnsServerAddress address;
  };
  const Case cases[] = {
      {"1.1.1.1", {.host = "1.1.1.1"}},
      {"1.1.1.1:53", {.host = "1.1.1.1", .port = 53}},
      {"udp://1.1.1.1", {.host = "1.1.1.1"}},
      {" 8.8.8.8#PROXY ", {.host = "8.8.8.8"}},
      {"TLS://dns.example:853", {.host = "dns.example", .port = 853, .kind = K::Tls}},
      {"tcp+tls://dns.example", {.host = "dns.example", .kind = K::Tls}},
      {"tcp://h:+53", {.host = "h", .port = 53, .kind = K::Tcp}},
      {"quic://h", {.host = "h", .kind = K::Quic}},
      {"h3://h", {.host = "h", .kind = K::Https}},
      {"https://dns.example/dns-query", {.host = "dns.example", .path = "/dns-query", .kind = K::Https}},
      {"https://dns.example:8443/q", {.host = "dns.example", .path = "/q", .port = 8443, .kind = K::Https}},
      {"https://dns.example?dns=x", {.host = "dns.example", .path = "/?dns=x", .kind = K::Https}},
      {"[2001:db8::1]:853", {.host = "2001:db8::1", .port = 853}},
      {"2001:db8::1", {.host = "2001:db8::1"}},
      {"xn--bcher-kva.example", {.host = "xn--bcher-kva.example"}},
      {"a.b_c-d", {.host = "a.b_c-d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dns_server_address(c.text), c.address) << c.text;
}

TEST(ParseDnsServerAddress, RefusesUnusableTexts) {
  const std::string long_name(254, 'a');
  // 253 bytes is the longest host accepted and 254 is refused. The refused table holds a view into
  // long_name, so that string has to outlive it.
  const std::string max_name(253, 'a');
  const std::string_view refused[] = {"system",
                                      "SYSTEM",
                                      "system#x",
                                      " \t",
                                      "",
                                      "http://h",
                                      "://h",
                                      "https://h/a b",
                                      "https://h/a\u3000b",
                                      "tls://h/path",
                                      "[1.2.3.4]",
                                      "[::1]x",
                                      "[::1",
                                      "h:",
                                      "h:0",
                                      "h:65536",
                                      "h:+",
                                      "h:-1",
                                      "bücher.example",
                                      "a b",
                                      long_name};
  for (const auto text : refused) {
    EXPECT_EQ(parse_dns_server_address(text), std::nullopt) << text;
  }
  EXPECT_NE(parse_dns_server_address(max_name), std::nullopt);
  const std::vector<std::string> texts = {"system", "1.1.1.1", "http://x", "tls://t"};
  EXPECT_EQ(parse_dns_server_list(texts).size(), 2u);
  EXPECT_TRUE(parse_dns_server_list(std::vector<std::string>{}).empty());
}

}  // namespace
}  // namespace brevanto
