/*
 * Feeds JSON text to import_singbox_outbounds and checks its three outcomes: an error for the
 * whole text, a SkippedEntry for a single outbound, or a ProxyNode. The tests of single outbounds
 * mostly build their JSON with the outbound helper and pass it through read_outbound, which
 * returns the node or the skip reason, or through node_of, which expects a node. They go from
 * whole-text failures and skip names to common fields, protocol configs, TLS and transport, and
 * required fields. The last test covers looks_like_singbox_outbound, which works on a parsed value
 * instead of text.
 */
#include "subscription/singbox_import.hpp"

#include <gtest/gtest.h>

#include "domain/node_id.hpp"
#include "support/json_read.hpp"

namespace brevanto::subscription {
namespace {

using Texts = std::vector<std::string>;

// The smallest outbound these tests rely on to import cleanly. It also serves as filler where only
// the number of entries matters.
constexpr std::string_view k_good = R"({"type":"trojan","tag":"good","server":"t","server_port":1,"password":"p"})";

// The node one outbound becomes, or the reason it is skipped.
std::expected<ProxyNode, std::string> read_outbound(std::string_view outbound) {
  // An import that ends with no node fails as a whole with "no proxies found in subscription",
  // which would hide the skip reason of a lone bad outbound. The good outbound behind it keeps the
  // import successful.
  auto parsed = import_singbox_outbounds("[" + std::string(outbound) + "," + std::string(k_good) + "]");
  if (!parsed) return std::unexpected("import failed: " + parsed.error().message());
  // The good outbound leaves no skip entry, so the first entry belongs to the outbound under test.
  // That one also stands first in the array, so front() below is its node.
  if (!parsed->skipped.empty()) return std::unexpected(parsed->skipped.front().reason);
  return parsed->nodes.front();
}

ProxyNode node_of(std::string_view outbound) {
  auto node = read_outbound(outbound);
  EXPECT_TRUE(node.has_value()) << outbound << ": " << node.error();
  // EXPECT_TRUE does not stop the test, so a failed read hands back a default node and the
  // caller's comparisons still run.
  return node.value_or(ProxyNode{});
}

// `fields` go into an outbound of the given type on s.example port 443.
std::string outbound(std::string_view type, std::string_view fields) {
  std::string text = R"({"type":")" + std::string(type) + R"(","server":"s.example","server_port":443)";
  // The fields are raw JSON members without braces or a leading comma. The comma is added only
  // when there are members, because a trailing one would make the JSON invalid: an empty text for
  // "http" gives just type, server and server_port.
  if (!fields.empty()) (text += ",") += fields;
  return text + "}";
}

TEST(ImportSingboxOutbounds, FailsForTheWholeText) {
  std::string too_many = "[";
  // The loop includes 10000, so it writes 10001 entries, one above the limit. The limit is tried
  // on a bare array and on one under "outbounds".
  for (int i = 0; i <= 10000; ++i) (too_many += i ? "," : "") += k_good;
  too_many += "]";
  // An empty outbounds array is a valid text without proxies, while a missing or non-array one is
  // a parse error. In the last row the array itself is complete and the fault comes after it, so
  // the reader must check the text to its end before it answers.
  const std::pair<std::string, std::string> cases[] = {
      {" \n ", "empty subscription content"},
      {"[", "subscription parse error: invalid json: "},
      {R"({"log":{}})", "subscription parse error: no sing-box outbounds found"},
      {"42", "subscription parse error: no sing-box outbounds found"},
      {R"({"outbounds":[]})", "no proxies found in subscription"},
      {R"({"outbounds":"x"})", "subscription parse error: no sing-box outbounds found"},
      {R"({"outbounds":[{"type":"direct"}]})", "no proxies found in subscription"},
      {too_many, "订阅包含的代理条目超过上限 10000"},
      {R"({"outbounds":)" + too_many + "}", "订阅包含的代理条目超过上限 10000"},
      {R"({"outbounds":[{"type":"trojan"}],})", "subscription parse error: invalid json: "},
  };
  for (const auto& [text, message] : cases) {
    // Cut short because the oversized texts would otherwise flood the trace.
    SCOPED_TRACE(text.substr(0, 40));
    auto parsed = import_singbox_outbounds(text);
    ASSERT_FALSE(parsed.has_value());
    // Only the start is compared, since the JSON parser's own detail follows "invalid json: ".
    EXPECT_TRUE(parsed.error().message().starts_with(message)) << parsed.error().message();
  }
}

TEST(ImportSingboxOutbounds, SkipsEveryOutboundThatIsNoProxyWithItsReason) {
  // Mixes skipped outbounds with two usable ones, at positions 5 and 13. Those two also show that
  // a port may be a text and that "port" is accepted in place of "server_port".
  const std::string text = R"({"outbounds":[
    {"type":"direct","tag":"direct"},{"type":"block","tag":"block"},{"type":"dns","tag":"dns-out"},
    {"type":"selector","tag":"proxy","outbounds":["a"]},{"type":"URLTest","tag":"auto"},
    {"type":"vmess","tag":"a","server":"v","server_port":"8443","uuid":"u"},
    {"type":"Selector"},
    7,
    {"type":"quantum","tag":"q"},
    {"tag":"typeless"},
    {"type":"trojan","name":"by-name","server_port":1,"password":"p"},
    {"type":"trojan","server":"t","server_port":70000,"port":-1,"password":"p"},
    {"type":"masque","server":"m","server_port":443},
    {"type":"ss","tag":"ss","server":"s","port":8388,"method":"aes-128-gcm","password":"p"}
  ]})";
  auto parsed = import_singbox_outbounds(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  // A skip is named by its tag, then by its name, then by its zero-based position in the array,
  // where usable entries count too: the trojan with port 70000 is the twelfth entry, hence
  // index-11. An untagged group such as the bare Selector has no name at all. Types appear in
  // lower case in the reason, so URLTest becomes urltest.
  const std::vector<SkippedEntry> expected = {
      {"direct", "skipped outbound type: direct"},
      {"block", "skipped outbound type: block"},
      {"dns-out", "skipped outbound type: dns"},
      {"proxy", "skipped outbound type: selector"},
      {"auto", "skipped outbound type: urltest"},
      {std::nullopt, "skipped outbound type: selector"},
      {"index-7", "outbound is not an object"},
      {"q", "unsupported type: quantum"},
      {"typeless", "missing type"},
      {"by-name", "missing server"},
      {"index-11", "missing or invalid server_port"},
      {"index-12", "sing-box config cannot carry masque outbounds"},
  };
  EXPECT_EQ(parsed->skipped, expected);
  ASSERT_EQ(parsed->nodes.size(), 2u);
  // Nodes keep the order of the file, whatever was skipped between them.
  EXPECT_EQ(parsed->nodes[0].name, "a");
  EXPECT_EQ(parsed->nodes[0].port, 8443);
  EXPECT_EQ(parsed->nodes[1].port, 8388);
  EXPECT_EQ(parsed->format, SubscriptionFormat::SingboxJson);
}

