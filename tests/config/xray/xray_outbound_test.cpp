/*
 * Checks the JSON that a proxy node turns into for Xray, and the nodes that are refused instead.
 * Small builders make nodes, tables pair them with the expected JSON or error text, and one loop
 * per table runs them. The parts are tested at three levels: protocol settings alone, stream
 * settings alone, and the whole outbound with its tag, socket options and refusals. The last test
 * covers a later pass that edits a finished list of outbounds in place. The tests that count
 * warnings share one captured application log, so they must clear it before the calls they judge.
 */
#include <gtest/gtest.h>

#include "config/xray/xray_parts.hpp"
#include "config/config_fixtures.hpp"
#include "support/log_capture.hpp"

namespace brevanto::config {
namespace {

using testing::node_of;
using testing::trojan_node;

// Both arguments default to an empty optional, which gives a node with neither transport nor TLS.
// The flow is present but blank, so the rows built from here also show that a blank flow writes no
// "flow" key.
ProxyNode vless(std::optional<Transport> transport = {}, std::optional<TlsConfig> tls = {}) {
  auto n = node_of("vl", proto::Vless{.uuid = "u", .flow = std::string()});
  n.transport = std::move(transport);
  n.tls = std::move(tls);
  return n;
}

// A key that is present marks the node as REALITY even when it is blank: reality("") is still
// refused over HttpUpgrade and still gives "security":"reality" over gRPC.
TlsConfig reality(std::string key = "pk") { return TlsConfig{.enabled = true, .reality_public_key = std::move(key)}; }

// Folds success and failure into one string, so a single table can hold accepted and refused
// nodes. It takes the bare text of the error, not message(), which puts "config error: " in front.
std::string refusal(const ProxyNode& node) {
  auto r = xray_outbound_with_transport(node);
  return r ? std::string("accepted") : r.error().text;
}

// A node can break more than one rule, and the user sees only the first. VLESS over Http with
// REALITY breaks both the REALITY rule and the h2 rule, and must report REALITY; the same node
// without a REALITY key falls through to the h2 text.
TEST(XrayOutbound, RefusalsComeInTheirOrder) {
  const std::string reality_text = "REALITY only supports tcp/grpc/xhttp transports under Xray";
  const std::string h2_text =
      "h2/http transport was removed in Xray v26: node filtered from this config (sing-box/mihomo still serve it, or "
      "switch the node to ws/grpc/xhttp)";
  // The transport is what must be reported here, with no word about the protocol.
  auto tuic_on_http = node_of("tu", proto::Tuic{.uuid = "u", .password = "p"});
  tuic_on_http.transport = transport::Http{};
  auto unknown = node_of("un", proto::Unknown{});
  unknown.protocol = Protocol::Vless;  // the config decides, not the protocol field
  auto obfs = node_of("hy", proto::Hysteria2{.password = "p", .obfs = std::string("salamander")});
  // REALITY needs TLS switched on as well as a key: Ws with a key but enabled = false is accepted,
  // while Ws with reality() is not.
  const struct {
    ProxyNode node;
    std::string expected;
  } cases[] = {
      {vless(transport::Ws{}, reality()), reality_text},
      {vless(transport::HttpUpgrade{}, reality("")), reality_text},
      {vless(transport::Http{}, reality()), reality_text},
      {vless(transport::Ws{}, TlsConfig{.enabled = false, .reality_public_key = "pk"}), "accepted"},
      {vless(transport::Grpc{}, reality()), "accepted"},
      {vless(transport::Http{}, TlsConfig{.enabled = true}), h2_text},
      {vless(transport::Http{}), h2_text},
      {tuic_on_http, h2_text},
      {obfs, "hysteria2 obfs is not supported by Xray"},
      {unknown, "protocol unknown is not supported by Xray"},
      {node_of("na", proto::Naive{}), "protocol naive is not supported by Xray"},
  };
  // Comparing the full text, not just the failure, is what pins the order of the checks.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.node), c.expected) << c.node.name;
}

// Calls the step below the transport layer, which yields a pair of Xray protocol name and settings
// object. The name can differ from the node's own: Hysteria2 comes out as "hysteria" with version
// 2.
TEST(XrayOutbound, ProtocolSettingsFollowTheNode) {
  auto ss = node_of("ss", proto::Shadowsocks{.method = "AES-256-GCM", .password = "p"});
  auto vmess = node_of("vm", proto::Vmess{.uuid = "u", .alter_id = 0, .security = ""});
  // Padding and capitals are deliberate: the flow must come out trimmed and in lower case.
  auto vision = node_of("vv", proto::Vless{.uuid = "u", .flow = " XTLS-RPRX-Vision-UDP443 "});
  // A blank obfs counts as none, so this node passes where "salamander" is refused. Its password
  // is missing from the settings because it travels in the stream settings as "auth".
  auto hy = node_of("hy", proto::Hysteria2{.password = "p", .obfs = std::string()});
  // A login is written only when it is complete. Without a password, or with a blank one as in the
  // HTTP node below, the whole "users" list is left out and the user name goes with it.
  auto socks = node_of("so", proto::Socks5{.username = "u"});
  auto socks_auth = node_of("sa", proto::Socks5{.username = "u", .password = "p"});
  auto http = node_of("ht", proto::Http{.username = "u", .password = ""});
  auto http_auth = node_of("ha", proto::Http{.username = "u", .password = "p"});
  http_auth.server = "[2001:db8::3]";
  auto trojan_v6 = trojan_node("t6");
  trojan_v6.server = " [2001:db8::4] ";
  // With no local address the "address" key stays as an empty list, while the unset pre-shared
  // key, reserved bytes and MTU leave no key at all.
  auto wg = node_of("wg", proto::WireGuard{.private_key = "k", .peer_public_key = "pub"});
  wg.server = "10.0.0.1";
  auto wg_v6 = wg;
  wg_v6.server = "2001:db8::1";
  auto wg_bracketed = wg;
  wg_bracketed.server = " [2001:db8::2] ";
  // Bare interface addresses stand for themselves alone.
  auto wg_full = node_of("wf", proto::WireGuard{.local_address = {"10.1.0.2", " fd00::2 ", "10.2.0.0/16"},
                                                 .private_key = "k",
                                                 .peer_public_key = "pub",
                                                 .pre_shared_key = "psk",
                                                 .reserved = {1, 2, 255},
                                                 .mtu = 1280});
  const struct {
    ProxyNode node;
    std::string protocol;
    Json settings;
  } cases[] = {
      {ss, "shadowsocks",
       Json::parse(R"({"servers":[{"address":"ss.example.com","level":1,"method":"AES-256-GCM","ota":false,
                      "password":"p","port":443}]})")},
      {vmess, "vmess",
       Json::parse(R"({"vnext":[{"address":"vm.example.com","port":443,"users":[{"alterId":0,
                      "email":"user@brevanto.local","id":"u","security":""}]}]})")},
      {vless(), "vless",
       Json::parse(R"({"vnext":[{"address":"vl.example.com","port":443,"users":[{"email":"user@brevanto.local",
                      "encryption":"none","id":"u"}]}]})")},
      // The flow in the form the support check judged it.
      {vision, "vless",
       Json::parse(R"({"vnext":[{"address":"vv.example.com","port":443,"users":[{"email":"user@brevanto.local",
                      "encryption":"none","flow":"xtls-rprx-vision-udp443","id":"u"}]}]})")},
      {trojan_node("tr"), "trojan",
       Json::parse(R"({"servers":[{"address":"tr.example.com","level":1,"password":"pw","port":443}]})")},
      {hy, "hysteria", Json::parse(R"({"address":"hy.example.com","port":443,"version":2})")},
      {socks, "socks", Json::parse(R"({"servers":[{"address":"so.example.com","port":443}]})")},
      {socks_auth, "socks",
       Json::parse(R"({"servers":[{"address":"sa.example.com","port":443,"users":[{"level":1,"pass":"p","user":"u"}]}]})")},
      // The servers list every Xray and v2ray reads, not the flat form.
      {http, "http", Json::parse(R"({"servers":[{"address":"ht.example.com","port":443}]})")},
      {http_auth, "http",
       Json::parse(R"({"servers":[{"address":"2001:db8::3","port":443,"users":[{"level":1,"pass":"p","user":"u"}]}]})")},
      // A server field takes the bare address; brackets only where a port joins it.
      {trojan_v6, "trojan",
       Json::parse(R"({"servers":[{"address":"2001:db8::4","level":1,"password":"pw","port":443}]})")},
      {wg, "wireguard",
       Json::parse(R"({"address":[],"peers":[{"endpoint":"10.0.0.1:443","publicKey":"pub"}],"secretKey":"k"})")},
      {wg_v6, "wireguard",
       Json::parse(R"({"address":[],"peers":[{"endpoint":"[2001:db8::1]:443","publicKey":"pub"}],"secretKey":"k"})")},
      {wg_bracketed, "wireguard",
       Json::parse(R"({"address":[],"peers":[{"endpoint":"[2001:db8::2]:443","publicKey":"pub"}],"secretKey":"k"})")},
      {wg_full, "wireguard",
       Json::parse(R"({"address":["10.1.0.2/32","fd00::2/128","10.2.0.0/16"],"mtu":1280,"peers":[{"endpoint":"wf.example.com:443",
                      "preSharedKey":"psk","publicKey":"pub"}],"reserved":[1,2,255],"secretKey":"k"})")},
  };
  for (const auto& c : cases) {
    auto part = xray_outbound_for_node(c.node);
    // Stops the test before an error result is dereferenced; the rows after it then do not run.
    ASSERT_TRUE(part) << c.node.name;
    EXPECT_EQ(part->first, c.protocol) << c.node.name;
    EXPECT_EQ(part->second, c.settings) << c.node.name;
  }
}

