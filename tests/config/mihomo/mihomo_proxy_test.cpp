/*
 * Checks the proxy entry that mihomo_proxy_entry makes from a node, either from its modelled
 * settings or from raw text the node carries. Accepted entries mostly go through entry_text, which
 * builds the entry, writes it as YAML and parses that again before the text is compared whole, so
 * key order and quoting count too. A modelled entry starts with the name; a raw entry keeps its
 * own key order, and the name is replaced in place or added at the end. Refusals are tested by
 * calling the function directly and comparing the error message.
 */
#include <gtest/gtest.h>

#include "config/mihomo/mihomo_parts.hpp"
#include "config/config_fixtures.hpp"
#include "mihomo_test_support.hpp"

namespace brevanto::config {
namespace {

using testing::node_of;

// The expected texts mostly spell this value out again, so changing it here means changing them
// too.
constexpr const char* k_entry_uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Returns an empty string when the entry is refused, so the caller's comparison fails as well
// instead of reading a value that isn't there.
std::string entry_text(const ProxyNode& node) {
  auto entry = mihomo_proxy_entry(node);
  // ASSERT_TRUE can't be used here: it returns without a value, and this function returns a
  // string. Hence the EXPECT followed by an explicit return.
  EXPECT_TRUE(entry) << (entry ? "" : entry.error().message());
  if (!entry) return {};
  auto text = write_yaml(YamlValue{std::move(*entry)});
  // The parsed value isn't needed; the call is there to put the written text through the reader.
  testing::read_back(text);
  testing::keep_mihomo_for_judges("proxy", text);
  return text;
}

// Takes the node by value and returns it changed, so a case in the table below can adjust a node
// inside its initializer without a named variable.
ProxyNode with(ProxyNode n, auto&& change) {
  change(n);
  return n;
}

// One row of the table in ModelledEntries. The row owns its node, and what is printed when the
// comparison fails, since all rows share one assertion.
struct EntryCase {
  const char* what;
  ProxyNode node;
  const char* yaml;  // after the common "name", "type", "server", "port" lines
};

// Several rules run through the cases. Optional texts are trimmed, and a blank one gives no key.
// Modes are compared without regard to case and written in lower case, so " XTLS-RPRX-Vision "
// becomes xtls-rprx-vision; TUIC modes and client fingerprints that mihomo doesn't know are left
// out without an error. Quotes show the YAML type: hysteria rates and the snell version are texts
// ("100", "3"), while alterId and mtu are plain integers.
TEST(MihomoProxy, ModelledEntries) {
  // Holds just the name line, so the expected text of a case starts at type. The name is built
  // from the node's id and not from its display name, as ShortIdsAreUsedWhole shows.
  const std::string head = "name: node-n000000000000000\n";
  const std::vector<EntryCase> cases = {
      {"vmess writes alterId as an integer and an empty security as auto",
       node_of("n", proto::Vmess{.uuid = k_entry_uuid, .alter_id = 2, .security = ""}),
       "type: vmess\nserver: n.example.com\nport: 443\nuuid: b831381d-6324-4d53-ad4f-8cda48b30811\nalterId: 2\ncipher: auto\n"},
      {"vless with blank flow has none; udp only when true",
       with(node_of("n", proto::Vless{.uuid = k_entry_uuid, .flow = " "}), [](auto& n) { n.udp = false; }),
       "type: vless\nserver: n.example.com\nport: 443\nuuid: b831381d-6324-4d53-ad4f-8cda48b30811\n"},
      {"vless flow is written trimmed and in lower case",
       with(node_of("n", proto::Vless{.uuid = k_entry_uuid, .flow = " XTLS-RPRX-Vision "}), [](auto& n) { n.udp = true; }),
       "type: vless\nserver: n.example.com\nport: 443\nudp: true\nuuid: b831381d-6324-4d53-ad4f-8cda48b30811\nflow: xtls-rprx-vision\n"},
      {"hysteria2 obfs password needs obfs",
       node_of("n", proto::Hysteria2{.password = "p", .obfs_password = "x"}),
       "type: hysteria2\nserver: n.example.com\nport: 443\npassword: p\n"},
      {"hysteria rates are texts", node_of("n", proto::Hysteria{.auth = "a", .up_mbps = 100, .down_mbps = 50}),
       "type: hysteria\nserver: n.example.com\nport: 443\nauth-str: a\nup: \"100\"\ndown: \"50\"\n"},
      {"snell version is a text with obfs options",
       node_of("n", proto::Snell{.psk = "k", .version = 3, .obfs_mode = "http", .obfs_host = " "}),
       "type: snell\nserver: n.example.com\nport: 443\npsk: k\nversion: \"3\"\nobfs-opts:\n  mode: http\n"},
      {"tuic", node_of("n", proto::Tuic{.uuid = k_entry_uuid, .password = "p", .congestion_control = "bbr",
                                         .zero_rtt_handshake = true}),
       "type: tuic\nserver: n.example.com\nport: 443\nuuid: b831381d-6324-4d53-ad4f-8cda48b30811\npassword: p\ncongestion-controller: bbr\n"
       "reduce-rtt: true\n"},
      {"tuic modes in any case; one mihomo does not know is left out",
       node_of("n", proto::Tuic{.uuid = k_entry_uuid, .password = "p", .congestion_control = " BBR_Meta_V1",
                                 .udp_relay_mode = "QUIC"}),
       "type: tuic\nserver: n.example.com\nport: 443\nuuid: b831381d-6324-4d53-ad4f-8cda48b30811\npassword: p\n"
       "congestion-controller: bbr_meta_v1\nudp-relay-mode: quic\n"},
      // The support check refuses the node over such a congestion controller.
      {"tuic modes mihomo does not know are not written",
       node_of("n", proto::Tuic{.uuid = k_entry_uuid, .password = "p", .congestion_control = "reno",
                                 .udp_relay_mode = "fast"}),
       "type: tuic\nserver: n.example.com\nport: 443\nuuid: b831381d-6324-4d53-ad4f-8cda48b30811\npassword: p\n"},
      {"masque congestion control in any case",
       node_of("n", proto::Masque{.private_key = "k", .public_key = "p", .ip = "172.16.0.2",
                                   .congestion_controller = "Cubic"}),
       "type: masque\nserver: n.example.com\nport: 443\nprivate-key: k\npublic-key: p\nip: \"172.16.0.2\"\n"
       "congestion-controller: cubic\n"},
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
       with(node_of("n", proto::Vless{.uuid = k_entry_uuid}),
            [](auto& n) {
              // The REALITY public key is enough to write tls: true, although enabled is false.
              // The empty short id gives no key under reality-opts. VLESS calls the server name
              // servername, where the trojan case below has sni. That trojan case without TLS or
              // REALITY loses its server name but keeps skip-cert-verify.
              n.tls = TlsConfig{.enabled = false, .server_name = "sni.example", .alpn = std::vector<std::string>{"h2"},
                                .utls_fingerprint = "chrome", .reality_public_key = "pk", .reality_short_id = ""};
              // The service name is what makes grpc-opts appear; the transport itself is named by
              // network.
              n.transport = transport::Grpc{.service_name = "svc"};
            }),
       "type: vless\nserver: n.example.com\nport: 443\nuuid: b831381d-6324-4d53-ad4f-8cda48b30811\nreality-opts:\n  public-key: pk\ntls: true\n"
       "servername: sni.example\nalpn:\n  - h2\nclient-fingerprint: chrome\nnetwork: grpc\ngrpc-opts:\n"
       "  grpc-service-name: svc\n"},
      {"a client fingerprint in capitals is written lowered",
       with(node_of("n", proto::Trojan{.password = "p"}),
            [](auto& n) { n.tls = TlsConfig{.enabled = true, .utls_fingerprint = " Firefox"}; }),
       "type: trojan\nserver: n.example.com\nport: 443\npassword: p\ntls: true\nclient-fingerprint: firefox\n"},
      {"a client fingerprint mihomo does not know is left out",
       with(node_of("n", proto::Trojan{.password = "p"}),
            [](auto& n) { n.tls = TlsConfig{.enabled = true, .utls_fingerprint = "netscape"}; }),
       "type: trojan\nserver: n.example.com\nport: 443\npassword: p\ntls: true\n"},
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
              // Path, headers and early data each go under ws-opts. In the case before, a Ws
              // transport with an empty path has nothing to put there, so the mapping is left out
              // altogether.
              n.transport = transport::Ws{.path = "/ws", .headers = std::map<std::string, std::string>{{"Host", "h"}},
                                          .max_early_data = 2048};
            }),
       "type: trojan\nserver: n.example.com\nport: 443\npassword: p\nnetwork: ws\nws-opts:\n  path: /ws\n  headers:\n"
       "    Host: h\n  max-early-data: 2048\n"},
      {"http transport is h2 with a one-path list",
       with(node_of("n", proto::Vless{.uuid = k_entry_uuid}), [](auto& n) { n.transport = transport::Http{.path = "/p"}; }),
       "type: vless\nserver: n.example.com\nport: 443\nuuid: b831381d-6324-4d53-ad4f-8cda48b30811\nnetwork: h2\n"
       "h2-opts:\n  path:\n    - /p\n"},
      {"tcp dressed as http requests is mihomo's http network",
       with(node_of("n", proto::Vmess{.uuid = k_entry_uuid}),
            [](auto& n) {
              // Hosts become a Host list under headers, and both paths are kept in order. The Http
              // transport above is a different one: it maps to h2 with its single path wrapped in
              // a list. With no settings, TcpHttp writes network: http and no http-opts.
              n.transport = transport::TcpHttp{.method = "POST", .path = std::vector<std::string>{"/a", "/b"},
                                               .host = std::vector<std::string>{"h1.example", "h2.example"}};
            }),
       "type: vmess\nserver: n.example.com\nport: 443\nuuid: b831381d-6324-4d53-ad4f-8cda48b30811\nalterId: 0\n"
       "cipher: auto\nnetwork: http\nhttp-opts:\n  method: POST\n  path:\n    - /a\n    - /b\n  headers:\n    Host:\n"
       "      - h1.example\n      - h2.example\n"},
      {"bare tcp dressed as http writes only the network",
       with(node_of("n", proto::Vless{.uuid = k_entry_uuid}), [](auto& n) { n.transport = transport::TcpHttp{}; }),
       "type: vless\nserver: n.example.com\nport: 443\nuuid: b831381d-6324-4d53-ad4f-8cda48b30811\nnetwork: http\n"},
      {"HTTP upgrade is a websocket that asks for the plain upgrade",
       with(node_of("n", proto::Vless{.uuid = k_entry_uuid}),
            [](auto& n) { n.transport = transport::HttpUpgrade{.path = "/up", .host = "cdn.example"}; }),
       "type: vless\nserver: n.example.com\nport: 443\nuuid: b831381d-6324-4d53-ad4f-8cda48b30811\nnetwork: ws\nws-opts:\n  path: /up\n  headers:\n"
       "    Host: cdn.example\n  v2ray-http-upgrade: true\n"},
      {"HTTP upgrade without path or host still asks for the upgrade",
       with(node_of("n", proto::Vless{.uuid = k_entry_uuid}), [](auto& n) { n.transport = transport::HttpUpgrade{.host = ""}; }),
       "type: vless\nserver: n.example.com\nport: 443\nuuid: b831381d-6324-4d53-ad4f-8cda48b30811\nnetwork: ws\nws-opts:\n  v2ray-http-upgrade: true\n"},
      {"masque takes only sni and skip-cert-verify; quic is mihomo's default mode",
       with(node_of("n", proto::Masque{.private_key = "k", .public_key = "p", .ip = " 172.16.0.2/32 ", .ipv6 = " ",
                                       .network = " QUIC"}),
            [](auto& n) {
              // ALPN and the REALITY key are set to show that masque ignores them: neither alpn
              // nor reality-opts appears, and no tls key either. " QUIC" is recognised as the
              // default mode, so no network key is written, whereas "H2" in the next case gives
              // network: h2.
              n.tls = TlsConfig{.enabled = true, .server_name = "m.example", .insecure = true,
                                .alpn = std::vector<std::string>{"h3"}, .reality_public_key = "x"};
              // A transport on a masque node must not leak into the entry; a stray network: ws
              // here would be taken for the masque mode.
              n.transport = transport::Ws{.path = "/x"};
            }),
       "type: masque\nserver: n.example.com\nport: 443\nprivate-key: k\npublic-key: p\nip: \"172.16.0.2/32\"\n"
       "sni: m.example\nskip-cert-verify: true\n"},
      {"masque over HTTP/2",
       node_of("n", proto::Masque{.private_key = "k", .public_key = "p", .ipv6 = "2606:4700:110:8a36::1", .mtu = 1280,
                                  .network = "H2", .congestion_controller = "bbr"}),
       "type: masque\nserver: n.example.com\nport: 443\nprivate-key: k\npublic-key: p\n"
       "ipv6: \"2606:4700:110:8a36::1\"\nmtu: 1280\nnetwork: h2\ncongestion-controller: bbr\n"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(entry_text(c.node), head + c.yaml) << c.what;
}

