/*
 * Checks the import of Clash subscriptions, from a whole YAML text or parsed JSON document down to
 * the fields of each node. An import either fails as a whole with an error or returns nodes beside
 * a list of skipped entries, each with a name and a reason. The table tests build a one-line flow
 * mapping, import it next to a known good entry and compare the resulting config, TLS or transport
 * as a whole value, so a field set by mistake fails as surely as a missing one. The remaining
 * tests import full documents to check limits, order, raw text and DNS settings.
 */
#include "subscription/clash_import.hpp"

#include <gtest/gtest.h>

#include "domain/node_id.hpp"
#include "subscription/yaml_value.hpp"
#include "support/json_read.hpp"

namespace brevanto::subscription {
namespace {

using Texts = std::vector<std::string>;
using Headers = std::map<std::string, std::string>;

// Complete enough to import with no help, so it can stand beside an entry that fails. It is also
// repeated to fill a list up to the limit.
constexpr std::string_view k_good = "{name: good, type: trojan, server: t.example, port: 443, password: p}";

// The node one entry becomes, or the reason it is skipped; a good entry
// beside it keeps the import from failing as a whole.
std::expected<ProxyNode, std::string> read_entry(std::string_view entry) {
  // The tested entry goes first and the good one second. An import with no usable node is an error
  // for the whole text, so without the second entry the reason for the skip would be lost.
  auto parsed = import_clash_proxies("proxies:\n  - " + std::string(entry) + "\n  - " + std::string(k_good));
  if (!parsed) return std::unexpected("import failed: " + parsed.error().message());
  if (!parsed->skipped.empty()) return std::unexpected(parsed->skipped.front().reason);
  // Nothing was skipped, so both entries became nodes, and since order is kept the first one
  // belongs to the tested entry.
  return parsed->nodes.front();
}

// A flow-mapping entry with name n, server s.example and port 443 put first.
std::string with_address(std::string_view entry) {
  // The entry must open with a brace, because the keys go in right after it: "{type: http}"
  // becomes "{name: n, server: s.example, port: 443, type: http}".
  std::string text(entry);
  text.insert(1, "name: n, server: s.example, port: 443, ");
  return text;
}

// A failure is recorded without stopping the test: the caller gets a default node and the other
// rows of its table still run. The message is built only when the check fails, so error() is not
// read on a node that has a value.
ProxyNode node_of(std::string_view entry) {
  auto node = read_entry(entry);
  EXPECT_TRUE(node.has_value()) << entry << ": " << node.error();
  return node.value_or(ProxyNode{});
}

TEST(ImportClashProxies, FailsForTheWholeText) {
  std::string too_many = "proxies:\n";
  // Counting from 0 through 10000 gives 10,001 entries, one over the limit. None of them is a
  // mapping, yet the expected error is the limit and not "no proxies found", so the count has to
  // be checked before the entries' own failures decide the outcome.
  for (int i = 0; i <= 10000; ++i) too_many += "  - x\n";
  struct Case {
    std::string_view name;
    std::string text;
    std::string message;
  };
  // The row with a broken later document starts with a good proxy: a syntax error anywhere
  // discards what earlier documents gave. In the row where every entry fails, the reasons for the
  // skips give way to one error for the text.
  const Case cases[] = {
      {"blank", " \n\t ", "empty subscription content"},
      {"groups without proxies", "proxy-groups:\n  - {name: g}",
       "subscription parse error: no `proxies` list found in clash yaml"},
      {"proxies is a mapping", "proxies: {a: 1}", "subscription parse error: no `proxies` list found in clash yaml"},
      {"a broken later document", "proxies: [" + std::string(k_good) + "]\n---\n[x",
       "subscription parse error: invalid yaml: "},
      {"every entry fails", "proxies: [x, {type: ss}]", "no proxies found in subscription"},
      {"10,001 entries", too_many, "订阅包含的代理条目超过上限 10000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = import_clash_proxies(c.text);
    ASSERT_FALSE(parsed.has_value());
    // Only the start is compared, because the YAML error goes on with the parser's own detail.
    EXPECT_TRUE(parsed.error().message().starts_with(c.message)) << parsed.error().message();
  }
}

TEST(ImportClashProxies, GathersEntriesOfEveryDocumentInOrder) {
  // The three documents use three shapes: a mapping with `proxies`, a bare list, and a tagged
  // mapping holding a tagged list. The ports 1 to 4 mark the expected position of each entry.
  const std::string text =
      "\xEF\xBB\xBF"  // a byte-order mark in front changes nothing
      "proxies:\n"
      "  - {name: a, type: trojan, server: s, port: 1, password: p}\n"
      "  - {name: b, type: trojan, server: s, port: 2, password: p}\n"
      "---\n"
      "- {name: c, type: trojan, server: s, port: 3, password: p}\n"
      "---\n"
      "!cfg {proxies: !list [{name: d, type: trojan, server: s, port: 4, password: p}]}\n";
  auto parsed = import_clash_proxies(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  ASSERT_EQ(parsed->nodes.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(parsed->nodes[i].port, i + 1);
  EXPECT_EQ(parsed->format, SubscriptionFormat::ClashYaml);

  // Exactly 10,000 entries still pass, which together with the 10,001 of the failing case pins the
  // limit to a single value.
  std::string exactly_max = "proxies:\n";
  for (int i = 0; i < 10000; ++i) exactly_max += "  - " + std::string(k_good) + "\n";
  auto full = import_clash_proxies(exactly_max);
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->nodes.size(), 10000u);
  EXPECT_EQ(full->nodes[0].id, full->nodes[9999].id);  // duplicates all stay
}

TEST(ImportClashProxies, SkipsEntriesWithTheirNameAndReason) {
  // Each bad entry isolates one check. A missing name is replaced by the zero-based place in the
  // list, so the fourth entry becomes "index-3". The number 42 serves as a name in text form,
  // 70000 is past the largest port, 65535, and '44x' is refused instead of being read as 44.
  const std::string text =
      "proxies:\n"
      "  - just text\n"
      "  - {name: no-type, server: s}\n"
      "  - {name: odd, type: quantum}\n"
      "  - {type: quantum}\n"
      "  - {name: 42, type: ss, port: 1}\n"
      "  - {name: far, type: ss, server: s, port: 70000}\n"
      "  - {name: lettered, type: ss, server: s, port: '44x'}\n"
      "  - " +
      std::string(k_good) + "\n";
  auto parsed = import_clash_proxies(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  // The reasons also fix the order of checks: type, then server, then port, then the protocol's
  // own settings. The ss entries lack a cipher as well, but are reported for their address.
  const std::vector<SkippedEntry> expected = {
      {"index-0", "proxy entry is not a map"},  {"no-type", "missing type"},
      {"odd", "unsupported type: quantum"},  // the type decides before the missing server
      {"index-3", "unsupported type: quantum"}, {"42", "missing server"},
      {"far", "missing or invalid port"},       {"lettered", "missing or invalid port"},
  };
  EXPECT_EQ(parsed->skipped, expected);
  ASSERT_EQ(parsed->nodes.size(), 1u);
}

// A long list is read in runs side by side: the nodes and the skipped
// entries still come out in the file's order, wherever a run starts.
TEST(ImportClashProxies, KeepsTheFilesOrderAcrossALongList) {
  std::string text = "proxies:\n";
  std::vector<std::uint16_t> ports;
  std::vector<std::string> skipped;
  // Every seventh entry from number 3 on is bad: 3, 10, 17 and so forth, 429 of the 3,000. The
  // others carry their number plus one as port, so entry 4 has port 5 and a node that is lost,
  // doubled or moved shows up in the comparison.
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    if (i % 7 == 3) {
      text += "  - {name: bad-" + n + ", type: quantum}\n";
      skipped.push_back("bad-" + n);
    } else {
      text += "  - {name: n" + n + ", type: trojan, server: s, port: " + std::to_string(i + 1) + ", password: p}\n";
      ports.push_back(static_cast<std::uint16_t>(i + 1));
    }
  }
  auto parsed = import_clash_proxies(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  std::vector<std::uint16_t> read_ports;
  for (const auto& node : parsed->nodes) read_ports.push_back(node.port);
  EXPECT_EQ(read_ports, ports);
  std::vector<std::string> read_skipped;
  // The name of a skipped entry is optional; an absent one turns into an empty string here and so
  // fails the comparison.
  for (const auto& entry : parsed->skipped) read_skipped.push_back(entry.name.value_or(""));
  EXPECT_EQ(read_skipped, skipped);
}

TEST(ImportClashProxies, FillsTheFrameFieldsOfEveryNode) {
  // The type is matched without regard to case, while `source` keeps the spelling of the file. An
  // empty name becomes "unnamed", unlike a missing one, which takes the place in the list. The
  // quoted port is still read as a number.
  const auto vmess = node_of("{name: '', type: VMESS, server: v.example, port: '443', uuid: u, udp: yes}");
  EXPECT_EQ(vmess.name, "unnamed");
  EXPECT_EQ(vmess.protocol, Protocol::Vmess);
  EXPECT_EQ(vmess.source, "VMESS");
  EXPECT_EQ(vmess.port, 443);
  EXPECT_EQ(vmess.udp, true);
  EXPECT_EQ(vmess.transport, Transport(transport::Tcp{}));
  // Assigning the id again to the finished node must give the same id, so the import has to assign
  // it once the fields it depends on are filled in.
  EXPECT_EQ(vmess.id, assign_node_id(vmess).id);
  // v.example is a domain, but the text has no dns section, so no resolvers are attached.
  EXPECT_FALSE(vmess.latency_ms || vmess.latency_at || vmess.server_dns);
  ASSERT_TRUE(vmess.raw.has_value());
  // The raw text is written anew from the parsed entry, not copied: single quotes become double,
  // and `yes` gains quotes because it was read as a string, even though `udp` accepts it as true.
  EXPECT_EQ(*vmess.raw, "{name: \"\", type: VMESS, server: v.example, port: \"443\", uuid: u, udp: \"yes\"}");

  // Tor is the known type here that needs no address: where other types would be skipped for a
  // missing server, it gets localhost and port 0.
  const auto tor = node_of("{name: t, type: tor}");
  EXPECT_EQ(tor.server, "localhost");
  EXPECT_EQ(tor.port, 0);
  EXPECT_EQ(node_of("{name: 42, type: trojan, server: s, port: 1, password: p, udp: maybe}").name, "42");
  // A word that is neither true nor false leaves `udp` unset; it does not become false, nor does
  // it cost the entry its place.
  EXPECT_EQ(node_of("{name: x, type: trojan, server: s, port: 1, password: p, udp: maybe}").udp, std::nullopt);
}

TEST(ImportClashProxies, KeepsTypesOnlyMihomoRunsAsTheirText) {
  // For these types the address is optional too: the first entry has no server, port or name and
  // still becomes a node, with an empty server, port 0 and a name from its place in the list. The
  // settings are not interpreted, so `cipher` and `obfs` survive only in the raw text.
  auto parsed = import_clash_proxies(
      "proxies:\n"
      "  - {type: ssr, cipher: aes-256-cfb, obfs: plain}\n"
      "  - !t {name: m, type: Mieru, server: m.example, port: 2999, udp: true}\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  ASSERT_EQ(parsed->nodes.size(), 2u);
  const auto& ssr = parsed->nodes[0];
  EXPECT_EQ(ssr.name, "index-0");
  EXPECT_EQ(ssr.protocol, Protocol::Unknown);
  EXPECT_EQ(ssr.config, ProtocolConfig(proto::Unknown{}));
  EXPECT_EQ(ssr.server, "");
  EXPECT_EQ(ssr.port, 0);
  EXPECT_EQ(ssr.source, "ssr");
  EXPECT_EQ(ssr.raw, "{type: ssr, cipher: aes-256-cfb, obfs: plain}");
  EXPECT_EQ(ssr.id, assign_node_id(ssr).id);
  const auto& mieru = parsed->nodes[1];
  EXPECT_EQ(mieru.name, "m");
  EXPECT_EQ(mieru.port, 2999);
  EXPECT_EQ(mieru.source, "Mieru");
  // The tag in front of the mapping is part of the entry and has to survive in the raw text.
  EXPECT_EQ(mieru.raw, "!t {name: m, type: Mieru, server: m.example, port: 2999, udp: true}");
}

TEST(ImportClashProxies, RawTextStaysBoundedWhateverAliasesExpandTo) {
  // Each entry aliases a mapping of 2,000 long texts: far past the bound when
  // written out, though within the reader's own limits.
  std::string text = "base: &b {";
  // Each value has 60 characters, so one entry written out takes more than 120,000, and the 50
  // entries together more than 6 million, from a source text of little more than a single copy.
  for (int i = 0; i < 2000; ++i) text += (i ? ", k" : "k") + std::to_string(i) + ": " + std::string(60, 'x');
  text += "}\nproxies:\n";
  // The merge key `<<` pulls all keys of the aliased mapping into the entry.
  for (int i = 0; i < 50; ++i) text += "  - {<<: *b, name: n" + std::to_string(i) + ", type: ssr}\n";
  auto parsed = import_clash_proxies(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  ASSERT_EQ(parsed->nodes.size(), 50u);
  // An oversized text is dropped whole, not cut short, and the entry still counts as a node.
  for (const auto& node : parsed->nodes) EXPECT_EQ(node.raw, std::nullopt);
}

TEST(ImportClashProxies, ReadsShadowsocksWithItsPlugins) {
  using proto::Shadowsocks;
  struct Case {
    std::string_view entry;
    Shadowsocks expected;
  };
  // The simple-obfs options are renamed for obfs-local and unknown ones such as `x` are dropped.
  // For v2ray-plugin a true `tls` is a bare word and `mux: false` becomes mux=0. Other plugins
  // keep their keys in file order: lists and nulls are left out, an empty value stays, and
  // semicolons and equals signs get a backslash, so 'a;b' turns into a\;b. Empty options give an
  // empty string, not an unset field. shadow-tls fills its own struct instead, with version 3
  // unless given and the fingerprint in lower case.
  const Case cases[] = {
      {"{method: aes-128-gcm, password: p}", {.method = "aes-128-gcm", .password = "p"}},
      {"{cipher: c, password: p, plugin: obfs, plugin-opts: {mode: http, host: a.example, x: 1}}",
       {.method = "c", .password = "p", .plugin = "obfs-local", .plugin_opts = "obfs=http;obfs-host=a.example"}},
      {"{cipher: c, password: p, plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: h, path: /p, tls: true, "
       "mux: false}}",
       {.method = "c",
        .password = "p",
        .plugin = "v2ray-plugin",
        .plugin_opts = "mode=websocket;host=h;path=/p;tls;mux=0"}},
      {"{cipher: c, password: p, plugin: v2ray-plugin, plugin_opts: {tls: 'YES', mux: 8}}",
       {.method = "c", .password = "p", .plugin = "v2ray-plugin", .plugin_opts = "tls;mux=8"}},
      {"{cipher: c, password: p, plugin: kcp, plugin-opts: {k2: 'a;b', k1: [x], 'k=3': '', k0: ~}}",
       {.method = "c", .password = "p", .plugin = "kcp", .plugin_opts = "k2=a\\;b;k\\=3="}},
      {"{cipher: c, password: p, plugin-opts: {mode: tls}}",
       {.method = "c", .password = "p", .plugin_opts = "mode=tls"}},
      {"{cipher: c, password: p, plugin: obfs, plugin-opts: {}}",
       {.method = "c", .password = "p", .plugin = "obfs-local", .plugin_opts = ""}},
      {"{cipher: c, password: p, plugin: shadow-tls, client-fingerprint: Chrome, plugin-opts: {host: h, password: "
       "sp}}",
       {.method = "c",
        .password = "p",
        .plugin = "shadow-tls",
        .shadow_tls = ShadowTlsOpts{.host = "h", .password = "sp", .version = 3, .fingerprint = "chrome"}}},
      {"{cipher: c, password: p, plugin: shadow-tls, plugin-opts: {host: h, password: sp, version: '2'}}",
       {.method = "c",
        .password = "p",
        .plugin = "shadow-tls",
        .shadow_tls = ShadowTlsOpts{.host = "h", .password = "sp", .version = 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    std::string entry(c.entry);
    // Works as with_address does, but with a port of its own; the rows must therefore open with a
    // brace as well.
    entry.insert(1, "name: s, type: ss, server: s.example, port: 8388, ");
    const auto node = node_of(entry);
    EXPECT_EQ(node.config, ProtocolConfig(c.expected));
    // TLS used by a plugin stays in the plugin's settings; the node's own `tls` remains unset even
    // for shadow-tls.
    EXPECT_EQ(node.tls, std::nullopt);
  }
}

TEST(ImportClashProxies, ReadsTheTlsOfEachPolicy) {
  struct Case {
    std::string_view entry;
    // Unset and default are different results: for vless a missing `tls` key gives no value, while
    // an explicit `tls: false` gives a default TlsConfig.
    std::optional<TlsConfig> tls;
  };
  // The rows fall into groups. vmess and vless need `tls: true`, though for vless a REALITY key
  // turns TLS on even against `tls: false`. trojan, hysteria2, tuic, anytls and masque stay
  // enabled whatever `tls` says, whereas hysteria obeys it. naive and shadowtls are enabled
  // without any key, socks5 by a server name, and http by being spelled https. snell and ssh never
  // get a TlsConfig here, even with `tls: true`. The server name may come as servername,
  // server-name or sni, and an alpn string is split at its commas.
  const Case cases[] = {
      {"{type: vmess, uuid: u}", std::nullopt},
      {"{type: vmess, uuid: u, tls: true, servername: v, alpn: 'h2, http/1.1'}",
       TlsConfig{.enabled = true, .server_name = "v", .alpn = Texts{"h2", "http/1.1"}}},
      // `tls` is false unless set: without it (or REALITY) the entry is plain VLESS.
      {"{type: vless, uuid: u}", std::nullopt},
      {"{type: vless, uuid: u, servername: v}", std::nullopt},
      {"{type: vless, uuid: u, tls: true, servername: v}", TlsConfig{.enabled = true, .server_name = "v"}},
      {"{type: vless, uuid: u, reality-opts: {public-key: pk}}", TlsConfig{.enabled = true, .reality_public_key = "pk"}},
      {"{type: vless, uuid: u, tls: false}", TlsConfig{}},
      {"{type: vless, uuid: u, tls: false, reality-opts: {public-key: pk, short-id: sid}}",
       TlsConfig{.enabled = true, .reality_public_key = "pk", .reality_short_id = "sid"}},
      {"{type: trojan, password: p, tls: false, sni: s, skip-cert-verify: true}",
       TlsConfig{.enabled = true, .server_name = "s"}},
      {"{type: hysteria2, password: p, tls: false, sni: s}", TlsConfig{.enabled = true, .server_name = "s"}},
      {"{type: tuic, uuid: u, tls: false, servername: s, alpn: [h3]}",
       TlsConfig{.enabled = true, .server_name = "s", .alpn = Texts{"h3"}}},
      {"{type: anytls, password: p, tls: false, server-name: s, insecure: 1}",
       TlsConfig{.enabled = true, .server_name = "s", .insecure = true}},
      {"{type: hysteria, auth-str: a, tls: false}", TlsConfig{}},
      {"{type: naive, user: u, password: p}", TlsConfig{.enabled = true}},
      {"{type: shadowtls, password: p, sni: s}", TlsConfig{.enabled = true, .server_name = "s"}},
      {"{type: socks5}", std::nullopt},
      {"{type: socks5, sni: s}", TlsConfig{.enabled = true, .server_name = "s"}},
      {"{type: HTTPS}", TlsConfig{.enabled = true}},
      {"{type: http}", std::nullopt},
      {"{type: masque, private-key: a, public-key: b, tls: false, sni: s, skip-cert-verify: false, alpn: [h3]}",
       TlsConfig{.enabled = true, .server_name = "s", .insecure = false}},
      {"{type: snell, psk: k, tls: true}", std::nullopt},
      {"{type: ssh, password: p, tls: true}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(node_of(with_address(c.entry)).tls, c.tls);
  }
}

TEST(ImportClashProxies, ReadsTheTransportOfStreamProtocols) {
  struct Case {
    std::string_view keys;
    Transport transport;
  };
  // A top-level `host` becomes the Host header of a WebSocket only when no `headers` mapping is
  // given; an empty mapping is enough to keep it out. Header values that are lists are dropped,
  // and numbers turn into text. h2 takes the first of several paths, while TcpHttp keeps them all
  // and uses no header but Host. The JSON in `extra` is parsed and written again, which is why its
  // keys come out sorted.
  const Case cases[] = {
      {"", transport::Tcp{}},
      {"network: WS, ws-opts: {path: /w, max-early-data: 2048}, host: h",
       transport::Ws{.path = "/w", .headers = Headers{{"Host", "h"}}, .max_early_data = 2048}},
      {"network: ws, ws-opts: {headers: {}}, host: h, ws-path: /p", transport::Ws{.path = "/p", .headers = Headers{}}},
      {"network: websocket, ws_opts: {headers: {b: 2, a: x, c: [y]}}",
       transport::Ws{.headers = Headers{{"a", "x"}, {"b", "2"}}}},
      {"network: h2, h2-opts: {host: h, path: [/a, /b]}", transport::Http{.path = "/a", .host = Texts{"h"}}},
      // mihomo's `http` network is TCP dressed as HTTP/1.1 requests, not HTTP/2.
      {"network: http, http-opts: {method: POST, path: [/a, /b], headers: {Host: [a, b], Accept: x}}",
       transport::TcpHttp{.method = "POST", .path = Texts{"/a", "/b"}, .host = Texts{"a", "b"}}},
      {"network: http, http-opts: {host: a, path: /p}", transport::TcpHttp{.path = Texts{"/p"}, .host = Texts{"a"}}},
      {"network: http", transport::TcpHttp{}},
      {"network: grpc, grpc-opts: {grpc-service-name: svc}", transport::Grpc{.service_name = "svc"}},
      {"net: grpc, service_name: top", transport::Grpc{.service_name = "top"}},
      {"network: http-upgrade, http-opts: {path: /u, host: h}", transport::HttpUpgrade{.path = "/u", .host = "h"}},
      {"network: splithttp, xhttp-opts: {path: /x, Host: h, mode: auto, extra: '{\"b\":1,\"a\":2}'}",
       transport::Xhttp{.path = "/x", .host = "h", .mode = "auto", .extra = R"({"a":2,"b":1})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    // The row without keys leaves a comma before the closing brace, which YAML allows in a flow
    // mapping.
    const auto node = node_of("{name: n, type: vless, server: s, port: 1, uuid: u, " + std::string(c.keys) + "}");
    EXPECT_EQ(node.transport, std::optional<Transport>(c.transport));
  }
  // An unknown network skips the entry; falling back to TCP would yield a node that cannot reach
  // its server.
  EXPECT_EQ(read_entry("{name: n, type: vmess, server: s, port: 1, uuid: u, network: quic}").error(),
            "unsupported transport: quic");
}

TEST(ImportClashProxies, ReadsTheProtocolSettingsOfEachType) {
  using namespace proto;
  struct Case {
    std::string_view entry;
    ProtocolConfig config;
  };
  // Several spellings lead to one field, so the rows also settle which wins: `auth-str` beats
  // `auth`, flat obfs keys beat `obfs-opts`, and a top-level `host` beats the nested one. Only
  // `auth` marks the hysteria secret as base64. Snell falls back to version 4 for 300 and drops an
  // unknown mode. A WireGuard address without a prefix gets /32 or /128. In `reserved`, 300 does
  // not fit a byte and is left out, which leaves 1, 2, 3; the two numbers of '1,2' give nothing.
  // An ssh `host_key` must be a list, and its nested lists are dropped.
  const Case cases[] = {
      {"{type: vmess, id: u, alterId: '0'}", Vmess{.uuid = "u", .alter_id = 0, .security = "auto"}},
      {"{type: vmess, uuid: u, aid: 4, cipher: none}", Vmess{.uuid = "u", .alter_id = 4, .security = "none"}},
      {"{type: vless, uuid: u, flow: xtls-rprx-vision, packet-encoding: packetaddr}",
       Vless{.uuid = "u", .flow = "xtls-rprx-vision", .packet_encoding = "packetaddr"}},
      {"{type: vless, uuid: u, packet_encoding: PacketAddr}", Vless{.uuid = "u", .packet_encoding = "xudp"}},
      {"{type: hy2, auth: a, up: 50, down: '100 Mbps', obfs-opts: {type: salamander, password: o}}",
       Hysteria2{.password = "a", .up_mbps = 50, .down_mbps = 100, .obfs = "salamander", .obfs_password = "o"}},
      {"{type: hysteria2, password: p, obfs: x, obfs-password: y, obfs-opts: {type: t, password: z}}",
       Hysteria2{.password = "p", .obfs = "x", .obfs_password = "y"}},
      {"{type: tuic, uuid: u, reduce-rtt: true, congestion-controller: bbr, udp-relay-mode: native}",
       Tuic{.uuid = "u",
            .password = "",
            .congestion_control = "bbr",
            .udp_relay_mode = "native",
            .zero_rtt_handshake = true}},
      {"{type: hy, auth-str: s, auth: b64, up: 10}", Hysteria{.auth = "s", .auth_base64 = false, .up_mbps = 10}},
      {"{type: hysteria, auth: b64, obfs: o}", Hysteria{.auth = "b64", .auth_base64 = true, .obfs = "o"}},
      {"{type: anytls, uuid: u}", AnyTls{.password = "u"}},
      {"{type: snell, password: k, mode: UNSHAPED, host: h, obfs-opts: {mode: tls, host: ignored}}",
       Snell{.psk = "k", .version = 4, .obfs_mode = "tls", .obfs_host = "h", .mode = "UNSHAPED"}},
      {"{type: snell, psk: k, version: 300, mode: foo, user-key: uk, reuse: false}",
       Snell{.psk = "k", .version = 4, .userkey = "uk", .reuse = false}},
      {"{type: naive, user: u, password: p, quic: 'yes'}", Naive{.username = "u", .password = "p", .quic = true}},
      {"{type: shadowtls, password: p}", ShadowTls{.version = 1, .password = "p"}},
      {"{type: socks, user: u, password: p}", Socks5{.username = "u", .password = "p"}},
      {"{type: http, username: u, path: /p}", Http{.username = "u", .path = "/p"}},
      {"{type: ssh, private-key: k, host-key: single}", Ssh{.user = "root", .private_key = "k"}},
      {"{type: ssh, username: me, password: p, private_key_passphrase: x, host_key: [a, 1, [b]]}",
       Ssh{.user = "me", .password = "p", .private_key_passphrase = "x", .host_key = {"a", "1"}}},
      {"{type: wg, private-key: k, public-key: pk, ip: 172.16.0.2, ipv6: 'fd01::2', reserved: [1, 2, 300, 3], mtu: "
       "1280}",
       WireGuard{.local_address = {"172.16.0.2/32", "fd01::2/128"},
                 .private_key = "k",
                 .peer_public_key = "pk",
                 .reserved = {1, 2, 3},
                 .mtu = 1280}},
      {"{type: wireguard, private_key: k, peer_public_key: pk, local-address: [10.0.0.2/24], reserved: '1,2', "
       "pre-shared-key: psk}",
       WireGuard{
           .local_address = {"10.0.0.2/24"}, .private_key = "k", .peer_public_key = "pk", .pre_shared_key = "psk"}},
      {"{type: wireguard, private-key: k, public-key: pk, ipv6: 'fd01::2'}",
       WireGuard{.local_address = {"fd01::2/128"}, .private_key = "k", .peer_public_key = "pk"}},
      {"{type: masque, private-key: a, public-key: b, network: QUIC, ip: 1.1.1.1, congestion_control: bbr}",
       Masque{
           .private_key = "a", .public_key = "b", .ip = "1.1.1.1", .network = "QUIC", .congestion_controller = "bbr"}},
      {"{type: masque, private_key: a, public_key: b, network: tcp}", Masque{.private_key = "a", .public_key = "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(node_of(with_address(c.entry)).config, c.config);
  }
}

TEST(ImportClashProxies, NeverTakesTheProgramATorNodeRuns) {
  // Each setting appears in both spellings, with hyphens and with underscores, and none may reach
  // the config, which has to equal a default Tor. Reading any of them would let the text of a
  // subscription choose the program, its arguments or its data directory.
  const auto tor = node_of(
      "{name: t, type: tor, executable-path: /tmp/evil, extra-args: ['--run', x], data-directory: /etc, "
      "executable_path: /x, extra_args: [y], data_directory: /z}");
  EXPECT_EQ(tor.config, ProtocolConfig(proto::Tor{}));
  EXPECT_EQ(tor.tls, std::nullopt);
}

TEST(ImportClashProxies, SkipsEntriesOfAProtocolWithTheirOwnReason) {
  // A value of the wrong shape counts as missing: `uuid: [u]` is a list where text is needed, and
  // in the WireGuard row `ip` is a list while `local-address` is not one. The versions 259 and 257
  // would become 3 and 1 if cut down to eight bits, so the range must be checked on the full
  // number, which the ss message also reports.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{type: ss, password: p}", "ss: missing cipher"},
      {"{type: ss, cipher: c}", "ss: missing password"},
      {"{type: ss, cipher: c, password: p, plugin: shadow-tls}", "ss: shadow-tls missing plugin-opts"},
      {"{type: ss, cipher: c, password: p, plugin: shadow-tls, plugin-opts: {password: x}}",
       "ss: shadow-tls missing host"},
      {"{type: ss, cipher: c, password: p, plugin: shadow-tls, plugin-opts: {host: h}}",
       "ss: shadow-tls missing password"},
      {"{type: ss, cipher: c, password: p, plugin: shadow-tls, plugin-opts: {host: h, password: x, version: 259}}",
       "ss: shadow-tls version must be 1, 2, or 3 (got 259)"},
      {"{type: vmess, uuid: [u]}", "vmess: missing uuid"},
      {"{type: vless}", "vless: missing uuid"},
      {"{type: trojan}", "trojan: missing password"},
      {"{type: hysteria2}", "hysteria2: missing password"},
      {"{type: tuic, password: p}", "tuic: missing uuid"},
      {"{type: hysteria}", "hysteria: missing auth/auth-str"},
      {"{type: anytls}", "anytls: missing password"},
      {"{type: snell}", "snell: missing psk"},
      {"{type: naive, password: p}", "naive: missing username"},
      {"{type: naive, username: u}", "naive: missing password"},
      {"{type: shadowtls, version: 4}", "shadowtls: version must be 1, 2, or 3"},
      {"{type: shadowtls, version: 257}", "shadowtls: version must be 1, 2, or 3"},
      {"{type: ssh, user: u}", "ssh: missing password or private key"},
      {"{type: wireguard, public-key: pk}", "wireguard: missing private key"},
      {"{type: wireguard, private-key: k}", "wireguard: missing peer public key"},
      {"{type: wireguard, private-key: k, public-key: pk, ip: [], local-address: 10.0.0.1}",
       "wireguard: missing local address"},
      {"{type: masque, public-key: b}", "masque: missing private-key"},
      {"{type: masque, private-key: a}", "masque: missing public-key"},
  };
  for (const auto& [entry, reason] : cases) {
    SCOPED_TRACE(entry);
    // The address is filled in so that the check for a missing server does not end the reading
    // before the protocol's own checks.
    auto node = read_entry(with_address(entry));
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error(), reason);
  }
}

TEST(ImportClashProxies, GivesDomainServersTheResolversOfTheDnsSection) {
  const std::string entries =
      "proxies:\n"
      "  - {name: a, type: trojan, server: Example.COM., port: 1, password: p}\n"
      "  - {name: b, type: trojan, server: '[2001:db8::1]', port: 1, password: p}\n"
      "  - {name: c, type: trojan, server: 192.0.2.1, port: 1, password: p}\n"
      "  - {name: d, type: trojan, server: x.corp.example, port: 1, password: p}\n"
      "hosts:\n  example.com: 198.51.100.7\n";
  auto with_dns = import_clash_proxies(entries +
                                       "dns:\n  proxy-server-nameserver: [1.1.1.1]\n"
                                       "  proxy-server-nameserver-policy: {'+.corp.example': 'tls://10.0.0.53'}\n");
  ASSERT_TRUE(with_dns.has_value()) << with_dns.error().message();
  const auto& nodes = with_dns->nodes;
  // The server is written "Example.COM." and the hosts key "example.com": case and the final dot
  // must not matter in the lookup. The fixed address is stored beside the nameservers and does not
  // replace them.
  EXPECT_EQ(nodes[0].server_dns, (ServerDns{.nameservers = {"1.1.1.1"}, .host = "198.51.100.7"}));
  // The next two servers are IP literals, one of them IPv6 in brackets; they need no lookup and so
  // get no resolvers.
  EXPECT_EQ(nodes[1].server_dns, std::nullopt);
  EXPECT_EQ(nodes[2].server_dns, std::nullopt);
  EXPECT_EQ(nodes[3].server_dns, (ServerDns{.nameservers = {"tls://10.0.0.53"}}));

  // Without a dns section the hosts entry alone attaches nothing, even to the domain it names.
  auto hosts_only = import_clash_proxies(entries);
  ASSERT_TRUE(hosts_only.has_value());
  for (const auto& node : hosts_only->nodes) EXPECT_EQ(node.server_dns, std::nullopt);
}

TEST(ImportClashJson, ReadsTheDocumentAsItsYaml) {
  // Port and password are both digits inside strings: the port has to become a number, while the
  // password has to stay text.
  const auto document = testing::parse_value(
      R"({"proxies":[{"name":"j","type":"ss","server":"s","port":"8388","cipher":"c","password":"443",)"
      R"("weight":1.0}],"dns":{"proxy-server-nameserver":["1.1.1.1"]}})");
  auto parsed = import_clash_json(document);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  ASSERT_EQ(parsed->nodes.size(), 1u);
  const auto& node = parsed->nodes[0];
  EXPECT_EQ(node.port, 8388);
  EXPECT_EQ(node.config, ProtocolConfig(proto::Shadowsocks{.method = "c", .password = "443"}));
  EXPECT_EQ(node.server_dns, (ServerDns{.nameservers = {"1.1.1.1"}}));
  // The raw text is YAML even though the source was JSON. Quotes keep "443" and "8388" strings
  // when it is read again, 1.0 keeps its decimal so that it does not turn into an integer, and the
  // keys come out in alphabetical order here, not in the order of the document.
  EXPECT_EQ(node.raw, R"({cipher: c, name: j, password: "443", port: "8388", server: s, type: ss, weight: 1.0})");
  EXPECT_EQ(parsed->format, SubscriptionFormat::ClashYaml);

  std::string too_many = R"({"rules":[],"proxies":[)";
  // Again 10,001 entries, with the comma left off before the first. The error carries the limit,
  // not the number found.
  for (int i = 0; i <= 10000; ++i) too_many += i ? ",1" : "1";
  EXPECT_EQ(import_clash_json(testing::parse_value(too_many + "]}")).error(), AppError::too_many_proxy_entries(10000));
  // A bare list of entries is accepted in JSON just as it is in YAML.
  auto bare_list =
      import_clash_json(testing::parse_value(R"([{"name":"b","type":"trojan","server":"s","port":1,"password":"p"}])"));
  ASSERT_TRUE(bare_list.has_value());
  EXPECT_EQ(bare_list->nodes.size(), 1u);
}

}  // namespace
}  // namespace brevanto::subscription