// The tag is "node-" plus at most the first 16 characters of the id: the 32-character id is cut in
// half, and "short" is used whole. A change here also changes the names by which other parts of a
// config refer to the outbound.
TEST(XrayOutbound, TagAndNameResolution) {
  auto node = trojan_node("ab");
  node.id = "0123456789abcdef0123456789abcdef";
  // The node has its own nameservers and a host name to resolve, so a domainStrategy is needed.
  // With no transport or TLS, streamSettings exists just to carry that sockopt.
  node.server_dns = ServerDns{.nameservers = {"1.1.1.1"}};
  auto out = xray_outbound_with_transport(node);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["tag"], "node-0123456789abcdef");
  EXPECT_EQ((*out)["streamSettings"], Json::parse(R"({"sockopt":{"domainStrategy":"UseIP"}})"));

  node.id = "short";
  // The nameservers are still set, but a literal address has nothing to resolve, so no sockopt is
  // written. Padding and brackets must not make it look like a host name.
  node.server = " [2001:db8::1] ";
  out = xray_outbound_with_transport(node);
  EXPECT_EQ((*out)["tag"], "node-short");
  EXPECT_FALSE(out->contains("streamSettings"));

  // The opposite half: a host name without nameservers of its own gets no sockopt either, so both
  // conditions are required.
  node.server = "host.example";
  node.server_dns.reset();
  EXPECT_FALSE(xray_outbound_with_transport(node)->contains("streamSettings"));
}