TEST(MihomoProxy, RawEntriesPassThroughWithTheTagAsName) {
  // The model is VLESS while the raw text is Shadowsocks: the type and settings written come from
  // the raw text, and the uuid "ignored" must not show up.
  auto node = node_of("n", proto::Vless{.uuid = "ignored"});
  // The name in the raw text is replaced where it stands, so dialer references and listeners can
  // rely on the tag. The inline plugin-opts mapping comes out in block form with the same content.
  node.raw = "type: ss\nname: 香港 01\nserver: a.example\nport: 8388\ncipher: aes-128-gcm\npassword: pw\nudp: true\n"
             "plugin: obfs\nplugin-opts: {mode: tls}\n";
  EXPECT_EQ(entry_text(node),
            "type: ss\nname: node-n000000000000000\nserver: a.example\nport: 8388\ncipher: aes-128-gcm\npassword: pw\n"
            "udp: true\nplugin: obfs\nplugin-opts:\n  mode: tls\n");

  // The "!custom" tag is dropped. Of two port keys the later value wins but takes the place of the
  // first, so port: 444 stands before password and is an integer, not the quoted "443". The raw
  // text has no name, so one is added last.
  node.raw = "!custom {type: trojan, server: b, port: \"443\", password: pw, port: 444}";
  EXPECT_EQ(entry_text(node), "type: trojan\nserver: b\nport: 444\npassword: pw\nname: node-n000000000000000\n");

  // A node of an unmodelled protocol can still be written, because its raw text supplies all the
  // settings.
  auto unknown = node_of("u", proto::Unknown{});
  unknown.name = "U";
  unknown.raw = "{type: mieru, server: c, port-range: 2090-2099, transport: TCP, username: u, password: p}";
  EXPECT_EQ(entry_text(unknown), "type: mieru\nserver: c\nport-range: \"2090-2099\"\ntransport: TCP\nusername: u\n"
                                 "password: p\nname: node-u000000000000000\n");
  // With neither a model nor raw text there is nothing to write from. The message gives the
  // display name U, which is what a user sees, rather than the tag.
  unknown.raw.reset();
  EXPECT_EQ(mihomo_proxy_entry(unknown).error().message(),
            "config error: 节点 U 为未建模类型且缺少原文，无法生成 mihomo 出站");
}

