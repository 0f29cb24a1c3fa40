#include "subscription/yaml_util.hpp"

#include <gtest/gtest.h>

namespace brevanto::subscription {
namespace {

yaml::Value doc(std::string_view text) {
  auto value = yaml::parse_yaml(text);
  EXPECT_TRUE(value.has_value()) << value.error();
  return value ? *value : yaml::Value{};
}

using Texts = std::vector<std::string>;

TEST(YamlScalarToString, WritesEachScalarKind) {
  const auto v = doc("[true, 443, -7, 1.0, 0.1, 1e300, .inf, -.inf, .nan, ' x ', ~, [], !t x]");
  const std::optional<std::string> expected[] = {"true",       "443",        "-7",        "1",    "0.1",
                                                 "1e+300",     ".inf",       "-.inf",     ".nan", " x ",
                                                 std::nullopt, std::nullopt, std::nullopt};
  const auto& items = *v.as_sequence();
  ASSERT_EQ(items.size(), std::size(expected));
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(yaml_scalar_to_string(items[i]), expected[i]) << i;
}

TEST(YamlGetString, TakesTheFirstNonEmptyScalar) {
  const auto v = doc("sni: ''\nservername: host.example\nport: 443\nflag: true\nlist: [a]\ntagged: !x y");
  EXPECT_EQ(yaml_get_string(v, {"sni", "servername"}), "host.example");
  EXPECT_EQ(yaml_get_string(v, {"port"}), "443");
  EXPECT_EQ(yaml_get_string(v, {"flag"}), "true");
  EXPECT_EQ(yaml_get_string(v, {"list"}), std::nullopt);
  EXPECT_EQ(yaml_get_string(v, {"tagged"}), std::nullopt);
  EXPECT_EQ(yaml_get_string(doc("[a]"), {"a"}), std::nullopt);
}

TEST(YamlGetStringList, ReadsSequencesAndCommaTexts) {
  const auto v = doc("a: h2, http/1.1\nb: [h2, '', 3, [x]]\nc: ',,'\nd: []\ne: 7");
  EXPECT_EQ(yaml_get_string_list(v, "a"), (Texts{"h2", "http/1.1"}));
  EXPECT_EQ(yaml_get_string_list(v, "b"), (Texts{"h2", "", "3"}));
  EXPECT_EQ(yaml_get_string_list(v, "c"), std::nullopt);
  EXPECT_EQ(yaml_get_string_list(v, "d"), std::nullopt);
  EXPECT_EQ(yaml_get_string_list(v, "e"), (Texts{"7"}));
  EXPECT_EQ(yaml_get_string_list(v, "missing"), std::nullopt);
}

TEST(YamlGetBool, AcceptsBooleansWordsAndIntegers) {
  const auto v = doc("a: Yes\nb: on\nc: 0\nd: -1\ne: 1.0\nf: !b false\ng: NO");
  EXPECT_EQ(yaml_get_bool(v, {"a"}), true);
  EXPECT_EQ(yaml_get_bool(v, {"b", "c"}), false);  // "on" is not accepted, so the next key counts
  EXPECT_EQ(yaml_get_bool(v, {"d"}), true);
  EXPECT_EQ(yaml_get_bool(v, {"e"}), std::nullopt);
  EXPECT_EQ(yaml_get_bool(v, {"f"}), false);
  EXPECT_EQ(yaml_get_bool(v, {"g"}), false);
}

TEST(YamlGetPort, AcceptsIntegersAndDigitTexts) {
  const auto v = doc("a: 443\nb: '+443'\nc: 70000\nd: '443 '\ne: -1\nf: 443.0\ng: '0x1bb'\nh: '+'");
  EXPECT_EQ(yaml_get_port(v, {"a"}), 443);
  EXPECT_EQ(yaml_get_port(v, {"b"}), 443);
  for (std::string_view key : {"c", "d", "e", "f", "g", "h"}) EXPECT_EQ(yaml_get_port(v, {key}), std::nullopt) << key;
  EXPECT_EQ(yaml_get_port(v, {"c", "a"}), 443);
}

TEST(YamlGetMbps, ReadsNumbersAndUnits) {
  struct Case {
    std::string_view yaml;
    std::optional<std::uint32_t> mbps;
  };
  const Case cases[] = {
      {"v: 100", 100},
      {"v: '100'", 100},
      {"v: '0'", 0},
      {"v: ' 100 '", 100},
      {"v: 100 Mbps", 100},
      {"v: 1 Gbps", 1000},
      {"v: 10 MBps", 80},
      {"v: 500 Kbps", 1},
      {"v: 100 bps", 100},
      {"v: 100 mbps", std::nullopt},
      {"v: fast", std::nullopt},
      {"v: 1.5", std::nullopt},
      {"v: 9999 Tbps", 4294967295u},
      {"v: -5 Mbps", 1},
      {"v: 4294967296", std::nullopt},
      {"v: 0.0001 Gbps", 1},
      {"v: Mbps", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml_get_mbps(doc(c.yaml), {"v"}), c.mbps) << c.yaml;
}

TEST(ReadClashTls, BuildsTheTlsOfAnEntry) {
  struct Case {
    std::string_view name, yaml;
    bool by_default;
    std::optional<TlsConfig> tls;
  };
  const Case cases[] = {
      {"nothing", "type: vmess", false, std::nullopt},
      {"on by default", "type: trojan", true, TlsConfig{.enabled = true}},
      {"server name turns it on", "servername: s", false, TlsConfig{.enabled = true, .server_name = "s"}},
      {"tls false", "tls: false\nsni: s", true, TlsConfig{}},
      {"tls false with reality", "tls: false\nreality-opts: {public-key: pk, short_id: ab}", false,
       TlsConfig{.enabled = true, .reality_public_key = "pk", .reality_short_id = "ab"}},
      {"every field", "tls: 'yes'\nsni: s\nskip-cert-verify: 1\nclient-fingerprint: Chrome\nalpn: [h2]", false,
       TlsConfig{
           .enabled = true, .server_name = "s", .insecure = true, .alpn = Texts{"h2"}, .utls_fingerprint = "chrome"}},
      {"certificate hash is no fingerprint", "tls: true\nfingerprint: 'AB:CD'", false, TlsConfig{.enabled = true}},
      {"fingerprint key", "tls: true\nfingerprint: firefox", false,
       TlsConfig{.enabled = true, .utls_fingerprint = "firefox"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_clash_tls(doc(c.yaml), c.by_default), c.tls);
  }
}

TEST(ParseProtocolName, MapsNamesAndShortFormsInAnyCase) {
  EXPECT_EQ(parse_protocol_name("Hysteria2"), Protocol::Hysteria2);
  EXPECT_EQ(parse_protocol_name("SS"), Protocol::Shadowsocks);
  EXPECT_EQ(parse_protocol_name("wg"), Protocol::WireGuard);
  EXPECT_EQ(parse_protocol_name("https"), Protocol::Http);
  EXPECT_EQ(parse_protocol_name(" vmess"), std::nullopt);
  EXPECT_EQ(parse_protocol_name("socks4"), std::nullopt);
  EXPECT_EQ(parse_protocol_name("unknown"), std::nullopt);
}

}  // namespace
}  // namespace brevanto::subscription
