/*
 * Tests the translation of one stored node into sing-box JSON. singbox_outbound_for_node either
 * refuses the node with an error or returns a main object, plus auxiliary outbounds when the node
 * needs a carrier. Its building blocks, outbound_tls, outbound_transport and node_resolver, are
 * tested on their own further down. sing-box rejects a whole document for one bad value, so the
 * tests pin both what is refused and what is quietly dropped or defaulted. Many results also go to
 * keep_singbox_for_judges.
 */
#include <gtest/gtest.h>

#include "config/singbox/singbox_parts.hpp"
#include "config/config_fixtures.hpp"
#include "support/judged_documents.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::config {
namespace {

using testing::node_of;
using testing::trojan_node;

Json parse(std::string_view text) { return Json::parse(text); }

// Each node is otherwise acceptable as far as possible, so the message shows which check stopped
// it. Where two checks could apply, the expected text fixes their order.
TEST(SingboxOutboundForNode, RefusesWhatSingboxCannotServe) {
  struct Case {
    std::string_view name;
    ProxyNode node;
    std::string_view starts_with;
  };
  auto vless_xhttp = node_of("a", proto::Vless{.uuid = "u"});
  vless_xhttp.transport = transport::Xhttp{};
  // Both the transport and the protocol are unsupported; the message must be the one about xhttp.
  auto masque_xhttp = node_of("b", proto::Masque{});
  masque_xhttp.transport = transport::Xhttp{};
  // With a transport sing-box does know, the refusal is about the protocol and not about carrying
  // a transport.
  auto masque_ws = node_of("c", proto::Masque{});
  masque_ws.transport = transport::Ws{};
  auto mismatch = node_of("d", proto::Trojan{});
  // The protocol field now disagrees with the Trojan settings held in config. Writing either one
  // would produce a wrong outbound, so the node is refused and named in the message.
  mismatch.protocol = Protocol::Vmess;
  mismatch.name = "odd";
  auto unknown = node_of("e", proto::Unknown{});
  unknown.name = "raw";
  // The cipher is a valid one, leaving the TLS settings as the only reason to refuse.
  auto ss_tls = node_of("f", proto::Shadowsocks{.method = "aes-128-gcm", .password = "p"});
  ss_tls.tls = TlsConfig{.enabled = true};
  auto hy2_ws = node_of("g", proto::Hysteria2{.password = "p"});
  hy2_ws.transport = transport::Ws{};
  auto tor_relative = node_of("h", proto::Tor{.executable_path = "tor"});
  auto ss_plugin = node_of("i", proto::Shadowsocks{.method = "aes-128-gcm", .password = "p", .plugin = "simple-obfs"});
  auto snell = node_of("j", proto::Snell{.psk = "k", .version = 4});
  auto vmess_unknown = node_of("k", proto::Vmess{.uuid = "u", .security = "unknown-cipher"});
  auto ss_bf = node_of("l", proto::Shadowsocks{.method = "bf-cfb", .password = "p"});
  // Cipher names are compared exactly and not folded to lower case, in contrast to the vless flow
  // and the tuic modes in the next test.
  auto ss_capitals = node_of("m", proto::Shadowsocks{.method = "AES-128-GCM", .password = "p"});
  auto hy2_obfs = node_of("o", proto::Hysteria2{.password = "p", .obfs = "gecko", .obfs_password = "o"});
  auto vmess_tcp_http = node_of("p", proto::Vmess{.uuid = "u"});
  vmess_tcp_http.transport = transport::TcpHttp{.path = std::vector<std::string>{"/a"}};
  // The leading blank shows that trimming does not hide an unsupported flow.
  auto vless_direct = node_of("q", proto::Vless{.uuid = "u", .flow = " xtls-rprx-direct"});
  // This value starts with the supported flow name, so a comparison by prefix would wrongly accept
  // it.
  auto vless_udp443 = node_of("r", proto::Vless{.uuid = "u", .flow = "xtls-rprx-vision-udp443"});
  const Case cases[] = {
      {"xhttp first", vless_xhttp, "config error: xhttp 传输 sing-box 不支持"},
      {"xhttp before masque", masque_xhttp, "config error: xhttp 传输"},
      {"masque", masque_ws, "config error: masque 协议 sing-box 不支持"},
      {"config of another protocol", mismatch, "config error: protocol/config mismatch for odd"},
      {"unknown", unknown, "config error: 未建模类型：仅 mihomo 支持原文透传"},
      {"tls on a type without tls", ss_tls, "config error: shadowsocks outbound cannot carry tls settings"},
      {"transport on a type without one", hy2_ws, "config error: hysteria2 outbound cannot carry a transport"},
      {"tor by bare name", tor_relative, "config error: tor executable_path must be an absolute path"},
      {"plugin the core lacks", ss_plugin, "config error: sing-box 仅支持 obfs-local / v2ray-plugin 插件"},
      {"snell has no outbound in sing-box", snell, "config error: snell 协议 sing-box 不支持"},
      // One value outside the core's lists stops the whole document.
      {"vmess security the core lacks", vmess_unknown, "config error: sing-box 不支持该 vmess 加密方式"},
      {"cipher the core lacks", ss_bf, "config error: sing-box 不支持该 shadowsocks 加密方式"},
      {"cipher in capitals", ss_capitals, "config error: sing-box 不支持该 shadowsocks 加密方式"},
      {"obfuscation the core lacks", hy2_obfs, "config error: sing-box 的 hysteria2 仅支持 salamander 混淆"},
      // Written as plain TCP the node would reach a server that waits for its HTTP look.
      {"tcp dressed as http", vmess_tcp_http, "config error: sing-box 无 TCP 的 HTTP 伪装传输"},
      {"vless flow the core lacks", vless_direct, "config error: sing-box 不支持该 vless flow（仅 xtls-rprx-vision）"},
      {"vless flow for QUIC to 443", vless_udp443, "config error: sing-box 不支持该 vless flow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = singbox_outbound_for_node(c.node);
    ASSERT_FALSE(out.has_value());
    // Compares the start only, so a table row can leave out the end of a long message.
    EXPECT_TRUE(out.error().message().starts_with(c.starts_with)) << out.error().message();
  }
}

TEST(SingboxOutboundForNode, WritesEachProtocolsKeys) {
  testing::TempDir dir;
  // Gives the tor node an absolute path, which the refusal test above shows to be required.
  const auto tor_exe = dir.write("tor", "#!/bin/sh\n").string();
  struct Case {
    std::string_view name;
    ProtocolConfig config;
    std::string expected;  // the main object without type, tag, server and server_port
  };
  const Case cases[] = {
      {"vless encoding defaults, vision flow kept", proto::Vless{.uuid = "u", .flow = "xtls-rprx-vision", .packet_encoding = ""},
       R"({"flow":"xtls-rprx-vision","packet_encoding":"xudp","uuid":"u"})"},
      {"vless encoding in capitals, blank flow", proto::Vless{.uuid = "u", .flow = " ", .packet_encoding = "PACKETADDR"},
       R"({"packet_encoding":"xudp","uuid":"u"})"},
      {"vless packetaddr", proto::Vless{.uuid = "u", .packet_encoding = "packetaddr"},
       R"({"packet_encoding":"packetaddr","uuid":"u"})"},
      {"vless vision flow in another case", proto::Vless{.uuid = "u", .flow = " XTLS-RPRX-Vision "},
       R"({"flow":"xtls-rprx-vision","packet_encoding":"xudp","uuid":"u"})"},
      {"vmess", proto::Vmess{.uuid = "u", .alter_id = 2, .security = "none"}, R"({"alter_id":2,"security":"none","uuid":"u"})"},
      {"vmess legacy security", proto::Vmess{.uuid = "u", .security = "aes-128-ctr"},
       R"({"alter_id":0,"security":"aes-128-ctr","uuid":"u"})"},
      {"shadowsocks legacy cipher", proto::Shadowsocks{.method = "aes-256-cfb", .password = "p"},
       R"({"method":"aes-256-cfb","password":"p"})"},
      {"blank plugin is none", proto::Shadowsocks{.method = "aes-128-gcm", .password = "p", .plugin = " ", .plugin_opts = "x"},
       R"({"method":"aes-128-gcm","password":"p"})"},
      {"hysteria without bandwidths", proto::Hysteria{.auth = "a"}, R"({"auth_str":"a","down_mbps":100,"up_mbps":100})"},
      {"hysteria base64 auth", proto::Hysteria{.auth = "YQ==", .auth_base64 = true, .up_mbps = 5, .obfs = "x"},
       R"({"auth":"YQ==","down_mbps":100,"obfs":"x","up_mbps":5})"},
      {"hysteria2 obfs without password", proto::Hysteria2{.password = "p", .obfs = "salamander", .obfs_password = ""},
       R"({"password":"p"})"},
      {"hysteria2 obfs", proto::Hysteria2{.password = "p", .up_mbps = 1, .obfs = "salamander", .obfs_password = "o"},
       R"({"obfs":{"password":"o","type":"salamander"},"password":"p","up_mbps":1})"},
      {"hysteria2 blank obfs with a password", proto::Hysteria2{.password = "p", .obfs = " ", .obfs_password = "o"},
       R"({"password":"p"})"},
      {"socks version is text", proto::Socks5{}, R"({"version":"5"})"},
      {"tuic", proto::Tuic{.uuid = "u", .password = "p", .udp_relay_mode = "quic"},
       R"({"password":"p","udp_relay_mode":"quic","uuid":"u","zero_rtt_handshake":false})"},
      {"tuic modes in any case",
       proto::Tuic{.uuid = "u", .password = "p", .congestion_control = " BBR", .udp_relay_mode = "Native"},
       R"({"congestion_control":"bbr","password":"p","udp_relay_mode":"native","uuid":"u","zero_rtt_handshake":false})"},
      // A name sing-box does not know stops the whole document: the core's default is left to it.
      {"tuic modes the core does not know",
       proto::Tuic{.uuid = "u", .password = "p", .congestion_control = "bbr_meta_v2", .udp_relay_mode = "fast"},
       R"({"password":"p","uuid":"u","zero_rtt_handshake":false})"},
      {"ssh without host keys", proto::Ssh{.user = "root", .private_key = "k"}, R"({"private_key":"k","user":"root"})"},
      {"shadowsocks plugin as stored", proto::Shadowsocks{.method = "aes-128-gcm", .password = "p", .plugin = "obfs-local", .plugin_opts = "obfs=http"},
       R"({"method":"aes-128-gcm","password":"p","plugin":"obfs-local","plugin_opts":"obfs=http"})"},
      {"naive needs tls", proto::Naive{}, R"({"password":"","quic":false,"tls":{"enabled":true},"username":""})"},
      {"anytls needs tls", proto::AnyTls{.password = "p"}, R"({"password":"p","tls":{"enabled":true}})"},
      {"trojan without tls gets none", proto::Trojan{.password = "p"}, R"({"password":"p"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stem n yields the id behind the tag and the host name n.example.com that are checked
    // below.
    auto out = singbox_outbound_for_node(node_of("n", c.config));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    testing::keep_singbox_for_judges("outbound", out->main.dump());
    // A copy, so that erasing keys leaves the outbound in out as it was returned.
    Json main = out->main;
    EXPECT_EQ(main["tag"], "node-n000000000000000");
    EXPECT_EQ(main["server"], "n.example.com");
    // These keys are the same kind of boilerplate in each row; removing them keeps the table down
    // to what the protocol itself writes.
    for (auto key : {"type", "tag", "server", "server_port"}) main.erase(key);
    EXPECT_EQ(main, parse(c.expected));
    // None of these protocols needs a carrier, so nothing but the main object may appear.
    EXPECT_TRUE(out->auxiliary.empty());
  }

  // Tor has no server of its own, so neither server nor port is written. The second argument
  // replaces the tag derived from the node id.
  auto tor = singbox_outbound_for_node(node_of("t", proto::Tor{.executable_path = tor_exe}), "hop");
  ASSERT_TRUE(tor.has_value());
  EXPECT_EQ(tor->main, (Json{{"type", "tor"}, {"tag", "hop"}, {"executable_path", tor_exe}}));
}

// The carrier makes the connection to the real server, and the shadowsocks outbound runs inside
// it. Both objects must agree on the carrier's tag, or the detour would point at nothing.
TEST(SingboxOutboundForNode, RunsShadowsocksThroughItsShadowTlsCarrier) {
  auto node = node_of("s", proto::Shadowsocks{.method = "aes-128-gcm", .password = "p",
                                               .shadow_tls = ShadowTlsOpts{.host = "sni", .password = "sp", .version = 3}});
  node.server = "ss.example.com";
  // A nameserver for a host name makes a domain_resolver appear; the carrier needs it because it
  // is the one that holds the host name.
  node.server_dns = ServerDns{.nameservers = {"1.1.1.1"}};
  auto out = singbox_outbound_for_node(node, "T");
  ASSERT_TRUE(out.has_value());
  // The main object gives up its address: server is empty and the port is 0, and detour leads to
  // the carrier.
  EXPECT_EQ(out->main["server"], "");
  EXPECT_EQ(out->main["server_port"], 0);
  EXPECT_EQ(out->main["detour"], "T-shadowtls");
  // Has to hold before the carrier is read by index below.
  ASSERT_EQ(out->auxiliary.size(), 1u);
  testing::keep_singbox_for_judges("outbound", Json{out->main, out->auxiliary[0]}.dump());
  const auto& carrier = out->auxiliary[0];
  // The resolver tag is spliced in from the main object, which requires both objects to carry the
  // same one. The carrier's own tag is the given tag plus "-shadowtls".
  EXPECT_EQ(carrier, parse(R"({"domain_resolver":")" + out->main["domain_resolver"].get<std::string>() +
                           R"(","password":"sp","server":"ss.example.com","server_port":443,"tag":"T-shadowtls",
                           "tls":{"enabled":true,"server_name":"sni"},"type":"shadowtls","version":3})"));

  // The stored fingerprint is trimmed and lowercased before it is compared with the known names: "
  // Chrome" is written as chrome.
  std::get<proto::Shadowsocks>(node.config).shadow_tls->fingerprint = " Chrome";
  out = singbox_outbound_for_node(node);
  ASSERT_TRUE(out.has_value());
  testing::keep_singbox_for_judges("outbound", Json{out->main, out->auxiliary[0]}.dump());
  EXPECT_EQ(out->auxiliary[0]["tls"]["utls"], parse(R"({"enabled":true,"fingerprint":"chrome"})"));
  // One the core does not know would stop the whole document: none is written.
  std::get<proto::Shadowsocks>(node.config).shadow_tls->fingerprint = "netscape";
  out = singbox_outbound_for_node(node);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->auxiliary[0]["tls"].contains("utls"));
}

// An endpoint differs from an outbound in where the server goes: address and port sit in the peer,
// not at the top level. The peer accepts all IPv4 and IPv6 destinations.
TEST(SingboxOutboundForNode, WritesWireGuardAsEndpoint) {
  auto node = node_of("w", proto::WireGuard{.local_address = {}, .private_key = "k", .peer_public_key = "pub"});
  auto out = singbox_outbound_for_node(node);
  ASSERT_TRUE(out.has_value());
  // The empty address list is written as [], while mtu and reserved stay out until they are set.
  EXPECT_EQ(out->main, parse(R"({"address":[],"peers":[{"address":"w.example.com","allowed_ips":["0.0.0.0/0","::/0"],
      "port":443,"public_key":"pub"}],"private_key":"k","tag":"node-w000000000000000","type":"wireguard"})"));
  std::get<proto::WireGuard>(node.config).reserved = {0, 255};
  std::get<proto::WireGuard>(node.config).mtu = 1280;
  out = singbox_outbound_for_node(node);
  EXPECT_EQ(out->main["mtu"], 1280);
  // The reserved bytes are written as numbers, including a leading zero, and belong to the peer.
  EXPECT_EQ(out->main["peers"][0]["reserved"], parse("[0,255]"));
}