// The values the support check judged from the model are written from the
// raw text in the form mihomo compares them.
TEST(MihomoProxy, RawFlowAndMasqueModeAreWrittenAsMihomoReadsThem) {
  auto vless = node_of("n", proto::Vless{.uuid = k_entry_uuid, .flow = " XTLS-RPRX-VISION"});
  // The leading space and the capitals are both in the raw text, so a plain copy would fail the
  // comparison.
  vless.raw = std::string("{type: vless, server: v, port: 443, uuid: ") + k_entry_uuid + ", flow: \" XTLS-RPRX-VISION\"}";
  EXPECT_EQ(entry_text(vless), std::string("type: vless\nserver: v\nport: 443\nuuid: ") + k_entry_uuid +
                                   "\nflow: xtls-rprx-vision\nname: node-n000000000000000\n");
  // A blank flow is removed, as in the modelled case, instead of being written as an empty text.
  vless.raw = std::string("{type: vless, server: v, port: 443, uuid: ") + k_entry_uuid + ", flow: \" \"}";
  EXPECT_EQ(entry_text(vless), std::string("type: vless\nserver: v\nport: 443\nuuid: ") + k_entry_uuid +
                                   "\nname: node-n000000000000000\n");

  auto masque = node_of("m", proto::Masque{.private_key = "k", .public_key = "p", .ip = "172.16.0.2"});
  // quic is the default mode, so the key is taken out even though the raw text names it; this
  // matches the entry built from the model.
  masque.raw = "{type: masque, server: m, port: 443, private-key: k, public-key: p, ip: 172.16.0.2, network: quic}";
  EXPECT_EQ(entry_text(masque), "type: masque\nserver: m\nport: 443\nprivate-key: k\npublic-key: p\nip: "
                                "\"172.16.0.2\"\nname: node-m000000000000000\n");
  // A mode other than the default stays, lowered, in its own place before the added name.
  masque.raw = "{type: masque, server: m, port: 443, private-key: k, public-key: p, ip: 172.16.0.2, network: H2}";
  EXPECT_EQ(entry_text(masque), "type: masque\nserver: m\nport: 443\nprivate-key: k\npublic-key: p\nip: "
                                "\"172.16.0.2\"\nnetwork: h2\nname: node-m000000000000000\n");

  auto tuic = node_of("t", proto::Tuic{.uuid = k_entry_uuid, .congestion_control = " BBR"});
  tuic.raw = "{type: tuic, server: t, port: 443, congestion-controller: \" BBR\"}";
  EXPECT_EQ(entry_text(tuic), "type: tuic\nserver: t\nport: 443\ncongestion-controller: bbr\nname: node-t000000000000000\n");
  // An empty congestion controller is removed like a blank flow; it isn't refused as an unknown
  // algorithm would be.
  tuic.raw = "{type: tuic, server: t, port: 443, congestion-controller: \"\"}";
  EXPECT_EQ(entry_text(tuic), "type: tuic\nserver: t\nport: 443\nname: node-t000000000000000\n");
}