TEST(ImportSingboxOutbounds, ReadsArraysAndSingleOutbounds) {
  // The root may also be one outbound without an array around it. With no tag, the node name is
  // built from type, server and port.
  auto single = import_singbox_outbounds(R"({"type":"trojan","server":"t","server_port":443,"password":"p"})");
  ASSERT_TRUE(single.has_value()) << single.error().message();
  ASSERT_EQ(single->nodes.size(), 1u);
  EXPECT_EQ(single->nodes[0].name, "trojan-t-443");

  std::string exactly_max = "[";
  // Exactly 10000 entries must still pass; together with the 10001 refused above, this fixes the
  // limit on both sides.
  for (int i = 0; i < 10000; ++i) (exactly_max += i ? "," : "") += k_good;
  auto full = import_singbox_outbounds(exactly_max + "]");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->nodes.size(), 10000u);
}

// A whole configuration is read outbound by outbound, in runs side by side;
// the answer is the one the tree of the same text gives, in order.
TEST(ImportSingboxOutbounds, AConfigurationReadInRunsEqualsItsTree) {
  // Of these five kinds, the trojan and the vmess become nodes and the other three are skipped.
  // 3000 entries are 600 rounds, which gives 1200 nodes and 1800 skips.
  const std::string kinds[] = {std::string(k_good), R"({"type":"direct","tag":"d"})", "7", R"({"tag":"typeless"})",
                               outbound("vmess", R"("tag":"v","uuid":"u","transport":{"type":"ws","path":"/w"})")};
  std::string text = R"({"log":{"level":"info"},"outbounds":[)";
  for (int i = 0; i < 3000; ++i) (text += i ? "," : "") += kinds[i % 5];
  text += R"(],"route":{}})";
  const auto read = import_singbox_outbounds(text);
  const auto tree = import_singbox_document(testing::parse_value(text));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // Compares the whole results, so a node or skip out of order fails here even when the counts
  // agree.
  EXPECT_EQ(read, tree);
  ASSERT_EQ(read->nodes.size(), 1200u);
  // 2999 / 5 * 3 + 1 is 599 * 3 + 1 = 1798, the second skip of the last round. That round starts
  // at entry 2995, so its bare 7 is entry 2997. Having no tag, it is named by position, which
  // shows that positions count from the start of the array and not from the start of a run.
  EXPECT_EQ(read->skipped[2999 / 5 * 3 + 1].name, "index-2997");
}