// Written without its plugin or carrier the node would connect without its
// layer, so the outbound is refused; a blank plugin is no plugin.
TEST(XrayOutbound, ShadowsocksPluginOrShadowTlsIsRefused) {
  auto ss = node_of("ss", proto::Shadowsocks{.method = "aes-128-gcm", .password = "p", .plugin = "obfs-local"});
  ASSERT_FALSE(xray_outbound_with_transport(ss));
  EXPECT_EQ(xray_outbound_with_transport(ss).error().message(), "config error: SIP003 plugins are not supported by Xray");
  std::get<proto::Shadowsocks>(ss.config).plugin = "  ";
  ASSERT_TRUE(xray_outbound_with_transport(ss));
  // The plugin is still blank at this point, so the refusal can come only from the ShadowTLS
  // options.
  std::get<proto::Shadowsocks>(ss.config).shadow_tls = ShadowTlsOpts{.host = "h", .password = "sp", .version = 3};
  ASSERT_FALSE(xray_outbound_with_transport(ss));
}

// The result is an empty optional when there is nothing to say: no transport, or plain Tcp,
// without TLS. Once TLS is on, "network":"tcp" is spelled out beside it.
TEST(XrayStreamSettings, TransportAndSecurity) {
  // Hysteria2 gets its own network and settings without any transport on the node. Its password is
  // written as "auth" even when blank, unlike most blank fields in this table.
  auto hy = node_of("hy", proto::Hysteria2{.password = ""});
  auto hy_tls = hy;
  hy_tls.tls = TlsConfig{.enabled = true, .server_name = "sni"};
  // Blank server names, empty ALPN lists and zero early data leave no key. For WebSocket, "Host"
  // wins over "host", giving "H", and "HOST" gives no host. REALITY falls back to the "chrome"
  // fingerprint when none is named or it is blank, and writes its public key even if blank. Its
  // row with insecure = true must show no trace of that flag.
  const struct {
    ProxyNode node;
    std::optional<Json> expected;
  } cases[] = {
      {vless(), std::nullopt},
      {vless(transport::Tcp{}), std::nullopt},
      {vless({}, TlsConfig{.enabled = true}), Json::parse(R"({"network":"tcp","security":"tls","tlsSettings":{}})")},
      {vless(transport::Tcp{}, TlsConfig{.enabled = true, .server_name = "", .alpn = std::vector<std::string>{}}),
       Json::parse(R"({"network":"tcp","security":"tls","tlsSettings":{}})")},
      {vless({}, TlsConfig{.enabled = true, .server_name = "a", .alpn = std::vector<std::string>{"h2", "http/1.1"},
                           .utls_fingerprint = "firefox"}),
       Json::parse(R"({"network":"tcp","security":"tls","tlsSettings":{"alpn":["h2","http/1.1"],
                      "fingerprint":"firefox","serverName":"a"}})")},
      {vless(transport::Ws{.headers = std::map<std::string, std::string>{{"Host", "H"}, {"host", "h"}},
                           .max_early_data = 0}),
       Json::parse(R"({"network":"ws","wsSettings":{"host":"H"}})")},
      {vless(transport::Ws{.path = "/p", .headers = std::map<std::string, std::string>{{"HOST", "x"}},
                           .max_early_data = 2048}),
       Json::parse(R"({"network":"ws","wsSettings":{"maxEarlyData":2048,"path":"/p"}})")},
      {vless(transport::Grpc{.service_name = ""}), Json::parse(R"({"network":"grpc","grpcSettings":{}})")},
      {vless(transport::Grpc{}, TlsConfig{.enabled = false, .reality_public_key = "pk"}),
       Json::parse(R"({"network":"grpc","grpcSettings":{}})")},
      {vless(transport::Grpc{.service_name = "s"}, reality("")),
       Json::parse(R"({"grpcSettings":{"serviceName":"s"},"network":"grpc","realitySettings":{"fingerprint":"chrome",
                      "publicKey":"","show":false},"security":"reality"})")},
      {vless({}, TlsConfig{.enabled = true, .server_name = "sni", .insecure = true, .utls_fingerprint = "",
                           .reality_public_key = "pk", .reality_short_id = "ab"}),
       Json::parse(R"({"network":"tcp","realitySettings":{"fingerprint":"chrome","publicKey":"pk","serverName":"sni",
                      "shortId":"ab","show":false},"security":"reality"})")},
      {vless(transport::HttpUpgrade{.path = "/u", .host = "h"}),
       Json::parse(R"({"httpupgradeSettings":{"host":"h","path":"/u"},"network":"httpupgrade"})")},
      // The HTTP look of plain TCP: GET and "/" unless the node names its own.
      {vless(transport::TcpHttp{}),
       Json::parse(R"({"network":"tcp","tcpSettings":{"header":{"type":"http","request":{"method":"GET",
                      "path":["/"],"version":"1.1"}}}})")},
      {vless(transport::TcpHttp{.method = "POST", .path = std::vector<std::string>{"/a", "/b"},
                                .host = std::vector<std::string>{"h1", "h2"}},
             TlsConfig{.enabled = true}),
       Json::parse(R"({"network":"tcp","security":"tls","tlsSettings":{},"tcpSettings":{"header":{"type":"http",
                      "request":{"headers":{"Host":["h1","h2"]},"method":"POST","path":["/a","/b"],"version":"1.1"}}}})")},
      {hy, Json::parse(R"({"hysteriaSettings":{"auth":"","version":2},"network":"hysteria"})")},
      {hy_tls, Json::parse(R"({"hysteriaSettings":{"auth":"","version":2},"network":"hysteria","security":"tls",
                              "tlsSettings":{"serverName":"sni"}})")},
  };
  // The log outlives a single test, so lines left by earlier ones would break the emptiness check
  // below.
  testing::clear_app_log();
  // Nearly all rows share the node name "vl", so the expected JSON is printed too; an empty
  // expectation prints as null.
  for (const auto& c : cases) EXPECT_EQ(xray_stream_settings(c.node), c.expected) << c.node.name << " " << c.expected.value_or(Json()).dump();
  EXPECT_TRUE(testing::app_log_messages("xray_config").empty()) << "REALITY ignores insecure silently";
}