// One raw entry mihomo cannot read stops its whole document: an entry
// without a type, of a type mihomo does not know, or lacking a key its type
// requires is refused with the reason.
TEST(MihomoProxy, RawEntriesMihomoWouldRefuse) {
  auto node = node_of("n", proto::Trojan{.password = "p"});
  node.name = "N";
  // Each text pairs with the middle part of its message. The type is compared exactly, so SS is
  // refused where ss would do, and a key set to null counts as absent. "port|port-range" names
  // alternatives of which one is enough: the mieru entry in the test above has port-range alone
  // and passes. The leading space in the second reason belongs to the message, because the reason
  // is joined straight onto the prefix.
  const std::pair<const char*, const char*> cases[] = {
      {"{server: b, port: 444, password: p}", "缺少 type"},
      {"{type: [ss], server: b, port: 444}", " type 不是文本"},
      {"{type: foo, server: b, port: 1}", "类型 foo 不是 mihomo 认识的出站类型"},
      {"{type: SS, server: b, port: 1, cipher: aes-128-gcm, password: p}", "类型 SS 不是 mihomo 认识的出站类型"},
      {"{type: ss, server: s, port: 1, password: p}", "缺少 ss 类型必需的字段 cipher"},
      {"{type: ss, server: s, port: 1, cipher: aes-128-gcm, password: null}", "缺少 ss 类型必需的字段 password"},
      {"{type: vmess, server: v, port: 2, uuid: u, cipher: auto}", "缺少 vmess 类型必需的字段 alterId"},
      {"{type: vless, server: x, port: 1}", "缺少 vless 类型必需的字段 uuid"},
      {"{type: hysteria, server: h, port: 1, up: 10}", "缺少 hysteria 类型必需的字段 down"},
      {"{type: mieru, server: u, transport: TCP, username: u, password: p}",
       "缺少 mieru 类型必需的字段 port|port-range"},
      {"{type: masque, server: m, port: 1, private-key: k, public-key: p}", "缺少 masque 类型必需的字段 ip|ipv6"},
  };
  for (const auto& [raw, reason] : cases) {
    // The same trojan node serves for all types, as the required keys follow the type in the raw
    // text and not the model.
    node.raw = raw;
    const auto entry = mihomo_proxy_entry(node);
    // Must stop the test when an entry is accepted, since the next line reads the error.
    ASSERT_FALSE(entry) << raw;
    EXPECT_EQ(entry.error().message(), std::string("config error: 节点 N 的原文条目") + reason + "，mihomo 无法加载") << raw;
  }
  // ipv6 alone satisfies the "ip|ipv6" requirement, so the entry gets past the missing-key check
  // and is refused for its mode.
  node.raw = "{type: masque, server: m, port: 1, private-key: k, public-key: p, ipv6: \"fd00::2\", network: h3}";
  EXPECT_EQ(mihomo_proxy_entry(node).error().message(),
            "config error: 节点 N 的原文条目 masque 模式 h3 mihomo 不支持（仅 quic 与 h2）");
  // Raw text is treated more strictly than the model here: the modelled TUIC case with "reno" is
  // written without the key, while the same value in raw text is an error.
  node.raw = "{type: tuic, server: t, port: 1, congestion-controller: reno}";
  EXPECT_EQ(mihomo_proxy_entry(node).error().message(), "config error: 节点 N 的原文条目拥塞控制算法 reno mihomo 不支持");
  // Types that need nothing beyond their name.
  for (const char* raw : {"{type: direct}", "{type: dns}", "{type: wireguard, private-key: k, peers: []}"}) {
    // The wireguard entry passes with an empty peers list and without server or port.
    node.raw = raw;
    EXPECT_TRUE(mihomo_proxy_entry(node)) << raw;
  }
}

