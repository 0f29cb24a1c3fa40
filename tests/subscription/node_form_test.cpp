/*
 * Checks how a typed draft becomes a proxy node: what is trimmed, which defaults each protocol
 * gets and which problem is reported first. The tests start from a draft made by form(), change
 * some of its fields and hand it to build(), which runs draft_to_node and returns the node; where
 * a failure is expected, draft_to_node is called directly. config_of then picks out the typed
 * protocol settings to compare. The last test uses node_from_form, which returns the node inside a
 * parse result, or an AppError. The tests share no state, so each can run alone.
 */
#include "subscription/node_form.hpp"

#include <gtest/gtest.h>

#include "domain/node_id.hpp"
#include "subscription/plugin_opts.hpp"
#include "support/sample_nodes.hpp"

namespace brevanto::subscription {
namespace {

using testing::config_of;
using Texts = std::vector<std::string>;

// The default server and port let a draft that names only its protocol get past those two checks,
// so a test reaches the protocol's own rules. Tests of the earlier checks pass " " or 0 instead.
ManualNodeDraft form(std::string protocol, std::string server = "h.example", std::uint16_t port = 443) {
  return ManualNodeDraft{.protocol = std::move(protocol), .server = std::move(server), .port = port};
}

// A failed conversion is recorded without ending the test, and an empty ProxyNode comes back, so
// later comparisons fail normally instead of reading a value that isn't there.
ProxyNode build(const ManualNodeDraft& draft, std::optional<std::string_view> fallback = std::nullopt) {
  auto node = draft_to_node(draft, fallback);
  // The streamed node.error() is evaluated only when the check fails, so it is not read from a
  // successful result.
  EXPECT_TRUE(node.has_value()) << draft.protocol << ": " << node.error();
  return node ? *node : ProxyNode{};
}

TEST(DraftToNode, FillsTheNodeFieldsAndNamesIt) {
  // The protocol matches in any case, while blanks around the server are trimmed. The generated
  // name uses the cleaned values: "VLESS", "  v.example " and 8443 give "vless-v.example-8443".
  auto draft = form("VLESS", "  v.example ", 8443);
  draft.uuid = " id ";
  draft.udp = false;
  auto node = build(draft);
  EXPECT_EQ(node.name, "vless-v.example-8443");
  EXPECT_EQ(node.protocol, Protocol::Vless);
  EXPECT_EQ(node.server, "v.example");
  EXPECT_EQ(node.port, 8443);
  EXPECT_EQ(node.udp, false);
  EXPECT_EQ(node.source, "manual");
  // Working the id out again from the finished node must give the id it already carries.
  EXPECT_EQ(node.id, assign_node_id(node).id);
  EXPECT_EQ(config_of<proto::Vless>(node), (proto::Vless{.uuid = "id", .packet_encoding = "xudp"}));

  // The draft's own name comes first, then the fallback, then the generated name. Each is trimmed,
  // and one that is blank after trimming counts as absent, so " " for both ends at the generated
  // name.
  EXPECT_EQ(build(draft, "  Fallback ").name, "Fallback");
  draft.name = " Mine ";
  EXPECT_EQ(build(draft, "Fallback").name, "Mine");
  draft.name = " ";
  EXPECT_EQ(build(draft, " ").name, "vless-v.example-8443");

  // The short spelling "wg" is accepted, but the generated name uses the full protocol name.
  auto wg = form("wg");
  wg.local_address = "10.0.0.2/32, fd00::2/128";
  wg.private_key = "k";
  wg.peer_public_key = "p";
  EXPECT_EQ(build(wg).name, "wireguard-h.example-443");

  // Tor is exempt from the server and port checks: an empty server becomes "localhost", port 0
  // passes, and the name is the bare protocol.
  auto tor = form("tor", "", 0);
  tor.executable_path = "/usr/bin/tor";
  node = build(tor);
  EXPECT_EQ(node.name, "tor");
  EXPECT_EQ(node.server, "localhost");
  EXPECT_EQ(config_of<proto::Tor>(node), (proto::Tor{.executable_path = "/usr/bin/tor"}));
}

// Checks run in the order protocol, server, port, then the protocol's own fields. Some rows break
// several rules at once to fix that order.
TEST(DraftToNode, ReportsTheFirstProblem) {
  struct Case {
    std::string_view name;
    ManualNodeDraft draft;
    std::string_view message;
  };
  // Takes the draft by value and returns the changed copy, so a table row can be written as one
  // expression.
  const auto with = [](ManualNodeDraft d, auto change) {
    change(d);
    return d;
  };
  const Case cases[] = {
      {"leading blank protocol", form(" vless"), "unsupported protocol:  vless"},
      {"unknown protocol", form("unknown"), "unsupported protocol: unknown"},
      {"no server even without port", form("trojan", " ", 0), "server is required"},
      {"no port", form("trojan", "h", 0), "port is required"},
      {"trojan", form("trojan"), "missing password"},
      {"vmess", form("vmess"), "missing uuid"},
      {"tuic", form("tuic"), "missing uuid"},
      {"hysteria", form("hy"), "missing auth"},
      {"hysteria2", form("hy2"), "missing password"},
      {"anytls", form("anytls"), "missing password"},
      {"shadowsocks", form("ss"), "missing password"},
      {"naive without username", with(form("naive"), [](auto& d) { d.password = "p"; }), "missing username"},
      {"naive without password", with(form("naive"), [](auto& d) { d.username = "u"; }), "missing password"},
      {"ssh", with(form("ssh"), [](auto& d) { d.user = "u"; }), "ssh: missing password or private key"},
      {"tor", form("tor"), "missing executable_path"},
      {"snell", form("snell"), "snell: missing psk"},
      {"shadowtls version", with(form("shadowtls"), [](auto& d) { d.version = 4; }),
       "shadowtls: version must be 1, 2, or 3"},
      {"wireguard separators only", with(form("wireguard"), [](auto& d) { d.local_address = ";"; }),
       "wireguard: missing local address"},
      {"wireguard key", with(form("wireguard"), [](auto& d) { d.local_address = "10.0.0.2/32"; }),
       "missing private_key"},
      {"wireguard peer",
       with(form("wireguard"),
            [](auto& d) {
              // "a" is not an IP address, yet the complaint is about the peer key: having some
              // address text is enough to get this far. The three wireguard rows add one field at
              // a time and so walk through address, private key and peer key.
              d.local_address = "a";
              d.private_key = "k";
            }),
       "missing peer_public_key"},
      {"masque", with(form("masque"), [](auto& d) { d.private_key = "k"; }), "missing public_key"},
      {"shadow-tls without options",
       with(form("ss"),
            [](auto& d) {
              // The plugin name is trimmed before it is compared, so the padded spelling still
              // asks for shadow-tls options.
              d.plugin = " shadow-tls ";
              d.password = "p";
            }),
       "ss: shadow-tls missing plugin_opts (host/password)"},
      {"shadow-tls without password",
       with(form("ss"),
            [](auto& d) {
              d.plugin = "shadow-tls";
              // The draft's own password is empty here too. The plugin options are checked before
              // it, so the message names the shadow-tls password.
              d.plugin_opts = "host=a";
            }),
       "ss: shadow-tls missing password"},
      {"shadow-tls bare piece",
       with(form("ss"),
            [](auto& d) {
              d.plugin = "shadow-tls";
              d.plugin_opts = "host";
            }),
       "ss: shadow-tls plugin_opts must be k=v pairs"},
      {"shadow-tls bad version",
       with(form("ss"),
            [](auto& d) {
              d.plugin = "shadow-tls";
              // The options lack a password as well, but the unreadable version is reported:
              // values are parsed before the required keys are looked for.
              d.plugin_opts = "host=a;version=x";
            }),
       "ss: shadow-tls invalid version x"},
      {"shadow-tls version range",
       with(form("ss"),
            [](auto& d) {
              d.plugin = "shadow-tls";
              // 9 reads as a number but lies outside 1 to 3, so it gets a different message from
              // "x", one that quotes the number.
              d.plugin_opts = "version=9;host=a;password=b";
            }),
       "ss: shadow-tls version must be 1, 2, or 3 (got 9)"},
      {"shadow-tls before password", with(form("ss"), [](auto& d) { d.plugin = "shadow-tls"; }),
       "ss: shadow-tls missing plugin_opts (host/password)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = draft_to_node(c.draft, std::nullopt);
    // Stops the test here, because calling error() on a result that holds a node is undefined.
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error(), c.message);
  }
}

// Three policies are covered. Vmess turns TLS on when the draft hints at it, as with an SNI, vless
// has it on by default, and shadowsocks has none even when the draft asks for it.
TEST(DraftToNode, DecidesTlsPerProtocol) {
  struct Case {
    std::string_view name;
    ManualNodeDraft draft;
    std::optional<TlsConfig> tls;
  };
  auto vmess = form("vmess");
  vmess.uuid = "u";
  auto vmess_sni = vmess;
  vmess_sni.sni = " s ";
  // Copied from the draft with an SNI, so the row shows that an explicit false beats the hint.
  auto vmess_off = vmess_sni;
  vmess_off.tls = false;
  auto vless = form("vless");
  vless.uuid = "u";
  vless.insecure = true;
  vless.alpn = "h2, http/1.1";
  // The fingerprint is trimmed but keeps its case here, so the expected value is "Chrome".
  vless.fingerprint = " Chrome ";
  vless.reality_public_key = "pk";
  vless.reality_short_id = "sid";
  auto separators = vless;
  // Comma, semicolon and newline all separate entries. Text made only of them gives an empty list
  // and leaves the other TLS fields as they were.
  separators.alpn = ",;\n";
  auto ss = form("ss");
  ss.password = "p";
  ss.tls = true;
  ss.sni = "s";
  const Case cases[] = {
      {"vmess without hints", vmess, std::nullopt},
      {"vmess with sni", vmess_sni, TlsConfig{.enabled = true, .server_name = "s"}},
      {"vmess turned off", vmess_off, std::nullopt},
      {"vless by default with every field", vless,
       TlsConfig{.enabled = true,
                 .insecure = true,
                 .alpn = Texts{"h2", "http/1.1"},
                 .utls_fingerprint = "Chrome",
                 .reality_public_key = "pk",
                 .reality_short_id = "sid"}},
      {"alpn of separators only", separators,
       TlsConfig{.enabled = true,
                 .insecure = true,
                 .alpn = Texts{},
                 .utls_fingerprint = "Chrome",
                 .reality_public_key = "pk",
                 .reality_short_id = "sid"}},
      {"shadowsocks never", ss, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build(c.draft).tls, c.tls);
  }
}

TEST(DraftToNode, BuildsTheTransportOfStreamProtocolsOnly) {
  struct Case {
    std::string_view network;
    std::optional<Transport> transport;
  };
  // Every row uses the same path, host and service name, so the expected values show which of them
  // each transport takes. Grpc drops path and host, and "kcp" falls back to plain TCP.
  const Case cases[] = {
      {"WebSocket", transport::Ws{.path = "/p", .headers = {{{"Host", "a.com, b.com"}}}}},
      {"h2", transport::Http{.path = "/p", .host = Texts{"a.com", "b.com"}}},
      {"grpc", transport::Grpc{.service_name = "svc"}},
      {"splithttp", transport::Xhttp{.path = "/p", .host = "a.com, b.com"}},
      {"http-upgrade", transport::HttpUpgrade{.path = "/p", .host = "a.com, b.com"}},
      {"kcp", transport::Tcp{}},
      {" ", std::nullopt},  // as the form shows a node without a transport
  };
  for (const auto& c : cases) {
    auto draft = form("trojan");
    draft.password = "p";
    draft.network = std::string(c.network);
    draft.path = "/p";
    // Only the outer blanks go for transports that keep the host as one text. The "h2" row splits
    // it into "a.com" and "b.com" instead.
    draft.host = " a.com, b.com ";
    draft.service_name = "svc";
    EXPECT_EQ(build(draft).transport, c.transport) << c.network;
  }
  // Hysteria2 is not one of the protocols that take a stream transport, so its network field is
  // ignored without an error.
  auto hy2 = form("hy2");
  hy2.password = "p";
  hy2.network = "ws";
  EXPECT_EQ(build(hy2).transport, std::nullopt);
}

TEST(DraftToNode, AppliesEachProtocolsDefaults) {
  auto vless = form("vless");
  vless.uuid = "u";
  // Blanks are trimmed but case counts: "PacketAddr" is not recognised and falls back to "xudp",
  // while " packetaddr " is accepted.
  vless.packet_encoding = "PacketAddr";
  EXPECT_EQ(config_of<proto::Vless>(build(vless)).packet_encoding, "xudp");
  vless.packet_encoding = " packetaddr ";
  EXPECT_EQ(config_of<proto::Vless>(build(vless)).packet_encoding, "packetaddr");

  auto vmess = form("vmess");
  vmess.uuid = "u";
  EXPECT_EQ(config_of<proto::Vmess>(build(vmess)), (proto::Vmess{.uuid = "u", .alter_id = 0, .security = "auto"}));

  auto ss = form("shadowsocks");
  ss.password = "p";
  // For an ordinary plugin the options are trimmed and kept as text, without being parsed.
  ss.plugin = " obfs-local ";
  ss.plugin_opts = " obfs=http ";
  EXPECT_EQ(config_of<proto::Shadowsocks>(build(ss)),
            (proto::Shadowsocks{
                .method = "aes-256-gcm", .password = "p", .plugin = "obfs-local", .plugin_opts = "obfs=http"}));
  ss.plugin = "Shadow-TLS";  // not the exact name: an ordinary plugin
  ss.plugin_opts = "host=a";
  EXPECT_EQ(config_of<proto::Shadowsocks>(build(ss)).plugin_opts, "host=a");
  ss.plugin = "shadow-tls";
  // With the exact name, the options move into shadow_tls and plugin_opts stays unset. An empty
  // fingerprint counts as absent, and a missing version becomes 3.
  ss.plugin_opts = "host=a;password=b;fingerprint=";
  EXPECT_EQ(config_of<proto::Shadowsocks>(build(ss)),
            (proto::Shadowsocks{.method = "aes-256-gcm",
                                .password = "p",
                                .plugin = "shadow-tls",
                                .shadow_tls = ShadowTlsOpts{.host = "a", .password = "b", .version = 3}}));

  auto tuic = form("tuic");
  // Only the uuid is required for tuic; a missing password becomes an empty string.
  tuic.uuid = "u";
  EXPECT_EQ(config_of<proto::Tuic>(build(tuic)), (proto::Tuic{.uuid = "u", .password = ""}));

  auto stls = form("shadowtls");
  EXPECT_EQ(config_of<proto::ShadowTls>(build(stls)), (proto::ShadowTls{.version = 3}));

  auto ssh = form("ssh");
  // A private key alone is enough to log in, so no password is needed. The user falls back from
  // user to username and then to "root", and a blank user counts as absent.
  ssh.private_key = "KEY";
  EXPECT_EQ(config_of<proto::Ssh>(build(ssh)), (proto::Ssh{.user = "root", .private_key = "KEY"}));
  ssh.user = " ";
  ssh.username = "me";
  EXPECT_EQ(config_of<proto::Ssh>(build(ssh)).user, "me");

  auto snell = form("snell");
  snell.password = "pw";
  // The snell version is not held to a range, unlike the shadow-tls one, so 9 passes through.
  snell.version = 9;
  snell.obfs = "http";
  snell.host = "bing.com";
  EXPECT_EQ(config_of<proto::Snell>(build(snell)),
            (proto::Snell{.psk = "pw", .version = 9, .obfs_mode = "http", .obfs_host = "bing.com"}));

  auto wg = form("wireguard");
  wg.local_address = "10.0.0.2/32, fd00::2/128";
  wg.private_key = "k";
  wg.peer_public_key = "p";
  wg.mtu = 1280;
  EXPECT_EQ(
      config_of<proto::WireGuard>(build(wg)),
      (proto::WireGuard{
          .local_address = {"10.0.0.2/32", "fd00::2/128"}, .private_key = "k", .peer_public_key = "p", .mtu = 1280}));

  auto masque = form("masque");
  masque.private_key = "k";
  masque.public_key = "p";
  // For masque, network is a setting of the protocol itself and goes into its config. TLS is on
  // although the draft never asks for it.
  masque.network = "h3";
  masque.congestion_control = "bbr";
  const auto masque_node = build(masque);
  EXPECT_EQ(config_of<proto::Masque>(masque_node),
            (proto::Masque{.private_key = "k", .public_key = "p", .network = "h3", .congestion_controller = "bbr"}));
  EXPECT_EQ(masque_node.tls, (TlsConfig{.enabled = true}));
}

// Passwords holding ";" or "=" survive the form's option text both ways.
TEST(DraftToNode, ReadsEscapedShadowTlsOptions) {
  // The separators ";" and "=" and the backslash itself each get a backslash in front, so the
  // password p=;\q is written as p\=\;\\q.
  const ShadowTlsOpts opts{.host = "h;x=1", .password = "p=;\\q", .version = 2, .fingerprint = "chrome"};
  const auto text = shadow_tls_plugin_opts_text(opts);
  EXPECT_EQ(text, "host=h\\;x\\=1;password=p\\=\\;\\\\q;version=2;fingerprint=chrome");
  auto ss = form("ss");
  ss.password = "p";
  ss.plugin = "shadow-tls";
  ss.plugin_opts = text;
  EXPECT_EQ(config_of<proto::Shadowsocks>(build(ss)).shadow_tls, opts);
  // Text written before escaping reads as before.
  EXPECT_EQ(parse_shadow_tls_plugin_opts("host=a\\b;password=c"),
            (ShadowTlsOpts{.host = "a\\b", .password = "c", .version = 3}));
}

TEST(NodeFromForm, WrapsTheNodeOrItsFailure) {
  auto trojan = form("trojan");
  trojan.password = "p";
  auto parsed = node_from_form(trojan, "Typed");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->format, SubscriptionFormat::Manual);
  EXPECT_TRUE(parsed->skipped.empty());
  ASSERT_EQ(parsed->nodes.size(), 1u);
  EXPECT_EQ(parsed->nodes[0].name, "Typed");

  // The unsupported type has its own error, which keeps the spelling that was typed.
  EXPECT_EQ(node_from_form(form("Socks4"), std::nullopt).error(), AppError::unsupported_proxy_type("Socks4"));
  // A draft without a name is called "node" in the error.
  EXPECT_EQ(node_from_form(form("trojan"), std::nullopt).error(),
            AppError::invalid_proxy_entry("node", "missing password"));
  auto named = form("trojan");
  // The error quotes the name as typed, blanks included, although a finished node would carry it
  // trimmed.
  named.name = " n ";
  EXPECT_EQ(node_from_form(named, std::nullopt).error().message(), "invalid proxy entry ' n ': missing password");
  auto tricky = form("ss");
  tricky.plugin = "shadow-tls";
  // The bad version value repeats the wording of another error. The kind must still be
  // InvalidProxyEntry, so it cannot be chosen by finding that phrase somewhere in the message.
  tricky.plugin_opts = "version=unsupported protocol";
  EXPECT_EQ(node_from_form(tricky, std::nullopt).error().kind, AppErrorKind::InvalidProxyEntry);
}

}  // namespace
}  // namespace brevanto::subscription