TEST(ImportSingboxOutbounds, FillsTheNodeFields) {
  // The type is matched without regard to case: the name uses the lower-case form, while source
  // keeps the spelling of the file. The texts "443" and "no" are read as a number and a flag.
  const auto node = node_of(R"({"type":"VLESS","server":"v.example","port":"443","uuid":"u","udp":"no"})");
  EXPECT_EQ(node.name, "vless-v.example-443");
  EXPECT_EQ(node.protocol, Protocol::Vless);
  EXPECT_EQ(node.source, "VLESS");
  EXPECT_EQ(node.udp, false);
  EXPECT_EQ(node.raw, std::nullopt);
  EXPECT_EQ(node.transport, std::nullopt);
  EXPECT_EQ(node.tls, std::nullopt);
  // Assigning the id again must change nothing, so a field that enters the id must not be altered
  // once the import has set it.
  EXPECT_EQ(node.id, assign_node_id(node).id);

  const auto tor =
      node_of(R"({"type":"tor","executable_path":"/tmp/evil","extra_args":"--a,--b","data_directory":"/etc"})");
  // A tor outbound names no server, so it gets localhost and port 0 instead of being skipped for a
  // missing server.
  EXPECT_EQ(tor.server, "localhost");
  EXPECT_EQ(tor.port, 0);
  EXPECT_EQ(tor.config, ProtocolConfig(proto::Tor{}));  // the program is never taken from the file

  const auto wg = node_of(
      R"({"type":"wireguard","tag":"w","private_key":"k","address":["10.0.0.2/32"],)"
      R"("peers":[{"address":"peer.example","port":51820,"public_key":"pk","reserved":[1,2,3]},{"address":"x"}]})");
  // The endpoint comes from the first peer when the outbound has none of its own; the second peer
  // is not used. The interface addresses are read from "address" here and from "local_address"
  // further below.
  EXPECT_EQ(wg.server, "peer.example");
  EXPECT_EQ(wg.port, 51820);
  EXPECT_EQ(wg.config,
            ProtocolConfig(proto::WireGuard{
                .local_address = {"10.0.0.2/32"}, .private_key = "k", .peer_public_key = "pk", .reserved = {1, 2, 3}}));
  // Without a peer the general check reports the missing server. Once there is a peer, the
  // WireGuard reader reports it under its own prefix, and a server_port on the outbound does not
  // make up for the missing address.
  EXPECT_EQ(read_outbound(R"({"type":"wireguard","peers":[],"private_key":"k"})").error(), "missing server");
  EXPECT_EQ(read_outbound(R"({"type":"wireguard","peers":[{"public_key":"p"}],"server_port":1})").error(),
            "wireguard: missing server");
  EXPECT_EQ(read_outbound(R"({"type":"wireguard","peers":[{"address":"a"}]})").error(), "wireguard: missing port");
}