// A share link keeps an IPv6 server in brackets; every server field takes
// the bare address.
TEST(SingboxOutboundForNode, BracketedIpv6ServerIsWrittenBare) {
  auto trojan = trojan_node("t");
  trojan.server = "[2001:db8::1]";
  EXPECT_EQ(singbox_outbound_for_node(trojan)->main["server"], "2001:db8::1");
  auto carried = node_of("s", proto::Shadowsocks{.method = "aes-128-gcm", .password = "p",
                                                  .shadow_tls = ShadowTlsOpts{.host = "sni", .password = "sp", .version = 3}});
  // Blanks and brackets are removed together. The check reads the carrier since the main object's
  // server is empty when ShadowTLS is used.
  carried.server = " [2001:db8::2] ";
  EXPECT_EQ(singbox_outbound_for_node(carried)->auxiliary.at(0)["server"], "2001:db8::2");
  auto wg = node_of("w", proto::WireGuard{.local_address = {"10.0.0.2/32"}, .private_key = "k", .peer_public_key = "p"});
  wg.server = "[2001:db8::3]";
  // WireGuard takes a separate path for its address, so the peer field needs a check of its own.
  EXPECT_EQ(singbox_outbound_for_node(wg)->main["peers"][0]["address"], "2001:db8::3");
}