TEST(XrayStreamSettings, InsecureTlsSkipsTheCheckAndBadExtraIsWarnedAndLeftOut) {
  testing::clear_app_log();
  // The node list marks such a node "certificate check off": the core must
  // not check either.
  auto node = vless({}, TlsConfig{.enabled = true, .insecure = true});
  EXPECT_EQ(*xray_stream_settings(node),
            Json::parse(R"({"network":"tcp","security":"tls","tlsSettings":{"allowInsecure":true}})"));
  // An explicit false is the same as unset: the key disappears and is not written as false.
  node.tls->insecure = false;
  EXPECT_EQ(*xray_stream_settings(node), Json::parse(R"({"network":"tcp","security":"tls","tlsSettings":{}})"));

  // Only a non-empty JSON object is kept. Whitespace around it is fine, but trailing text such as
  // the x after {"a":1} spoils the whole value.
  const struct {
    std::string extra;
    bool kept;
  } extras[] = {{"{}", false}, {R"({"a":1})", true}, {"[1]", false}, {"3", false},
                {"not json", false}, {R"({"a":1} x)", false}, {" \r\n{\"a\":1}\t\n", true}};
  for (const auto& e : extras) {
    auto x = vless(transport::Xhttp{.path = "/x", .mode = "auto", .extra = e.extra});
    const auto settings = (*xray_stream_settings(x))["xhttpSettings"];
    EXPECT_EQ(settings.contains("extra"), e.kept) << e.extra;
    if (e.kept) EXPECT_EQ(settings["extra"], Json::parse(R"({"a":1})"));
    // A rejected extra costs only itself; the rest of the transport settings must survive.
    EXPECT_EQ(settings["mode"], "auto");
  }
  const auto lines = testing::app_log_messages("xray_config");
  // Five of the seven extras are dropped, and each gives one warning, including the empty object.
  // The count also proves that the two insecure TLS calls above logged nothing under this name.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "node vl: ignoring invalid xhttp extra");
}