TEST(ImportSingboxOutbounds, ReadsEachProtocol) {
  using namespace proto;
  struct Case {
    std::string_view type, fields;
    ProtocolConfig config;
  };
  // Rows with two keys for one value fix which wins: up_mbps over up, auth_str over auth, and the
  // password inside an obfs object over the flat obfs_password. Only "auth" marks the Hysteria
  // secret as base64. A shadowtls version of 300 falls back to 3, unlike 4, which is refused in a
  // later test. In the WireGuard row the empty reserved list of the outbound counts as given, so
  // the peer's [9] is not taken, while the pre-shared key, absent from the outbound, comes from
  // the peer.
  const Case cases[] = {
      {"shadowsocks", R"("cipher":"c","password":"p","plugin":"obfs-local","plugin-opts":"obfs=http")",
       Shadowsocks{.method = "c", .password = "p", .plugin = "obfs-local", .plugin_opts = "obfs=http"}},
      {"vmess", R"("uuid":"u","alterId":"64")", Vmess{.uuid = "u", .alter_id = 64, .security = "auto"}},
      {"vless", R"("uuid":"u","packet_encoding":"PacketAddr","flow":"f")",
       Vless{.uuid = "u", .flow = "f", .packet_encoding = "xudp"}},
      {"anytls", R"("password":"p")", AnyTls{.password = "p"}},
      {"naive", R"("username":"u","password":"p","quic":"yes")", Naive{.username = "u", .password = "p", .quic = true}},
      {"http", "", Http{}},
      {"socks", R"("user":"u","password":"p","version":"5")", Socks5{.username = "u", .password = "p"}},
      {"hysteria", R"("auth_str":"s","auth":"b","up_mbps":"100 Mbps","up":7,"down":50)",
       Hysteria{.auth = "s", .auth_base64 = false, .up_mbps = 100, .down_mbps = 50}},
      {"hy", R"("auth":"b","obfs":"o")", Hysteria{.auth = "b", .auth_base64 = true, .obfs = "o"}},
      {"hysteria2", R"("password":"p","obfs":{"type":"salamander","password":"o"},"obfs_password":"flat")",
       Hysteria2{.password = "p", .obfs = "salamander", .obfs_password = "o"}},
      {"hy2", R"("auth":"a","obfs":"x","obfs_password":"flat")",
       Hysteria2{.password = "a", .obfs = "x", .obfs_password = "flat"}},
      {"tuic", R"("uuid":"u")", Tuic{.uuid = "u", .password = ""}},
      {"shadowtls", R"("password":"p")", ShadowTls{.version = 3, .password = "p"}},
      {"shadowtls", R"("version":300)", ShadowTls{.version = 3}},
      {"snell", R"("password":"k","version":2,"obfs":"tls","obfs_host":"h","mode":"m")",
       Snell{.psk = "k", .version = 2, .obfs_mode = "tls", .obfs_host = "h", .mode = "m"}},
      {"snell", R"("psk":"k")", Snell{.psk = "k", .version = 4}},
      {"ssh", R"("private_key":"k","host_key":["a","b"])",
       Ssh{.user = "root", .private_key = "k", .host_key = {"a", "b"}}},
      {"wireguard",
       R"("private_key":"k","peer_public_key":"pk","local_address":"10.0.0.2/32, fd00::2/128","mtu":1280,)"
       R"("reserved":[],"peers":[{"reserved":[9],"pre_shared_key":"psk"}])",
       WireGuard{.local_address = {"10.0.0.2/32", "fd00::2/128"},
                 .private_key = "k",
                 .peer_public_key = "pk",
                 .pre_shared_key = "psk",
                 .mtu = 1280}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::string(c.fields));
    // Only the config is compared here; TLS and transport have their own test below.
    EXPECT_EQ(node_of(outbound(c.type, c.fields)).config, c.config);
  }
}