// Accepts an address with an optional prefix length and refuses the node if a single entry is
// wrong; dropping just the bad entry would start the tunnel with fewer addresses than stored.
TEST(SingboxOutboundForNode, WireGuardLocalAddressesMustBeIpPrefixes) {
  struct Case {
    std::vector<std::string> stored;
    std::optional<std::vector<std::string>> written;  // nothing: the node is refused
  };
  using Texts = std::vector<std::string>;
  const Case cases[] = {
      {{"172.19.0.1/32", "fdfe::1/126"}, Texts{"172.19.0.1/32", "fdfe::1/126"}},
      {{" 10.0.0.2/0 ", "::/128"}, Texts{"10.0.0.2/0", "::/128"}},
      {{"10.0.0.2", "fd00::2"}, Texts{"10.0.0.2/32", "fd00::2/128"}},  // a bare address stands for itself
      {{"172.19.0.1/128"}, std::nullopt},
      {{"10.0.0.2/32", "fd00::2/129"}, std::nullopt},
      {{"10.0.0.2/"}, std::nullopt},
      {{"10.0.0.2/+8"}, std::nullopt},
      {{"10.0.0.2/08"}, std::nullopt},
      {{"10.0.0.2/x"}, std::nullopt},
      {{"10.0.0.256/8"}, std::nullopt},
      {{"wg.example/32"}, std::nullopt},
      {{"[fd00::2]/64"}, std::nullopt},
      {{""}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.stored));
    auto node = node_of("w", proto::WireGuard{.local_address = c.stored, .private_key = "k", .peer_public_key = "p"});
    node.name = "WG";
    const auto out = singbox_outbound_for_node(node);
    if (c.written) {
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_EQ(out->main["address"], Json(*c.written));
    } else {
      ASSERT_FALSE(out.has_value());
      // One fixed message serves all of these cases; it repeats neither the node's name nor the
      // faulty address.
      EXPECT_EQ(out.error().message(), "config error: wireguard 本地地址不是有效的 IP 前缀");
    }
  }
}