// The pass appends one freedom outbound that splits the TLS hello, and points TLS outbounds at it
// through dialerProxy, which names the tag to dial through. The outbound is added even when the
// list is empty.
TEST(XrayTlsFragment, SendsTlsOutboundsThroughTheFragmenter) {
  std::vector<Json> empty;
  apply_xray_tls_fragment(empty);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], Json::parse(R"({"protocol":"freedom","settings":{"fragment":{"interval":"10-20",
                                     "length":"100-200","packets":"tlshello"}},"tag":"fragment-out"})"));

  // Entries a and b are to be changed: a must keep its domainStrategy beside the new key, and b
  // has no sockopt yet. The others must stay as they are: "TLS" does not match in capitals, a
  // number is not a security name, e has no stream settings, and f has a sockopt that is not an
  // object.
  std::vector<Json> list = {
      Json::parse(R"({"tag":"a","streamSettings":{"security":"tls","sockopt":{"domainStrategy":"UseIP"}}})"),
      Json::parse(R"({"tag":"b","streamSettings":{"security":"reality"}})"),
      Json::parse(R"({"tag":"c","streamSettings":{"security":"TLS"}})"),
      Json::parse(R"({"tag":"d","streamSettings":{"security":1}})"),
      Json::parse(R"({"tag":"e"})"),
      Json::parse(R"({"tag":"f","streamSettings":{"security":"tls","sockopt":"odd"}})"),
  };
  // The pass edits the list in place, so a copy is needed to prove that entries c to f did not
  // change.
  const auto before = list;
  apply_xray_tls_fragment(list);
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0]["streamSettings"]["sockopt"], Json::parse(R"({"dialerProxy":"fragment-out","domainStrategy":"UseIP"})"));
  EXPECT_EQ(list[1]["streamSettings"]["sockopt"], Json::parse(R"({"dialerProxy":"fragment-out"})"));
  for (std::size_t i = 2; i < 6; ++i) EXPECT_EQ(list[i], before[i]) << i;
  // The new outbound goes last, making 6 + 1 = 7, so existing entries keep their positions. Its
  // tag must equal the dialerProxy value written above, or the link between them is lost.
  EXPECT_EQ(list[6]["tag"], "fragment-out");
}

}  // namespace
}  // namespace brevanto::config