TEST(ImportSingboxOutbounds, GivesEachProtocolItsTlsAndTransport) {
  // The server name is there to show that it is dropped when TLS is turned off.
  const std::string disabled_tls = R"("tls":{"enabled":false,"server_name":"s"})";
  const std::string ws = R"("transport":{"type":"ws","path":"/w"})";
  struct Case {
    std::string_view type;
    std::string fields;
    // Three states matter: nullopt means the node says nothing about TLS, a default TlsConfig
    // means TLS is off, and an enabled one means it is on.
    std::optional<TlsConfig> tls;
    std::optional<Transport> transport;
  };
  // Protocols differ in what a missing or disabled tls object means. Trojan and anytls turn TLS on
  // when it is absent, while vmess, vless and http leave it unset. Tuic keeps TLS on even when the
  // object disables it, and hysteria2 needs no "enabled" flag, whereas for vless an object without
  // that flag means off. Anytls and snell drop the ws transport, and snell drops the tls object as
  // well.
  const Case cases[] = {
      {"shadowsocks", R"("method":"m","password":"p",)" + ws, std::nullopt, transport::Ws{.path = "/w"}},
      {"shadowsocks", R"("method":"m","password":"p","tls":{"enabled":true})", TlsConfig{.enabled = true},
       std::nullopt},
      {"vmess", R"("uuid":"u",)" + disabled_tls, TlsConfig{}, std::nullopt},
      {"vmess", R"("uuid":"u")", std::nullopt, std::nullopt},
      {"vless", R"("uuid":"u",)" + disabled_tls + "," + ws, TlsConfig{}, transport::Ws{.path = "/w"}},
      // TLS is VLESS's option: without an enabled `tls` object the node is plain.
      {"vless", R"("uuid":"u",)" + ws, std::nullopt, transport::Ws{.path = "/w"}},
      {"vless", R"("uuid":"u","tls":{"server_name":"s"})", TlsConfig{}, std::nullopt},
      {"vless", R"("uuid":"u","tls":{"enabled":true,"server_name":"s"})",
       TlsConfig{.enabled = true, .server_name = "s"}, std::nullopt},
      {"trojan", R"("password":"p")", TlsConfig{.enabled = true}, std::nullopt},
      // Trojan runs plain too: an outbound that turns TLS off keeps it off.
      {"trojan", R"("password":"p",)" + disabled_tls, TlsConfig{}, std::nullopt},
      {"anytls", R"("password":"p",)" + ws, TlsConfig{.enabled = true}, std::nullopt},
      {"naive", R"("username":"u","password":"p",)" + disabled_tls, TlsConfig{}, std::nullopt},
      {"http", "", std::nullopt, std::nullopt},
      {"tuic", R"("uuid":"u",)" + disabled_tls, TlsConfig{.enabled = true}, std::nullopt},
      {"hysteria2", R"("password":"p","tls":{"server_name":"h"})", TlsConfig{.enabled = true, .server_name = "h"},
       std::nullopt},
      {"snell", R"("psk":"k","tls":{"enabled":true},)" + ws, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.fields);
    const auto node = node_of(outbound(c.type, c.fields));
    EXPECT_EQ(node.tls, c.tls);
    EXPECT_EQ(node.transport, c.transport);
  }
}

