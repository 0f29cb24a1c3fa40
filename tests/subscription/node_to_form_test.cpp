/*
 * Checks the way back from a stored node to a form draft. One test sends nodes through
 * node_to_draft and then draft_to_node and expects an equal node, so it uses only nodes whose
 * details the form can hold. The other turns drafts into JSON and compares the exact text, which
 * also covers nodes that lose details on the way. Together they fix what the form shows and what
 * it must not lose when a node is saved again.
 */
#include <gtest/gtest.h>

#include "domain/node_draft_json.hpp"
#include "domain/node_id.hpp"
#include "subscription/node_form.hpp"

namespace brevanto::subscription {
namespace {

using Texts = std::vector<std::string>;

// Builds a node just as the form would leave it, with source "manual" and an assigned id;
// otherwise the comparison of whole nodes would fail on those fields. The protocol is derived from
// the config, so the two cannot disagree.
ProxyNode form_node(ProtocolConfig config, std::optional<TlsConfig> tls, std::optional<Transport> transport) {
  // The initialisers run in the order written, so protocol_of reads config before the later line
  // moves it away. Swapping those two would read a moved-from value.
  return assign_node_id(ProxyNode{.name = "n",
                                  .server = "s.example",
                                  .protocol = protocol_of(config),
                                  .port = 443,
                                  .udp = true,
                                  .tls = std::move(tls),
                                  .transport = std::move(transport),
                                  .config = std::move(config),
                                  .source = "manual"});
}

TEST(NodeToDraft, RoundTripsThroughTheFormForEveryProtocolItCovers) {
  using namespace proto;
  // Optional fields are given values other than their defaults, so one that gets lost in the draft
  // breaks the equality.
  const TlsConfig full_tls{.enabled = true,
                           .server_name = "sni.example",
                           .insecure = true,
                           .alpn = Texts{"h2", "http/1.1"},
                           .utls_fingerprint = "chrome",
                           .reality_public_key = "pk",
                           .reality_short_id = "ab"};
  // TLS with no details, for nodes where only the switch has to survive.
  const TlsConfig on{.enabled = true};
  // Shadowsocks nodes carry transport::Tcp rather than none, because the draft writes "tcp" for a
  // node without a transport and reading that gives Tcp back. The http proxy node can go without
  // one, since its network field yields no transport on the way back. The shadow-tls password
  // "a;b=c" holds both separators of the option text, so it survives only if writing and reading
  // agree on the escaping.
  const std::vector<ProxyNode> nodes = {
      form_node(
          Shadowsocks{.method = "aes-128-gcm", .password = "p", .plugin = "obfs-local", .plugin_opts = "obfs=http"},
          std::nullopt, transport::Tcp{}),
      form_node(Shadowsocks{.method = "aes-128-gcm",
                            .password = "p",
                            .plugin = "shadow-tls",
                            .shadow_tls =
                                ShadowTlsOpts{.host = "h", .password = "a;b=c", .version = 2, .fingerprint = "ios"}},
                std::nullopt, transport::Tcp{}),
      form_node(Vmess{.uuid = "u", .alter_id = 0, .security = "auto"}, std::nullopt,
                transport::Ws{.path = "/w", .headers = std::map<std::string, std::string>{{"Host", "cdn.example"}}}),
      form_node(Vless{.uuid = "u", .flow = "xtls-rprx-vision", .packet_encoding = "packetaddr"}, full_tls,
                transport::Grpc{.service_name = "svc"}),
      form_node(Trojan{.password = "p"}, on, transport::Http{.path = "/h", .host = Texts{"a.example", "b.example"}}),
      form_node(Trojan{.password = "p"}, on, transport::HttpUpgrade{.path = "/u", .host = "h"}),
      form_node(Vless{.uuid = "u"}, on, transport::Xhttp{.path = "/x", .host = "h"}),
      form_node(Hysteria2{.password = "p", .up_mbps = 10, .down_mbps = 50, .obfs = "salamander", .obfs_password = "o"},
                on, std::nullopt),
      form_node(Tuic{.uuid = "u",
                     .password = "p",
                     .congestion_control = "bbr",
                     .udp_relay_mode = "quic",
                     .zero_rtt_handshake = true},
                full_tls, std::nullopt),
      form_node(Socks5{.username = "u", .password = "p"}, std::nullopt, std::nullopt),
      form_node(Http{.username = "u", .password = "p", .path = "/p"}, on, std::nullopt),
      form_node(Hysteria{.auth = "a", .up_mbps = 5, .obfs = "o"}, on, std::nullopt),
      form_node(ShadowTls{.version = 2, .password = "p"}, on, std::nullopt),
      form_node(Ssh{.user = "me", .password = "p", .private_key = "k", .private_key_passphrase = "pp"}, std::nullopt,
                std::nullopt),
      form_node(Naive{.username = "u", .password = "p", .quic = true}, on, std::nullopt),
      form_node(Tor{.executable_path = "/usr/bin/tor"}, std::nullopt, std::nullopt),
      form_node(WireGuard{.local_address = {"10.0.0.2/32", "fd00::2/128"},
                          .private_key = "k",
                          .peer_public_key = "pk",
                          .pre_shared_key = "psk",
                          .mtu = 1280},
                std::nullopt, std::nullopt),
      form_node(AnyTls{.password = "p"}, on, std::nullopt),
      form_node(Snell{.psk = "k", .version = 3, .obfs_mode = "tls", .obfs_host = "h"}, std::nullopt, std::nullopt),
      form_node(Masque{.private_key = "a",
                       .public_key = "b",
                       .ip = "172.16.0.2",
                       .ipv6 = "fd01::2",
                       .mtu = 1280,
                       .network = "h2",
                       .congestion_controller = "bbr"},
                on, std::nullopt),
  };
  for (const auto& node : nodes) {
    // The nodes have no labels of their own and share the name "n", so the draft's JSON tells
    // which one failed.
    SCOPED_TRACE(node_draft_to_json(node_to_draft(node)));
    // No fallback name is passed, so the node's name has to come back from the draft itself.
    auto back = draft_to_node(node_to_draft(node), std::nullopt);
    // Ends the test at the first node that fails to convert, because the next line dereferences
    // the result.
    ASSERT_TRUE(back.has_value()) << back.error();
    // Compares whole nodes, id and source included, so a field added to ProxyNode's equality has
    // to pass through the draft as well.
    EXPECT_EQ(*back, node);
  }
}

// The text is compared exactly, so the order of the keys matters, and a key missing from the
// expected text states that the field is left out.
TEST(NodeToDraft, FillsTheFormKeysOfEachNode) {
  using Headers = std::map<std::string, std::string>;
  struct Case {
    std::string_view name;
    // These nodes are built directly, without an assigned id, as the JSON has no id key. They can
    // also hold what the form would refuse, such as Protocol::Unknown with only raw text.
    ProxyNode node;
    // Omissions matter here: the snell row has neither its userkey nor its obfs_host "o", and its
    // host key shows "t" from the transport. The masque row has no network key at all, while other
    // nodes without a transport say "tcp".
    std::string json;
  };
  // Several rows fill two sources for one form key to fix which wins. The transport's path "/t"
  // hides the http proxy's own "/p", which shows only when there is no transport. Parsed
  // shadow-tls options replace the stored plugin "stored" and its "x=1". With both "Host" and
  // "host" headers the value of "Host" is shown, and it also sorts first in the map. Switched-off
  // TLS still shows its SNI and ALPN, so those entries stay visible in the form.
  const Case cases[] = {
      {"held as text", ProxyNode{.name = "r", .server = "x", .protocol = Protocol::Unknown, .port = 1, .raw = "{}"},
       R"({"protocol":"unknown","server":"x","port":1,"name":"r","network":"tcp"})"},
      {"vmess always shows its alter id",
       ProxyNode{.name = "v",
                 .server = "x",
                 .protocol = Protocol::Vmess,
                 .port = 1,
                 .transport = transport::Ws{.headers = Headers{{"Host", "A"}, {"host", "b"}}},
                 .config = proto::Vmess{.uuid = "u"}},
       R"({"protocol":"vmess","server":"x","port":1,"name":"v","uuid":"u","alterId":0,"security":"auto",)"
       R"("tls":false,"network":"ws","host":"A"})"},
      {"a host header in any spelling",
       ProxyNode{.name = "v",
                 .server = "x",
                 .protocol = Protocol::Vless,
                 .port = 1,
                 .tls = TlsConfig{.enabled = false, .server_name = "s", .alpn = Texts{"h2", "h3"}},
                 .transport = transport::Ws{.path = "/w", .headers = Headers{{"HOST", "c"}}},
                 .config = proto::Vless{.uuid = "u"}},
       R"({"protocol":"vless","server":"x","port":1,"name":"v","uuid":"u","packetEncoding":"xudp","path":"/w",)"
       R"("tls":false,"sni":"s","alpn":"h2,h3","network":"ws","host":"c"})"},
      {"http proxy path behind the transport's",
       ProxyNode{.name = "h",
                 .server = "x",
                 .protocol = Protocol::Http,
                 .port = 1,
                 .transport = transport::Ws{.path = "/t"},
                 .config = proto::Http{.path = "/p"}},
       R"({"protocol":"http","server":"x","port":1,"name":"h","path":"/t","tls":false,"network":"ws"})"},
      {"http proxy path alone, a node without a transport says tcp",
       ProxyNode{
           .name = "h", .server = "x", .protocol = Protocol::Http, .port = 1, .config = proto::Http{.path = "/p"}},
       R"({"protocol":"http","server":"x","port":1,"name":"h","path":"/p","tls":false,"network":"tcp"})"},
      {"snell shows its key twice",
       ProxyNode{.name = "s",
                 .server = "x",
                 .protocol = Protocol::Snell,
                 .port = 1,
                 .transport = transport::HttpUpgrade{.host = "t"},
                 .config = proto::Snell{.psk = "k", .version = 4, .userkey = "uk", .obfs_host = "o"}},
       R"({"protocol":"snell","server":"x","port":1,"name":"s","password":"k","psk":"k","version":4,)"
       R"("network":"httpupgrade","host":"t"})"},
      {"masque without its own network",
       ProxyNode{.name = "m",
                 .server = "x",
                 .protocol = Protocol::Masque,
                 .port = 1,
                 .config = proto::Masque{.private_key = "a", .public_key = "b"}},
       R"({"protocol":"masque","server":"x","port":1,"name":"m","privateKey":"a","tls":false,"publicKey":"b"})"},
      {"shadowsocks with shadow-tls",
       ProxyNode{.name = "ss",
                 .server = "x",
                 .protocol = Protocol::Shadowsocks,
                 .port = 1,
                 .config = proto::Shadowsocks{.method = "m",
                                              .password = "p",
                                              .plugin = "stored",
                                              .plugin_opts = "x=1",
                                              .shadow_tls = ShadowTlsOpts{.host = "h", .password = "q", .version = 3}}},
       R"({"protocol":"shadowsocks","server":"x","port":1,"name":"ss","password":"p","method":"m",)"
       R"("plugin":"shadow-tls","pluginOpts":"host=h;password=q;version=3","network":"tcp"})"},
  };
  for (const auto& c : cases) {
    // Names the row, since a long JSON mismatch alone does not say which rule broke.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(node_draft_to_json(node_to_draft(c.node)), c.json);
  }
}

}  // namespace
}  // namespace brevanto::subscription
