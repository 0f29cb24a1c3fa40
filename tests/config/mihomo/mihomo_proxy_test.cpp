#include <gtest/gtest.h>

#include "config/mihomo/mihomo_parts.hpp"
#include "config/config_fixtures.hpp"
#include "mihomo_test_support.hpp"

namespace brevanto::config {
namespace {

using testing::node_of;

std::string entry_text(const ProxyNode& node) {
  auto entry = mihomo_proxy_entry(node);
  EXPECT_TRUE(entry) << (entry ? "" : entry.error().message());
  if (!entry) return {};
  auto text = write_yaml(YamlValue{std::move(*entry)});
  testing::read_back(text);
  testing::keep_mihomo_for_judges("proxy", text);
  return text;
}

ProxyNode with(ProxyNode n, auto&& change) {
  change(n);
  return n;
}

struct EntryCase {
  const char* what;
  ProxyNode node;
  const char* yaml;  // after the common "name", "type", "server", "port" lines
};

TEST(MihomoProxy, ModelledEntries) {
  const std::string head = "name: node-n000000000000000\n";
  const std::vector<EntryCase> cases = {
      {"vmess writes alterId as an integer and an empty cipher",
       node_of("n", proto::Vmess{.uuid = "u", .alter_id = 2, .security = ""}),
       "type: vmess\nserver: n.example.com\nport: 443\nuuid: u\nalterId: 2\ncipher: \"\"\n"},
      {"vless with blank flow has none; udp only when true",
       with(node_of("n", proto::Vless{.uuid = "u", .flow = " "}), [](auto& n) { n.udp = false; }),
       "type: vless\nserver: n.example.com\nport: 443\nuuid: u\n"},
      {"vless flow is written untrimmed",
       with(node_of("n", proto::Vless{.uuid = "u", .flow = " xtls "}), [](auto& n) { n.udp = true; }),
       "type: vless\nserver: n.example.com\nport: 443\nudp: true\nuuid: u\nflow: \" xtls \"\n"},
      {"hysteria2 obfs password needs obfs",
       node_of("n", proto::Hysteria2{.password = "p", .obfs_password = "x"}),
       "type: hysteria2\nserver: n.example.com\nport: 443\npassword: p\n"},
      {"hysteria rates are texts", node_of("n", proto::Hysteria{.auth = "a", .up_mbps = 100, .down_mbps = 50}),
       "type: hysteria\nserver: n.example.com\nport: 443\nauth-str: a\nup: \"100\"\ndown: \"50\"\n"},
      {"snell version is a text with obfs options",
       node_of("n", proto::Snell{.psk = "k", .version = 3, .obfs_mode = "http", .obfs_host = " "}),
       "type: snell\nserver: n.example.com\nport: 443\npsk: k\nversion: \"3\"\nobfs-opts:\n  mode: http\n"},
      {"tuic", node_of("n", proto::Tuic{.uuid = "u", .password = "p", .congestion_control = "bbr",
                                         .zero_rtt_handshake = true}),
       "type: tuic\nserver: n.example.com\nport: 443\nuuid: u\npassword: p\ncongestion-controller: bbr\n"
       "reduce-rtt: true\n"},
      {"wireguard keeps the first address of each family as a prefix, no empty reserved",
       node_of("n", proto::WireGuard{.local_address = {" fd00::2", "10.0.0.2", "10.9.9.9/32"},
                                     .private_key = "k", .peer_public_key = "p", .mtu = 1280}),
       "type: wireguard\nserver: n.example.com\nport: 443\nprivate-key: k\npublic-key: p\nip: \"10.0.0.2/32\"\n"
       "ipv6: \"fd00::2/128\"\nmtu: 1280\n"},
      {"wireguard reserved bytes", node_of("n", proto::WireGuard{.private_key = "k", .peer_public_key = "p",
                                                                 .reserved = {1, 2, 3}}),
       "type: wireguard\nserver: n.example.com\nport: 443\nprivate-key: k\npublic-key: p\nreserved:\n  - 1\n  - 2\n"
       "  - 3\n"},
      {"other plugin with obfs options becomes obfs",
       node_of("n", proto::Shadowsocks{.method = "aes-128-gcm", .password = "p", .plugin = " simple-obfs ",
                                       .plugin_opts = "obfs=http; obfs-host = cdn.example.com"}),
       "type: ss\nserver: n.example.com\nport: 443\ncipher: aes-128-gcm\npassword: p\nplugin: obfs\nplugin-opts:\n"
       "  mode: http\n  host: cdn.example.com\n"},
      {"v2ray-plugin defaults to websocket; bare tls flag stays off",
       node_of("n", proto::Shadowsocks{.method = "aes-128-gcm", .password = "p", .plugin = "v2ray-plugin", .plugin_opts = "tls"}),
       "type: ss\nserver: n.example.com\nport: 443\ncipher: aes-128-gcm\npassword: p\nplugin: v2ray-plugin\nplugin-opts:\n"
       "  mode: websocket\n"},
      {"tls in any case turns it on", node_of("n", proto::Shadowsocks{.method = "aes-128-gcm", .password = "p",
                                                                       .plugin = "v2ray-plugin;x", .plugin_opts = "tls=TRUE;path=/w"}),
       "type: ss\nserver: n.example.com\nport: 443\ncipher: aes-128-gcm\npassword: p\nplugin: v2ray-plugin\nplugin-opts:\n"
       "  mode: websocket\n  path: /w\n  tls: true\n"},
      {"blank plugin writes no plugin",
       node_of("n", proto::Shadowsocks{.method = "aes-128-gcm", .password = "p", .plugin = "  ", .plugin_opts = "obfs=http"}),
       "type: ss\nserver: n.example.com\nport: 443\ncipher: aes-128-gcm\npassword: p\n"},
      {"given but empty mode gives an empty options mapping",
       node_of("n", proto::Shadowsocks{.method = "aes-128-gcm", .password = "p", .plugin = "obfs", .plugin_opts = "mode="}),
       "type: ss\nserver: n.example.com\nport: 443\ncipher: aes-128-gcm\npassword: p\nplugin: obfs\nplugin-opts: {}\n"},
      {"REALITY vless gets tls and servername even when not enabled",
       with(node_of("n", proto::Vless{.uuid = "u"}),
            [](auto& n) {
              n.tls = TlsConfig{.enabled = false, .server_name = "sni.example", .alpn = std::vector<std::string>{"h2"},
                                .utls_fingerprint = "chrome", .reality_public_key = "pk", .reality_short_id = ""};
              n.transport = transport::Grpc{.service_name = "svc"};
            }),
       "type: vless\nserver: n.example.com\nport: 443\nuuid: u\nreality-opts:\n  public-key: pk\ntls: true\n"
       "servername: sni.example\nalpn:\n  - h2\nclient-fingerprint: chrome\nnetwork: grpc\ngrpc-opts:\n"
       "  grpc-service-name: svc\n"},
      {"trojan uses sni",
       with(node_of("n", proto::Trojan{.password = "p"}),
            [](auto& n) { n.tls = TlsConfig{.enabled = true, .server_name = "t.example"}; }),
       "type: trojan\nserver: n.example.com\nport: 443\npassword: p\ntls: true\nsni: t.example\n"},
      {"insecure without tls or REALITY",
       with(node_of("n", proto::Trojan{.password = "p"}),
            [](auto& n) { n.tls = TlsConfig{.enabled = false, .server_name = "x", .insecure = true}; }),
       "type: trojan\nserver: n.example.com\nport: 443\npassword: p\nskip-cert-verify: true\n"},
      {"bare ws and grpc write only the network",
       with(node_of("n", proto::Trojan{.password = "p"}), [](auto& n) { n.transport = transport::Ws{.path = ""}; }),
       "type: trojan\nserver: n.example.com\nport: 443\npassword: p\nnetwork: ws\n"},
      {"ws options",
       with(node_of("n", proto::Trojan{.password = "p"}),
            [](auto& n) {
              n.transport = transport::Ws{.path = "/ws", .headers = std::map<std::string, std::string>{{"Host", "h"}},
                                          .max_early_data = 2048};
            }),
       "type: trojan\nserver: n.example.com\nport: 443\npassword: p\nnetwork: ws\nws-opts:\n  path: /ws\n  headers:\n"
       "    Host: h\n  max-early-data: 2048\n"},
      {"http transport is h2 with a one-path list",
       with(node_of("n", proto::Trojan{.password = "p"}), [](auto& n) { n.transport = transport::Http{.path = "/p"}; }),
       "type: trojan\nserver: n.example.com\nport: 443\npassword: p\nnetwork: h2\nh2-opts:\n  path:\n    - /p\n"},
      {"HTTP upgrade is a websocket that asks for the plain upgrade",
       with(node_of("n", proto::Vless{.uuid = "u"}),
            [](auto& n) { n.transport = transport::HttpUpgrade{.path = "/up", .host = "cdn.example"}; }),
       "type: vless\nserver: n.example.com\nport: 443\nuuid: u\nnetwork: ws\nws-opts:\n  path: /up\n  headers:\n"
       "    Host: cdn.example\n  v2ray-http-upgrade: true\n"},
      {"HTTP upgrade without path or host still asks for the upgrade",
       with(node_of("n", proto::Vless{.uuid = "u"}), [](auto& n) { n.transport = transport::HttpUpgrade{.host = ""}; }),
       "type: vless\nserver: n.example.com\nport: 443\nuuid: u\nnetwork: ws\nws-opts:\n  v2ray-http-upgrade: true\n"},
      {"masque takes only sni and skip-cert-verify",
       with(node_of("n", proto::Masque{.private_key = "k", .public_key = "p", .ip = " ", .network = "h3"}),
            [](auto& n) {
              n.tls = TlsConfig{.enabled = true, .server_name = "m.example", .insecure = true,
                                .alpn = std::vector<std::string>{"h3"}, .reality_public_key = "x"};
              n.transport = transport::Ws{.path = "/x"};
            }),
       "type: masque\nserver: n.example.com\nport: 443\nprivate-key: k\npublic-key: p\nnetwork: h3\n"
       "sni: m.example\nskip-cert-verify: true\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_text(c.node), head + c.yaml) << c.what;
}

TEST(MihomoProxy, RawEntriesPassThroughWithTheTagAsName) {
  auto node = node_of("n", proto::Vless{.uuid = "ignored"});
  node.raw = "type: ss\nname: 香港 01\nserver: a.example\nport: 8388\nudp: true\nplugin-opts: {mode: tls}\n";
  EXPECT_EQ(entry_text(node),
            "type: ss\nname: node-n000000000000000\nserver: a.example\nport: 8388\nudp: true\nplugin-opts:\n"
            "  mode: tls\n");

  node.raw = "!custom {server: b, port: \"443\", port: 444}";
  EXPECT_EQ(entry_text(node), "server: b\nport: 444\nname: node-n000000000000000\n");

  auto unknown = node_of("u", proto::Unknown{});
  unknown.name = "U";
  unknown.raw = "{type: mieru, server: c, port: 1}";
  EXPECT_TRUE(mihomo_proxy_entry(unknown));
  unknown.raw.reset();
  EXPECT_EQ(mihomo_proxy_entry(unknown).error().message(),
            "config error: 节点 U 为未建模类型且缺少原文，无法生成 mihomo 出站");
}

TEST(MihomoProxy, RawEntriesThatAreNoMappingAreRefused) {
  auto node = node_of("n", proto::Trojan{.password = "p"});
  node.name = "N";
  for (const char* raw : {"trojan://p@host:443", "word", "- a\n- b", ""}) {
    node.raw = raw;
    EXPECT_EQ(mihomo_proxy_entry(node).error().message(), "config error: 节点 N 的原文条目不是映射") << raw;
  }
  node.raw = "{a: [1, 2}";
  const auto bad = mihomo_proxy_entry(node);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("config error: 节点 N 的原文条目不是合法 YAML：")) << bad.error().message();
  EXPECT_GT(bad.error().message().size(), std::string("config error: 节点 N 的原文条目不是合法 YAML：").size());
}

// mihomo joins server and port itself: a share link's bracketed IPv6
// server goes in bare, from the model and from raw text alike.
TEST(MihomoProxy, BracketedIpv6ServerIsWrittenBare) {
  auto node = testing::trojan_node("n");
  node.server = "[2001:db8::1]";
  EXPECT_EQ(entry_text(node),
            "name: node-n000000000000000\ntype: trojan\nserver: \"2001:db8::1\"\nport: 443\npassword: pw\n");
  node.raw = "{type: trojan, server: \"[2001:db8::2]\", port: 443, password: pw}";
  EXPECT_EQ(entry_text(node),
            "type: trojan\nserver: \"2001:db8::2\"\nport: 443\npassword: pw\nname: node-n000000000000000\n");
}

// The type comes from the protocol and the keys from the settings: a node
// whose two disagree would give an entry mihomo reads as something else.
TEST(MihomoProxy, ProtocolAndSettingsThatDisagreeAreRefused) {
  auto node = node_of("n", proto::Vmess{.uuid = "u"});
  node.protocol = Protocol::Shadowsocks;
  const auto entry = mihomo_proxy_entry(node);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().message(), "config error: protocol/config mismatch for n");
}

TEST(MihomoProxy, ShortIdsAreUsedWhole) {
  auto node = node_of("x", proto::AnyTls{.password = "p"});
  node.id = "abc";
  EXPECT_EQ(entry_text(node), "name: node-abc\ntype: anytls\nserver: x.example.com\nport: 443\npassword: p\n");
}

}  // namespace
}  // namespace brevanto::config