TEST(MihomoProxy, RawEntriesThatAreNoMappingAreRefused) {
  auto node = node_of("n", proto::Trojan{.password = "p"});
  node.name = "N";
  // These are all valid YAML: two plain words, a list and an empty document. The empty text
  // matters because raw text that is set but empty is still used; the node doesn't fall back to
  // its trojan model.
  for (const char* raw : {"trojan://p@host:443", "word", "- a\n- b", ""}) {
    node.raw = raw;
    EXPECT_EQ(mihomo_proxy_entry(node).error().message(), "config error: 节点 N 的原文条目不是映射") << raw;
  }
  // The list is opened with a bracket and closed with a brace, so parsing itself fails and a
  // different message is due.
  node.raw = "{a: [1, 2}";
  const auto bad = mihomo_proxy_entry(node);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("config error: 节点 N 的原文条目不是合法 YAML：")) << bad.error().message();
  // The parser's own explanation must follow the prefix. Comparing lengths proves that without
  // tying the test to its wording.
  EXPECT_GT(bad.error().message().size(), std::string("config error: 节点 N 的原文条目不是合法 YAML：").size());
}

// mihomo joins server and port itself: a share link's bracketed IPv6
// server goes in bare, from the model and from raw text alike.
TEST(MihomoProxy, BracketedIpv6ServerIsWrittenBare) {
  auto node = testing::trojan_node("n");
  node.server = "[2001:db8::1]";
  // The address is quoted because of its colons; the brackets are gone.
  EXPECT_EQ(entry_text(node),
            "name: node-n000000000000000\ntype: trojan\nserver: \"2001:db8::1\"\nport: 443\npassword: pw\n");
  // The raw server value is changed in its place, so the order of the other keys stays as given.
  node.raw = "{type: trojan, server: \"[2001:db8::2]\", port: 443, password: pw}";
  EXPECT_EQ(entry_text(node),
            "type: trojan\nserver: \"2001:db8::2\"\nport: 443\npassword: pw\nname: node-n000000000000000\n");
}

// The type comes from the protocol and the keys from the settings: a node
// whose two disagree would give an entry mihomo reads as something else.
TEST(MihomoProxy, ProtocolAndSettingsThatDisagreeAreRefused) {
  auto node = node_of("n", proto::Vmess{.uuid = "u"});
  // Changes the protocol alone and leaves the VMess settings in place, which makes the two
  // disagree.
  node.protocol = Protocol::Shadowsocks;
  const auto entry = mihomo_proxy_entry(node);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().message(), "config error: protocol/config mismatch for n");
}

TEST(MihomoProxy, ShortIdsAreUsedWhole) {
  auto node = node_of("x", proto::AnyTls{.password = "p"});
  // Three characters are fewer than the sixteen that follow "node-" in the other tests. The id is
  // used as it is, with no padding.
  node.id = "abc";
  EXPECT_EQ(entry_text(node), "name: node-abc\ntype: anytls\nserver: x.example.com\nport: 443\npassword: p\n");
}

}  // namespace
}  // namespace brevanto::config