// Covers which stored TLS fields reach the document. The result is no value when TLS is off, so
// the caller can leave the key out.
TEST(OutboundTls, BuildsTlsUtlsAndReality) {
  struct Case {
    std::string_view name;
    TlsConfig tls;
    std::optional<std::string> expected;
  };
  // A reality key turns TLS on even when enabled is false, and it brings uTLS with it, using
  // chrome if no usable fingerprint is stored. Without reality an unknown fingerprint is simply
  // dropped. An empty server name is written as stored, whereas insecure = false and an empty alpn
  // list are left out.
  const Case cases[] = {
      {"disabled", TlsConfig{.enabled = false, .server_name = "x"}, std::nullopt},
      {"reality key alone enables", TlsConfig{.enabled = false, .reality_public_key = "pk"},
       R"({"enabled":true,"reality":{"enabled":true,"public_key":"pk"},"utls":{"enabled":true,"fingerprint":"chrome"}})"},
      {"fingerprint cleaned", TlsConfig{.enabled = true, .utls_fingerprint = " Chrome "},
       R"({"enabled":true,"utls":{"enabled":true,"fingerprint":"chrome"}})"},
      {"unknown fingerprint dropped", TlsConfig{.enabled = true, .utls_fingerprint = "randomized"}, R"({"enabled":true})"},
      {"blank fingerprint with reality", TlsConfig{.enabled = true, .utls_fingerprint = "  ", .reality_public_key = "pk", .reality_short_id = "ab"},
       R"({"enabled":true,"reality":{"enabled":true,"public_key":"pk","short_id":"ab"},"utls":{"enabled":true,"fingerprint":"chrome"}})"},
      {"empty sni, insecure false, empty alpn", TlsConfig{.enabled = true, .server_name = "", .insecure = false, .alpn = std::vector<std::string>{}},
       R"({"enabled":true,"server_name":""})"},
      {"insecure and alpn", TlsConfig{.enabled = true, .insecure = true, .alpn = std::vector<std::string>{"h2", "http/1.1"}},
       R"({"alpn":["h2","http/1.1"],"enabled":true,"insecure":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tls = outbound_tls(c.tls);
    // Checking both sides together means that expected is known to hold a value wherever it is
    // read below.
    ASSERT_EQ(tls.has_value(), c.expected.has_value());
    if (tls) {
      testing::keep_singbox_for_judges("outbound", Json{{"tls", *tls}}.dump());
      EXPECT_EQ(*tls, parse(*c.expected));
    }
  }
  EXPECT_FALSE(outbound_tls(std::nullopt));

  auto anytls = node_of("a", proto::AnyTls{});
  // Anytls cannot run without TLS, so it is switched on, but the name stored in the disabled
  // settings is not carried over.
  anytls.tls = TlsConfig{.enabled = false, .server_name = "sni"};
  EXPECT_EQ(singbox_outbound_for_node(anytls)->main["tls"], parse(R"({"enabled":true})"));
}

// Values go over as stored, without repair: the ws path "p" gets no leading slash.
TEST(OutboundTransport, CopiesStoredValues) {
  struct Case {
    std::string_view name;
    Transport transport;
    std::optional<std::string> expected;
  };
  // A field that was never set is omitted, but an explicit value is written even when it is zero
  // or an empty host list. Empty ws headers are the exception and disappear. The host is a list
  // for http and a single text for httpupgrade.
  const Case cases[] = {
      {"tcp", transport::Tcp{}, std::nullopt},
      {"ws bare, zero early data", transport::Ws{.headers = std::map<std::string, std::string>{}, .max_early_data = 0},
       R"({"max_early_data":0,"type":"ws"})"},
      {"ws full", transport::Ws{.path = "p", .headers = std::map<std::string, std::string>{{"Host", "h"}}},
       R"({"headers":{"Host":"h"},"path":"p","type":"ws"})"},
      {"grpc", transport::Grpc{.service_name = "svc"}, R"({"service_name":"svc","type":"grpc"})"},
      {"http empty host list", transport::Http{.host = std::vector<std::string>{}}, R"({"host":[],"type":"http"})"},
      {"httpupgrade single host", transport::HttpUpgrade{.path = "/u", .host = "h"}, R"({"host":"h","path":"/u","type":"httpupgrade"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = outbound_transport(c.transport);
    ASSERT_EQ(t.has_value(), c.expected.has_value());
    if (t) {
      // A transport is not a document by itself, so it is wrapped under the key it has inside an
      // outbound.
      testing::keep_singbox_for_judges("outbound", Json{{"transport", *t}}.dump());
      EXPECT_EQ(*t, parse(*c.expected));
    }
  }
}

// A nameserver given by name must itself be resolved first, which is why a literal address
// outranks encryption when one is picked for a node.
TEST(NodeResolver, ChoosesLiteralEncryptedFirstAndTagsByContent) {
  // The name servers belong to the node, so each case needs a server and a list of its own.
  auto with = [](std::string server, std::vector<std::string> nameservers) {
    auto n = trojan_node("r");
    n.server = std::move(server);
    n.server_dns = ServerDns{.nameservers = std::move(nameservers)};
    return n;
  };
  struct Case {
    std::string_view name;
    ProxyNode node;
    std::optional<std::string> host;
  };
  // The ranking is literal and encrypted, then literal and plain, then named and encrypted; among
  // equals the first listed wins. A server that is already an IP address needs no resolver, even
  // with blanks and brackets around it. "system" and entries that do not parse are skipped, and a
  // list with nothing else gives no resolver.
  const Case cases[] = {
      {"system only", with("a.example", {"system"}), std::nullopt},
      {"literal encrypted beats literal plain", with("a.example", {"192.0.2.1", "tls://192.0.2.2"}), "192.0.2.2"},
      {"literal plain beats named encrypted", with("a.example", {"https://dns.example/dns-query", "192.0.2.1"}), "192.0.2.1"},
      {"first of equals", with("a.example", {"https://one.example/dns-query", "https://two.example/dns-query"}), "one.example"},
      {"ipv6 server in brackets", with(" [2001:db8::1] ", {"192.0.2.1"}), std::nullopt},
      {"ipv4 server", with("192.0.2.10", {"192.0.2.1"}), std::nullopt},
      {"nothing parses", with("a.example", {"", "system", "bogus://x"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = node_resolver(c.node);
    ASSERT_EQ(r.has_value(), c.host.has_value());
    if (r) {
      EXPECT_EQ(r->address.host, *c.host);
    }
  }
  // A bare address and its full udp form with port 53 give one tag, and the node's server plays no
  // part in it. Nodes with the same name server can thus share one DNS entry, while port 5353
  // makes a different one.
  const auto a = node_resolver(with("a.example", {"192.0.2.1"}));
  const auto b = node_resolver(with("b.example", {"udp://192.0.2.1:53"}));
  const auto c = node_resolver(with("a.example", {"192.0.2.1:5353"}));
  EXPECT_EQ(a->tag, b->tag);
  EXPECT_NE(a->tag, c->tag);
  // "dns-node-" takes 9 characters and the shortened digest 12, which makes 21.
  EXPECT_EQ(a->tag.size(), 21u);
  EXPECT_TRUE(a->tag.starts_with("dns-node-"));
  // The tag is the digest of "kind|host|port|path".
  EXPECT_EQ(short_hash_tag(DnsServerAddress{.host = "192.0.2.1", .kind = DnsServerKind::Tls}), "dns-node-4cb3f30a2a51");

  // The node's host is already fixed to an address here, so there is no name left to resolve and
  // no resolver may be written.
  auto pinned = with("a.example", {"192.0.2.1"});
  pinned.server_dns->host = "203.0.113.1";
  EXPECT_FALSE(singbox_outbound_for_node(pinned)->main.contains("domain_resolver"));
  // The outbound must refer to the very tag node_resolver gives, or it would name a DNS server
  // that is not in the document.
  EXPECT_EQ(singbox_outbound_for_node(with("a.example", {"192.0.2.1"}))->main["domain_resolver"], a->tag);
}

}  // namespace
}  // namespace brevanto::config