TEST(ImportSingboxOutbounds, SkipsOutboundsMissingWhatTheirProtocolNeeds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"shadowsocks", "ss: missing method"},
      {"ss", "ss: missing method"},
      {"vmess", "vmess: missing uuid"},
      {"vless", "vless: missing uuid"},
      {"trojan", "trojan: missing password"},
      {"anytls", "anytls: missing password"},
      {"naive", "naive: missing username"},
      {"hysteria", "hysteria: missing auth"},
      {"hysteria2", "hysteria2: missing password"},
      {"tuic", "tuic: missing uuid"},
      {"snell", "snell: missing psk"},
      {"ssh", "ssh: missing password or private_key"},
      {"wireguard", "wireguard: missing private_key"},
  };
  for (const auto& [type, reason] : cases) {
    SCOPED_TRACE(type);
    // The helper supplies a valid server and port, and the misspelt key is ignored, so the reason
    // must be the first field the protocol itself requires.
    EXPECT_EQ(read_outbound(outbound(type, R"("password_typo":"x")")).error(), reason);
  }
  // These rows get past the first required field or give a value of the wrong kind: a uuid that is
  // an object counts as missing. In the last row the peer's address does not stand in for
  // local_address.
  const std::pair<std::string_view, std::string_view> more[] = {
      {R"("password":"p","uuid":{"x":1})", "vmess: missing uuid"},
      {R"("username":"u")", "naive: missing password"},
      {R"("method":"m")", "ss: missing password"},
      {R"("version":4)", "shadowtls: version must be 1, 2, or 3"},
      {R"("version":0)", "shadowtls: version must be 1, 2, or 3"},
      {R"("private_key":"k")", "wireguard: missing peer public key"},
      {R"("private_key":"k","peer_public_key":"p","peers":[{"address":["10.0.0.1"]}])",
       "wireguard: missing local_address"},
  };
  // Paired with the rows above by position. The loop runs to the size of the first array and
  // indexes both, so a new row there needs its type at the same place here.
  const std::string_view types[] = {"vmess", "naive", "ss", "shadowtls", "shadowtls", "wireguard", "wireguard"};
  for (std::size_t i = 0; i < std::size(more); ++i) {
    SCOPED_TRACE(more[i].first);
    EXPECT_EQ(read_outbound(outbound(types[i], more[i].first)).error(), more[i].second);
  }
  // A transport the node cannot model is refused, after the protocol's own fields.
  for (const auto* type : {"vmess", "vless", "trojan", "shadowsocks"}) {
    SCOPED_TRACE(type);
    // One set of fields satisfies the four types at once, since keys a protocol does not use are
    // ignored. Only the transport is left to fail.
    EXPECT_EQ(read_outbound(outbound(type, R"("uuid":"u","password":"p","method":"m","transport":{"type":"quic"})"))
                  .error(),
              "unsupported transport: quic");
  }
  // With the uuid missing as well, its message wins over the transport's, which fixes the order of
  // the checks.
  EXPECT_EQ(read_outbound(outbound("vless", R"("transport":{"type":"quic"})")).error(), "vless: missing uuid");
}

TEST(LooksLikeSingboxOutbound, NeedsAKnownTypeAndAnEndpointKey) {
  // Direct, wireguard and tor pass on the type alone, while vmess needs a further key such as tag.
  // The short "wg" does not pass alone, and a server does not rescue an unknown or missing type. A
  // value that is not an object gives false.
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"type":"direct"})", true},
      {R"({"type":"vmess","tag":"x"})", true},
      {R"({"type":"wireguard"})", true},
      {R"({"type":"tor"})", true},
      {R"({"type":"vmess"})", false},
      {R"({"type":"wg"})", false},
      {R"({"type":"quantum","server":"s"})", false},
      {R"({"server":"s"})", false},
      {R"(["vmess"])", false},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(looks_like_singbox_outbound(testing::parse_value(text)), expected) << text;
}

}  // namespace
}  // namespace brevanto::subscription
