/*
 * Checks the mihomo document builder: which nodes it writes, how it names and groups them, and
 * which rule lines it produces. Most tests change default_inputs, build through build_ok or doc_of
 * and compare the parsed YAML; one compares the full text. Nodes, chains and rules that mihomo
 * cannot take must be left out while the rest is still built, so many tests also compare the
 * captured log. That log is shared between tests and has to be cleared before the build whose
 * messages are checked. The last tests also call mihomo_rule_line directly, with hand-made tags,
 * groups and chains.
 */
#include <gtest/gtest.h>

#include "config/mihomo/mihomo_parts.hpp"
#include "config/config_fixtures.hpp"
#include "mihomo_test_support.hpp"
#include "support/log_capture.hpp"

namespace brevanto::config {
namespace {

using testing::enabled_rule;
using testing::inline_rule_set;
using testing::node_of;
using testing::texts_of;
using testing::trojan_node;

// A tag is "node-" and the first 16 characters of the id. trojan_node("a") has the id a followed
// by 31 zeros, of which 15 remain.
const std::string k_tag_a = "node-a000000000000000";
constexpr const char* k_node_uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string k_tag_b = "node-b000000000000000";
const std::string k_tag_c = "node-c000000000000000";

// Builds and expects success. On failure the error is recorded and an empty result is returned, so
// the caller's own comparisons fail as well instead of reading a missing value. Successful
// documents are also handed to keep_mihomo_for_judges.
BuiltMihomoConfig build_ok(const std::vector<ProxyNode>& nodes, const ConfigBuildInputs& in) {
  auto built = build_mihomo_config(nodes, in);
  EXPECT_TRUE(built) << (built ? "" : built.error().message());
  if (built) testing::keep_mihomo_for_judges("document", built->config);
  return built ? std::move(*built) : BuiltMihomoConfig{};
}

// Parses the text that was written, so a test sees what a YAML reader gets and does not depend on
// quoting or layout.
yaml::Value doc_of(const std::vector<ProxyNode>& nodes, const ConfigBuildInputs& in) {
  return testing::read_back(build_ok(nodes, in).config);
}

// The node keeps the valid trojan config it starts with. When such a node is refused, the cause is
// therefore its raw text, which takes precedence over the modelled fields.
ProxyNode raw_node(std::string_view stem, std::string name, std::string raw) {
  auto n = trojan_node(stem, std::move(name));
  n.raw = std::move(raw);
  return n;
}

// Group name -> its members.
std::map<std::string, std::vector<std::string>> groups_of(const yaml::Value& doc) {
  // A map ignores the order of groups but keeps the order of members. Groups with the same name
  // would fall together, so its size also shows whether names are distinct.
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& g : *doc.find("proxy-groups")->as_sequence())
    out[*g.find("name")->as_string()] = texts_of(g.find("proxies"));
  return out;
}

TEST(MihomoConfig, WholeDocument) {
  auto in = testing::default_inputs();
  // Without this the LAN lines would stand between the QUIC rule and MATCH in the expected text.
  in.bypass_lan = false;
  // Gives find-process-mode the value "off", which must be quoted: YAML 1.1 readers take a bare
  // off for a boolean.
  in.find_process = false;
  in.block_quic = true;
  in.allow_lan = true;
  // An extra inbound becomes an entry under listeners, named after its type and port. Since it
  // allows LAN, it listens on all IPv4 addresses.
  in.extra_inbounds = {ExtraInbound{.id = "x", .port = 7891, .allow_lan = true}};
  auto b = trojan_node("b");
  b.tls = TlsConfig{.enabled = true, .server_name = "sni.example"};
  // Making the second node current separates two orders: proxies keeps the input order a, b, while
  // the proxy group lists b first.
  in.current_node_id = b.id;
  const auto built = build_ok({trojan_node("a"), b}, in);
  EXPECT_EQ(built.node_tags, (std::vector<std::string>{k_tag_a, k_tag_b}));
  EXPECT_EQ(built.selected_tag, k_tag_b);
  EXPECT_EQ(built.config,
            "mixed-port: 2080\n"
            "allow-lan: true\n"
            "bind-address: \"*\"\n"
            "mode: rule\n"
            "log-level: info\n"
            "unified-delay: true\n"
            "find-process-mode: \"off\"\n"
            "external-controller: \"127.0.0.1:19090\"\n"
            "secret: secret\n"
            "external-controller-cors:\n"
            "  allow-origins:\n"
            "    - \"http://127.0.0.1:0\"\n"
            "  allow-private-network: false\n"
            "dns:\n"
            "  enable: true\n"
            "  default-nameserver:\n"
            "    - \"223.5.5.5\"\n"
            "    - \"119.29.29.29\"\n"
            "  proxy-server-nameserver:\n"
            "    - \"223.5.5.5\"\n"
            "    - \"119.29.29.29\"\n"
            "  nameserver:\n"
            "    - \"https://1.1.1.1/dns-query#proxy\"\n"
            "    - \"https://8.8.8.8/dns-query#proxy\"\n"
            "listeners:\n"
            "  - name: in-mixed-7891\n"
            "    type: mixed\n"
            "    listen: \"0.0.0.0\"\n"
            "    port: 7891\n"
            "proxies:\n"
            "  - name: node-a000000000000000\n"
            "    type: trojan\n"
            "    server: a.example.com\n"
            "    port: 443\n"
            "    password: pw\n"
            "  - name: node-b000000000000000\n"
            "    type: trojan\n"
            "    server: b.example.com\n"
            "    port: 443\n"
            "    password: pw\n"
            "    tls: true\n"
            "    sni: sni.example\n"
            "proxy-groups:\n"
            "  - name: proxy\n"
            "    type: select\n"
            "    proxies:\n"
            "      - node-b000000000000000\n"
            "      - node-a000000000000000\n"
            "rules:\n"
            "  - AND,((NETWORK,udp),(DST-PORT,443)),REJECT\n"
            "  - MATCH,proxy\n");
}

// mihomo reads static hosts at the document's root only: one under "dns"
// would be ignored without a word.
TEST(MihomoConfig, StaticHostsAtTheDocumentRoot) {
  auto in = testing::default_inputs();
  in.dns.rule_sets.clear();
  // The domain is given twice, and the expected document has a single entry with the later
  // address, since a YAML mapping cannot hold the key twice.
  in.dns.hosts = HostsConfig{.enabled = true,
                             .entries = {HostsEntry{.domain = "fixed.example", .addr = "10.1.2.3"},
                                         HostsEntry{.domain = "fixed.example", .addr = "2001:db8::53"}}};
  const auto doc = doc_of({trojan_node("a")}, in);
  ASSERT_NE(doc.find("hosts"), nullptr);
  EXPECT_EQ(write_yaml(*doc.find("hosts")), "fixed.example: \"2001:db8::53\"\n");
  EXPECT_EQ(doc.find("dns")->find("hosts"), nullptr);
  // The entries sit at the root, but the switch that makes DNS use them stays under dns.
  ASSERT_NE(doc.find("dns")->find("use-hosts"), nullptr);
  EXPECT_TRUE(*doc.find("dns")->find("use-hosts")->as_bool());
  // Switching hosts off must drop the root key although the entries are still in the inputs.
  in.dns.hosts.enabled = false;
  EXPECT_EQ(doc_of({trojan_node("a")}, in).find("hosts"), nullptr);
}

TEST(MihomoConfig, TopLevelSwitches) {
  auto in = testing::default_inputs();
  const auto plain = doc_of({trojan_node("a")}, in);
  // The order of the keys is part of the check. listeners, bind-address, hosts and tun are missing
  // because nothing in these inputs asks for them.
  EXPECT_EQ(testing::keys_of(plain),
            (std::vector<std::string>{"mixed-port", "allow-lan", "mode", "log-level", "unified-delay",
                                      "find-process-mode", "external-controller", "secret", "external-controller-cors",
                                      "dns", "proxies", "proxy-groups", "rules"}));
  EXPECT_EQ(*plain.find("find-process-mode"), testing::text_value("strict"));
  in.tun_enabled = true;
  in.controller_secret = "";
  const auto tun = doc_of({trojan_node("a")}, in);
  // Index 9 held dns in the plain document, so the tun section is placed directly before it.
  EXPECT_EQ(testing::keys_of(tun)[9], "tun");
  EXPECT_EQ(*tun.find("secret"), testing::text_value(""));
  // The section is written and read back before comparing, so both sides have passed through the
  // same writer and parser.
  EXPECT_EQ(testing::read_back(write_yaml(mihomo_tun_section())), *tun.find("tun"));
  EXPECT_EQ(write_yaml(mihomo_tun_section()),
            "enable: true\nauto-route: true\nroute-exclude-address:\n  - \"127.0.0.0/8\"\n  - \"::1/128\"\n"
            "dns-hijack:\n  - \"any:53\"\n");
}

TEST(MihomoConfig, NodeRefusals) {
  const auto in = testing::default_inputs();
  const std::string none =
      "config error: no mihomo-compatible nodes (supports "
      "ss/vmess/vless(non-reality)/trojan/hysteria2/anytls/snell/masque/socks5/http)";
  testing::clear_app_log();
  // With no nodes at all the error is the general one listing the supported protocols.
  EXPECT_EQ(build_mihomo_config({}, in).error().message(), none);
  // Four modelled nodes of protocols mihomo has no entry for give the same general message, and
  // the check below requires that nothing is logged for them.
  EXPECT_EQ(build_mihomo_config({node_of("t", proto::Tor{}), node_of("n", proto::Naive{}),
                                 node_of("s", proto::ShadowTls{}), node_of("u", proto::Unknown{})},
                                in)
                .error()
                .message(),
            none);
  EXPECT_TRUE(testing::app_log_messages("mihomo_config").empty());

  auto xhttp = node_of("x", proto::Vless{.uuid = "u"});
  xhttp.transport = transport::Xhttp{};
  auto sstls = node_of("s", proto::Shadowsocks{.method = "aes-128-gcm", .password = "p", .shadow_tls = ShadowTlsOpts{}});
  // This node carries both shadow-tls and xhttp. The expected reason names the shadow-tls pair, so
  // that check has to come before the one for the transport.
  sstls.transport = transport::Xhttp{};
  auto unknown = node_of("u", proto::Unknown{});
  auto tor = node_of("t", proto::Tor{});
  // Raw text does not rescue a type that mihomo lacks: the tor entry is refused with a reason of
  // its own.
  tor.raw = "{type: tor}";
  auto not_mapping = raw_node("r", "r", "just words");
  // In this mixed list each refused node is named with its reason, in input order. That includes
  // the unknown one, a protocol that led only to the general message above.
  EXPECT_EQ(build_mihomo_config({xhttp, sstls, unknown, tor, not_mapping}, in).error().message(),
            "config error: no mihomo-compatible nodes: x: mihomo 的 xhttp 传输需原文透传（模型重建暂不支持）; "
            "s: ss+shadow-tls 组合需原文透传（模型重建暂不支持）; u: mihomo 不支持该协议; "
            "t: mihomo 无 tor 类型出站（内核不支持）; r: config error: 节点 r 的原文条目不是映射");
  // One message for each of the five refused nodes, although the build as a whole fails.
  EXPECT_EQ(testing::app_log_messages("mihomo_config").size(), 5u);

  // The same nodes held as raw text pass.
  xhttp.raw = "{type: vless, server: x, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, network: xhttp}";
  sstls.raw = "{type: ss, server: s, port: 2, cipher: aes-128-gcm, password: p}";
  // The modelled protocol is still Unknown; the type in the raw text is what lets the node
  // through.
  unknown.raw = "{type: mieru, server: u, port: 3, transport: TCP, username: u, password: p}";
  // Drops the five messages from the failed build, so the list compared below holds this build's
  // only.
  testing::clear_app_log();
  const auto built = build_ok({trojan_node("a"), not_mapping, xhttp, sstls, unknown}, in);
  // Tags follow the input order, and the node refused for its raw text leaves no gap.
  EXPECT_EQ(built.node_tags,
            (std::vector<std::string>{k_tag_a, "node-x000000000000000", "node-s000000000000000",
                                      "node-u000000000000000"}));
  EXPECT_EQ(testing::app_log_messages("mihomo_config"),
            std::vector<std::string>{"跳过节点 — r: config error: 节点 r 的原文条目不是映射"});
}

// One value mihomo refuses stops its whole document: such a node is left out
// with its reason, modelled or held as raw text, and the others still run.
TEST(MihomoConfig, LeavesOutNodesMihomoCannotLoad) {
  const auto in = testing::default_inputs();
  const auto ss = [](std::string method) { return proto::Shadowsocks{.method = std::move(method), .password = "p"}; };
  // Takes optionals so that a row can leave out the network or either address. Each of the two
  // accepted rows gives just one address, so IPv4 and IPv6 are not both required.
  const auto masque = [](std::optional<std::string> network, std::optional<std::string> ip,
                         std::optional<std::string> ipv6) {
    return proto::Masque{.private_key = "k", .public_key = "p", .ip = ip, .ipv6 = ipv6, .network = network};
  };
  // The rows with this builder cover the prefix bounds. Bare addresses pass, /128 is too long for
  // IPv4 with its 32 bits and /129 is too long for IPv6. One bad address refuses the node even
  // when the one before it is valid.
  const auto wg = [](std::vector<std::string> addresses) {
    return proto::WireGuard{.local_address = std::move(addresses), .private_key = "k", .peer_public_key = "p"};
  };
  struct Case {
    std::string_view name;
    ProtocolConfig config;
    // Doubles as the expected outcome: a text means the node is left out with exactly this reason.
    std::optional<std::string_view> reason;  // nothing: written
    // If set, the node is held as raw text beside its modelled config.
    std::optional<std::string> raw = std::nullopt;
  };
  // Raw rows show that raw text is checked but not completed. A modelled vmess node with empty
  // security is written as auto, whereas raw text without cipher is refused. In the same way
  // bf-cfb is refused in both forms. A masque address of one blank counts as no address.
  const Case cases[] = {
      {"aead cipher", ss("aes-128-gcm"), {}},
      {"legacy stream cipher", ss("aes-256-cfb"), {}},
      {"rc4-md5", ss("rc4-md5"), {}},
      {"bf-cfb", ss("bf-cfb"), "mihomo 不支持该 shadowsocks 加密方式"},
      {"bf-cfb held as raw text", ss("bf-cfb"), "mihomo 不支持该 shadowsocks 加密方式",
       "{type: ss, server: s, port: 1, cipher: bf-cfb, password: p}"},
      {"vmess auto", proto::Vmess{.uuid = k_node_uuid}, {}},
      {"vmess unknown security", proto::Vmess{.uuid = k_node_uuid, .security = "unknown-cipher"}, "mihomo 不支持该 vmess 加密方式"},
      {"vmess empty security is auto", proto::Vmess{.uuid = k_node_uuid, .security = ""}, {}},
      {"vmess held as raw text without its cipher", proto::Vmess{.uuid = k_node_uuid},
       "config error: 节点 X 的原文条目缺少 vmess 类型必需的字段 cipher，mihomo 无法加载",
       "{type: vmess, server: v, port: 2, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0}"},
      {"raw text without a type", proto::Vmess{.uuid = k_node_uuid}, "config error: 节点 X 的原文条目缺少 type，mihomo 无法加载",
       "{server: v, port: 2, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0, cipher: auto}"},
      {"vless vision in capitals", proto::Vless{.uuid = k_node_uuid, .flow = " XTLS-RPRX-VISION "}, {}},
      {"vless flow mihomo no longer runs", proto::Vless{.uuid = k_node_uuid, .flow = "xtls-rprx-splice"},
       "mihomo 不支持该 vless flow（仅 xtls-rprx-vision）"},
      {"vless unknown flow", proto::Vless{.uuid = k_node_uuid, .flow = "xtls"}, "mihomo 不支持该 vless flow（仅 xtls-rprx-vision）"},
      {"hysteria with both rates", proto::Hysteria{.auth = "a", .up_mbps = 10, .down_mbps = 50}, {}},
      {"hysteria without rates", proto::Hysteria{.auth = "a"}, "mihomo 的 hysteria 需要上下行带宽（up/down）"},
      {"masque quic", masque("quic", "172.16.0.2/32", std::nullopt), {}},
      {"masque h2, IPv6 only", masque("h2", std::nullopt, "fd00::2"), {}},
      {"masque h3-l4proxy", masque("h3-l4proxy", "172.16.0.2", std::nullopt), "mihomo 的 masque 仅支持 quic（默认）与 h2 模式"},
      {"masque h3", masque("h3", "172.16.0.2", std::nullopt), "mihomo 的 masque 仅支持 quic（默认）与 h2 模式"},
      {"masque without an address", masque(std::nullopt, " ", std::nullopt), "mihomo 的 masque 需要本地 ip 或 ipv6 地址"},
      {"masque IPv4 as ipv6", masque(std::nullopt, std::nullopt, "10.0.0.2"), "masque 本地地址不是有效的 IP 地址或前缀"},
      {"wireguard bare addresses", wg({"172.19.0.1", "fd00::1"}), {}},
      {"wireguard /128 on IPv4", wg({"172.19.0.1/128"}), "wireguard 本地地址不是有效的 IP 前缀"},
      {"wireguard /129", wg({"10.0.0.2/32", "fd00::1/129"}), "wireguard 本地地址不是有效的 IP 前缀"},
      {"wireguard no address", wg({"10.0.0.300/24"}), "wireguard 本地地址不是有效的 IP 前缀"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is compared as a whole below, so messages of the previous row must go first.
    testing::clear_app_log();
    auto node = node_of("x", c.config);
    // The reasons for raw entries quote the node's name, so it must be the X used in the table.
    node.name = "X";
    node.raw = c.raw;
    // The plain trojan node keeps the build from failing when the tested node is left out, which
    // is what allows build_ok here.
    const auto built = build_ok({trojan_node("a"), node}, in);
    if (c.reason) {
      EXPECT_EQ(built.node_tags, std::vector<std::string>{k_tag_a});
      // Comparing the whole list also proves that the node is reported once and the trojan node
      // not at all.
      EXPECT_EQ(testing::app_log_messages("mihomo_config"), std::vector<std::string>{"跳过节点 — X: " + std::string(*c.reason)});
    } else {
      EXPECT_EQ(built.node_tags.size(), 2u);
    }
  }
}

TEST(MihomoConfig, SelectedTagAndDuplicateIds) {
  auto in = testing::default_inputs();
  // The raw text is a list and not a mapping, so this node is refused even though it is the
  // current one.
  auto bad = raw_node("b", "b", "- list");
  in.current_node_id = bad.id;
  // A current node that was left out cannot be selected; the first node that was written takes its
  // place.
  EXPECT_EQ(build_ok({trojan_node("a"), bad, trojan_node("c")}, in).selected_tag, k_tag_a);
  in.current_node_id.reset();
  // With no current node the first one in the input is selected. c comes before a here, so sorting
  // by name or id would fail the check.
  EXPECT_EQ(build_ok({trojan_node("c"), trojan_node("a")}, in).selected_tag, k_tag_c);

  testing::clear_app_log();
  auto twin = trojan_node("a");
  // The ids now differ only in character 32. Tags keep 16, so both nodes would be called
  // node-a000000000000000, and mihomo refuses a document with two proxies of one name.
  twin.id.back() = '1';
  const auto built = build_ok({trojan_node("a"), twin}, in);
  ASSERT_EQ(built.node_tags.size(), 2u);
  // Both nodes stay in the document; one of them gets a changed name, and the log reports how many
  // were renamed.
  EXPECT_NE(built.node_tags[0], built.node_tags[1]);
  EXPECT_EQ(testing::app_log_messages("mihomo_config"),
            std::vector<std::string>{"1 个节点 id 重复，已在生成时改写名称以避免校验失败"});
}

TEST(MihomoConfig, DialerProxyReferences) {
  const auto in = testing::default_inputs();
  // Held as raw text, because only such a node can be named as an upstream, as the first row of
  // the table shows.
  const auto a = raw_node("a", "A", "{type: ss, server: a, port: 1, cipher: aes-128-gcm, password: p}");
  // dialer-proxy stands before udp in the text, so the key check below can tell whether an entry
  // is edited in place.
  const auto with_upstream = [](std::string_view stem, std::string name, std::string upstream) {
    return raw_node(stem, std::move(name),
                    "{type: ss, server: s, port: 2, cipher: aes-128-gcm, password: p, dialer-proxy: " + upstream +
                        ", udp: true}");
  };
  const auto doc = doc_of({a, with_upstream("b", "B", "A")}, in);
  const auto& b_entry = (*doc.find("proxies")->as_sequence())[1];
  // The rewritten dialer-proxy keeps its position, and name goes to the end because the raw text
  // had none.
  EXPECT_EQ(testing::keys_of(b_entry), (std::vector<std::string>{"type", "server", "port", "cipher", "password", "dialer-proxy", "udp", "name"}));
  // The raw text refers to the user's name "A". The document calls that node by its tag, so the
  // reference must be rewritten, or mihomo would look for a proxy that does not exist.
  EXPECT_EQ(*b_entry.find("dialer-proxy"), testing::text_value(k_tag_a));

  struct Case {
    const char* what;
    std::vector<ProxyNode> nodes;
    std::vector<std::string> tags;
    std::vector<std::string> logged;
  };
  // A dropped node can take others with it. In the last row B goes because Z is unknown, and then
  // C goes because it depended on B. Checking references only once against the full list would
  // keep C with an upstream that is not in the document.
  const std::vector<Case> cases = {
      {"a modelled node is no upstream", {trojan_node("a", "A"), with_upstream("b", "B", "A")}, {k_tag_a},
       {"跳过节点 — B: dialer-proxy 引用「A」不在本次生成中，已跳过该节点"}},
      {"an unknown name", {a, with_upstream("b", "B", "Z")}, {k_tag_a},
       {"跳过节点 — B: dialer-proxy 引用「Z」不在本次生成中，已跳过该节点"}},
      {"itself", {a, with_upstream("b", "B", "B")}, {k_tag_a},
       {"跳过节点 — B: dialer-proxy 引用「B」不在本次生成中，已跳过该节点"}},
      {"an upstream that was itself dropped",
       {a, with_upstream("b", "B", "Z"), with_upstream("c", "C", "B")},
       {k_tag_a},
       {"跳过节点 — B: dialer-proxy 引用「Z」不在本次生成中，已跳过该节点",
        "跳过节点 — C: dialer-proxy 引用「B」不在本次生成中，已跳过该节点"}},
  };
  for (const auto& c : cases) {
    testing::clear_app_log();
    EXPECT_EQ(build_ok(c.nodes, in).node_tags, c.tags) << c.what;
    EXPECT_EQ(testing::app_log_messages("mihomo_config"), c.logged) << c.what;
  }
}

// A chain is built as copies of its later hops, each with the hop before as
// its dialer-proxy; a rule whose chain cannot be built is left out with a
// warning, never sent through the current node.
TEST(MihomoConfig, ChainRulesGoThroughTheChain) {
  testing::clear_app_log();
  const auto hop = [](std::string_view stem) { return ChainHop{chain_hop::Node{testing::node_id(stem)}}; };
  auto in = testing::default_inputs();
  // Keeps the LAN lines out, so the whole rule list can be compared below.
  in.bypass_lan = false;
  // The hops are listed from the first one dialled: c is reached directly and b through it, which
  // makes b the exit. The second chain ends in a pool, and dialer-proxy is set here on copies of
  // single nodes.
  in.chains = {ProxyChain{.id = "chain-c-then-b", .name = "C to B", .hops = {hop("c"), hop("b")}},
               ProxyChain{.id = "chain-pool", .name = "pooled", .hops = {hop("c"), chain_hop::Pool{.pool_id = "p"}}}};
  auto to_chain = enabled_rule("r1", RuleType::Domain, "one.example", RuleTarget::Chain);
  to_chain.chain_id = "chain-c-then-b";
  auto to_pool_chain = enabled_rule("r2", RuleType::Domain, "pool.example", RuleTarget::Chain);
  to_pool_chain.chain_id = "chain-pool";
  // The rule inside has no chain_id. It takes the chain from its set, whose strategy is Chain.
  auto chain_set = inline_rule_set("chained", RuleSetStrategy::Chain,
                                   {enabled_rule("s1", RuleType::IpCidr, "10.0.0.0/8", RuleTarget::Chain)});
  chain_set.chain_id = "chain-c-then-b";
  in.rule_sets = {inline_rule_set("own", RuleSetStrategy::Smart, {to_chain, to_pool_chain}), chain_set};
  const auto built = build_ok({trojan_node("a"), trojan_node("b"), trojan_node("c")}, in);
  const auto doc = testing::read_back(built.config);
  // Reported once, by the rule's payload and with the chain's name in the reason, so the caller
  // can show which rule is not in force.
  EXPECT_EQ(built.skipped_rules,
            (std::vector<SkippedRule>{{SkippedRule::Kind::Rule, "pool.example",
                                       "链路「pooled」：mihomo 内核下链路的跳点只能是节点，不能是节点池"}}));

  const auto& proxies = *doc.find("proxies")->as_sequence();
  // Three nodes and one copy. The first hop needs no copy because it is dialled like any other
  // node, and the two rules using this chain share the copy. The ASSERT protects the index below.
  ASSERT_EQ(proxies.size(), 4u);
  auto copy = proxies[3];
  EXPECT_EQ(*copy.find("name"), testing::text_value(chain_copy_tag("chain-c-then-b", 1)));
  EXPECT_EQ(*copy.find("dialer-proxy"), testing::text_value(k_tag_c));
  // Index 1 is b, so the copy reaches b's server and differs in how it is dialled.
  EXPECT_EQ(*copy.find("server"), *proxies[1].find("server"));
  // The copy must stay out of the proxy group, or it would be offered for selection like a node.
  EXPECT_EQ(groups_of(doc)["proxy"], (std::vector<std::string>{k_tag_a, k_tag_b, k_tag_c}));
  // Both rules point at the exit of the chain, which is the copy for hop 1. The rule for the
  // pooled chain has no line at all.
  EXPECT_EQ(texts_of(doc.find("rules")),
            (std::vector<std::string>{"DOMAIN,one.example," + chain_copy_tag("chain-c-then-b", 1),
                                      "IP-CIDR,10.0.0.0/8," + chain_copy_tag("chain-c-then-b", 1), "MATCH,proxy"}));
  EXPECT_EQ(testing::app_log_messages("mihomo_config"),
            std::vector<std::string>{"规则「pool.example」指向的链路未能生成（链路「pooled」：mihomo "
                                     "内核下链路的跳点只能是节点，不能是节点池），指向它的规则已跳过"});
}

// The rule lines keep the user's order, so the first match decides: mihomo
// resolves a name when it reaches an address rule, and a domain rule above
// every address rule meets the name unresolved. The LAN lines never resolve.
TEST(MihomoConfig, RuleLinesKeepTheUsersOrder) {
  auto in = testing::default_inputs();
  auto to_c = enabled_rule("r1", RuleType::IpCidr, "127.0.0.6/32", RuleTarget::Node);
  to_c.node_id = testing::node_id("c");
  auto to_b = enabled_rule("r2", RuleType::Domain, "both.example", RuleTarget::Node);
  to_b.node_id = testing::node_id("b");
  const std::vector<ProxyNode> nodes = {trojan_node("a"), trojan_node("b"), trojan_node("c")};
  // Both rules have the default ord of 10, so their position in the vector decides. Sorting by ord
  // must therefore leave equal entries in place, and neither kind of rule may be moved up.
  for (const bool address_first : {true, false}) {
    SCOPED_TRACE(address_first);
    in.rule_sets = {inline_rule_set("mine", RuleSetStrategy::Smart,
                                    address_first ? std::vector<Rule>{to_c, to_b} : std::vector<Rule>{to_b, to_c})};
    const auto lines = texts_of(doc_of(nodes, in).find("rules"));
    const std::string address = "IP-CIDR,127.0.0.6/32," + std::string(k_tag_c);
    const std::string name = "DOMAIN,both.example," + std::string(k_tag_b);
    // The two user rules and at least one more line, so that the range checked below starts inside
    // the vector.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], address_first ? address : name);
    EXPECT_EQ(lines[1], address_first ? name : address);
    // The prefix also matches IP-CIDR6, so both families are covered. A LAN line without
    // no-resolve would make mihomo look up each name that gets this far.
    EXPECT_TRUE(std::all_of(lines.begin() + 2, lines.end(), [](const std::string& l) {
      return !l.starts_with("IP-CIDR") || l.ends_with(",no-resolve");
    })) << ::testing::PrintToString(lines);
  }
}

TEST(MihomoConfig, RuleListByMode) {
  auto in = testing::default_inputs();
  in.rules = {enabled_rule("r1", RuleType::Domain, "x.example", RuleTarget::Direct)};
  in.bypass_lan = true;
  in.block_quic = true;
  // Changes the shared inputs, so each call sets both the mode and the final target, while the
  // other switches keep their last values.
  const auto rules_for = [&](OutboundMode mode, std::string route_final) {
    in.outbound_mode = mode;
    in.route_final = std::move(route_final);
    return texts_of(doc_of({trojan_node("a")}, in).find("rules"));
  };
  const auto rule_mode = rules_for(OutboundMode::Rule, "proxy");
  // One user rule, 15 LAN lines (2 names, 9 IPv4 ranges, 4 IPv6 ranges), the QUIC rule and MATCH:
  // 1 + 15 + 1 + 1 = 18. The user's rule comes first so that it can override the LAN lines.
  ASSERT_EQ(rule_mode.size(), 18u);
  EXPECT_EQ(rule_mode[0], "DOMAIN,x.example,DIRECT");
  EXPECT_EQ(rule_mode[1], "DOMAIN,localhost,DIRECT");
  EXPECT_EQ(rule_mode[3], "IP-CIDR,0.0.0.0/8,DIRECT,no-resolve");
  EXPECT_EQ(rule_mode[15], "IP-CIDR6,ff00::/8,DIRECT,no-resolve");
  EXPECT_EQ(rule_mode[16], "AND,((NETWORK,udp),(DST-PORT,443)),REJECT");
  EXPECT_EQ(rule_mode[17], "MATCH,proxy");

  const std::string quic = "AND,((NETWORK,udp),(DST-PORT,443)),REJECT";
  // Global mode ignores the final target "block" as well as the user and LAN lines, but it keeps
  // the QUIC rule. Direct mode does the same with DIRECT as its target.
  EXPECT_EQ(rules_for(OutboundMode::Global, "block"), (std::vector<std::string>{quic, "MATCH,proxy"}));
  EXPECT_EQ(rules_for(OutboundMode::Direct, "proxy"), (std::vector<std::string>{quic, "MATCH,DIRECT"}));
  in.block_quic = false;
  in.bypass_lan = false;
  in.rules.clear();
  // The final target is read without regard to case, so "Block" gives REJECT.
  EXPECT_EQ(rules_for(OutboundMode::Rule, "Block"), std::vector<std::string>{"MATCH,REJECT"});
  EXPECT_EQ(rules_for(OutboundMode::Rule, "direct"), std::vector<std::string>{"MATCH,DIRECT"});
  EXPECT_EQ(rules_for(OutboundMode::Rule, ""), std::vector<std::string>{"MATCH,proxy"});
}

TEST(MihomoGroups, ProxyGroup) {
  auto in = testing::default_inputs();
  in.current_node_id = trojan_node("b").id;
  const std::vector<ProxyNode> nodes = {trojan_node("a"), trojan_node("b"), trojan_node("c")};
  // The current node moves to the front and the others keep their order. A select group starts
  // with its first member, so this is what makes b active.
  EXPECT_EQ(groups_of(doc_of(nodes, in))["proxy"], (std::vector<std::string>{k_tag_b, k_tag_a, k_tag_c}));

  // With the kernel choosing, the group becomes a url-test. Its members stay in input order
  // although b is still the current node.
  in.auto_select = AutoSelectMode::Kernel;
  // A blank probe address falls back to the built-in one, and any other is trimmed before it is
  // written.
  for (const auto& [probe, expected] : std::vector<std::pair<std::string, std::string>>{
           {"  ", "https://www.gstatic.com/generate_204"}, {" https://p.example/204 ", "https://p.example/204"}}) {
    in.probe_url = probe;
    const auto doc = doc_of(nodes, in);
    const auto& proxy = (*doc.find("proxy-groups")->as_sequence())[0];
    EXPECT_EQ(write_yaml(proxy), "name: proxy\ntype: url-test\nurl: \"" + expected +
                                     "\"\ninterval: 60\ntolerance: 50\nproxies:\n  - " + k_tag_a + "\n  - " +
                                     k_tag_b + "\n  - " + k_tag_c + "\n");
  }
}

TEST(MihomoGroups, PoolingSetsAndSmartRules) {
  auto in = testing::default_inputs();
  // The latencies decide the order inside groups: b with 100 comes before a with 300, the reverse
  // of the input. Node c has none, and its name does not match the "hk" filters.
  const std::vector<ProxyNode> nodes = {trojan_node("a", "hk a", 300), trojan_node("b", "hk b", 100),
                                        trojan_node("c", "us c")};
  const auto rule = [](std::string id, std::string payload, RuleTarget target = RuleTarget::Proxy) {
    return enabled_rule(std::move(id), RuleType::DomainKeyword, std::move(payload), target);
  };
  // Two node ids make a pool, which needs a group of its own. The group is named "smart-" and the
  // first 16 characters of the set's id, here rs-pooled-012345.
  auto pooled = inline_rule_set("rs-pooled-0123456789ab", RuleSetStrategy::Node, {rule("p1", "pooled")});
  pooled.node_ids = {nodes[0].id, nodes[1].id};
  // With a single node id no group is built, and the rule points straight at the node's tag.
  auto single = inline_rule_set("rs-single", RuleSetStrategy::Node, {rule("s1", "single", RuleTarget::Node)});
  single.node_ids = {nodes[0].id};
  single.node_id = nodes[0].id;
  // Copied from the pooled set so that only the id and the switch differ; a disabled set must add
  // neither a group nor a rule line.
  auto disabled = pooled;
  disabled.id = "rs-disabled";
  disabled.enabled = false;
  auto remote = pooled;
  remote.id = "rs-remote";
  remote.name = "rs-remote";
  // Turns the copy into a remote set. Under mihomo it is skipped with a warning, and its node ids
  // must not produce a group either.
  remote.remote = RemoteRuleSetConfig{};
  // No node name contains "jp", so the filter is empty. An empty group would be useless to mihomo,
  // and the set's rule goes to proxy instead.
  auto no_match = inline_rule_set("rs-nomatch", RuleSetStrategy::Filter, {rule("f1", "f")});
  no_match.smart_include = {"jp"};
  auto smart_set = inline_rule_set("rs-smart", RuleSetStrategy::Smart, {});
  // A smart rule gets its own group, named after the rule's id and not after the set's.
  auto smart = rule("smart-rule-id-0123456789", "s", RuleTarget::Smart);
  smart.smart_include = {"hk"};
  auto smart_none = rule("smart-none", "n", RuleTarget::Smart);
  smart_none.smart_include = {"jp"};
  // Its filter matches two nodes, but a blank payload gives no line, so no group may be built for
  // it either.
  auto smart_blank = rule("smart-blank", " ", RuleTarget::Smart);
  smart_blank.smart_include = {"hk"};
  smart_set.rules = {smart, smart_none, smart_blank};
  in.rule_sets = {pooled, single, disabled, remote, no_match, smart_set};

  testing::clear_app_log();
  const auto doc = doc_of(nodes, in);
  // Only three groups remain of all these sets. The proxy group keeps the input order, while the
  // two pools are sorted by latency.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"proxy", {k_tag_a, k_tag_b, k_tag_c}},
      {"smart-rs-pooled-012345", {k_tag_b, k_tag_a}},
      {"smart-smart-rule-id-01", {k_tag_b, k_tag_a}},
  };
  EXPECT_EQ(groups_of(doc), expected);
  // User lines follow the order of the sets and come before the LAN lines. f and n end at proxy
  // because their filters matched nothing.
  EXPECT_EQ(texts_of(doc.find("rules")),
            (std::vector<std::string>{"DOMAIN-KEYWORD,pooled,smart-rs-pooled-012345", "DOMAIN-KEYWORD,single," + k_tag_a,
                                      "DOMAIN-KEYWORD,f,proxy", "DOMAIN-KEYWORD,s,smart-smart-rule-id-01",
                                      "DOMAIN-KEYWORD,n,proxy", "DOMAIN,localhost,DIRECT",
                                      "DOMAIN-SUFFIX,local,DIRECT", "IP-CIDR,0.0.0.0/8,DIRECT,no-resolve",
                                      "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "IP-CIDR,100.64.0.0/10,DIRECT,no-resolve",
                                      "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve", "IP-CIDR,169.254.0.0/16,DIRECT,no-resolve",
                                      "IP-CIDR,172.16.0.0/12,DIRECT,no-resolve", "IP-CIDR,192.168.0.0/16,DIRECT,no-resolve",
                                      "IP-CIDR,224.0.0.0/4,DIRECT,no-resolve",
                                      "IP-CIDR,255.255.255.255/32,DIRECT,no-resolve", "IP-CIDR6,::1/128,DIRECT,no-resolve",
                                      "IP-CIDR6,fc00::/7,DIRECT,no-resolve", "IP-CIDR6,fe80::/10,DIRECT,no-resolve",
                                      "IP-CIDR6,ff00::/8,DIRECT,no-resolve", "MATCH,proxy"}));
  // The remote set is the only one that warns; the disabled set, the empty filters and the blank
  // payload are passed over quietly.
  EXPECT_EQ(testing::app_log_messages("mihomo_config"),
            std::vector<std::string>{"remote rule set 'rs-remote' uses the sing-box .srs format and is skipped under mihomo"});
}

TEST(MihomoGroups, NamesSharingTheirFirst16CharactersStayApart) {
  auto in = testing::default_inputs();
  in.bypass_lan = false;
  const auto set = [](std::string id, std::string payload) {
    auto s = inline_rule_set(std::move(id), RuleSetStrategy::Filter,
                             {enabled_rule(payload, RuleType::Domain, payload, RuleTarget::Proxy)});
    s.smart_include = {"a"};
    return s;
  };
  // Cut to 16 characters both ids read rs-0123456789abc. The second group gets the suffix -2, and
  // its rule must use the changed name.
  in.rule_sets = {set("rs-0123456789abcdefX", "x.example"), set("rs-0123456789abcdefY", "y.example")};
  const auto doc = doc_of({trojan_node("a")}, in);
  // The proxy group and one for each set. Equal names would merge in the map and give 2.
  EXPECT_EQ(groups_of(doc).size(), 3u);
  EXPECT_EQ(texts_of(doc.find("rules")),
            (std::vector<std::string>{"DOMAIN,x.example,smart-rs-0123456789abc", "DOMAIN,y.example,smart-rs-0123456789abc-2",
                                      "MATCH,proxy"}));
}

TEST(MihomoRules, RuleLines) {
  const std::vector<ProxyNode> nodes = {trojan_node("a"), trojan_node("b")};
  // The index is built from all nodes but only the tags that were written, so it can tell that b
  // has no entry.
  const std::vector<std::string> tags = {k_tag_a};  // b was refused
  const NodeIndex index(nodes, tags);
  // Maps a rule's id to its group. A smart rule whose id is missing here falls back to proxy.
  const std::unordered_map<std::string, std::string> smart = {{"sm", "smart-sm"}};
  const auto node_rule = [](std::optional<std::string> node_id) {
    auto r = enabled_rule("r", RuleType::DomainSuffix, "x.example", RuleTarget::Node);
    r.node_id = std::move(node_id);
    return r;
  };
  const auto chain_rule = [](std::string chain_id) {
    auto r = enabled_rule("r", RuleType::IpCidr, "10.0.0.0/8", RuleTarget::Chain);
    r.chain_id = std::move(chain_id);
    return r;
  };
  struct Case {
    Rule rule;
    std::optional<std::string> line;
  };
  // Domains and suffixes are trimmed, lower-cased and converted to their ASCII form, while a
  // keyword is only trimmed because it is matched as a piece of text. A node id is trimmed too. A
  // node rule whose node is refused, blank or absent goes to proxy; a chain rule without its chain
  // has no line.
  const std::vector<Case> cases = {
      {enabled_rule("r", RuleType::Domain, " Bücher.Example ", RuleTarget::Direct), "DOMAIN,xn--bcher-kva.example,DIRECT"},
      {enabled_rule("r", RuleType::DomainSuffix, "EXAMPLE.com", RuleTarget::Block), "DOMAIN-SUFFIX,example.com,REJECT"},
      {enabled_rule("r", RuleType::DomainKeyword, " Bücher ", RuleTarget::Proxy), "DOMAIN-KEYWORD,Bücher,proxy"},
      // No no-resolve: mihomo resolves a name for an address rule, so the
      // rule meets connections by name too.
      {enabled_rule("r", RuleType::IpCidr, "fd00::/8", RuleTarget::Proxy), "IP-CIDR,fd00::/8,proxy"},
      {chain_rule("built"), "IP-CIDR,10.0.0.0/8,chain-built-h1"},
      // A chain that was not built is not the current node: the rule goes.
      {chain_rule("gone"), std::nullopt},
      {enabled_rule("r", RuleType::Process, "curl", RuleTarget::Direct), "PROCESS-NAME,curl,DIRECT"},
      {enabled_rule("r", RuleType::Geoip, "cn", RuleTarget::Direct), std::nullopt},
      {enabled_rule("r", RuleType::Domain, "  ", RuleTarget::Direct), std::nullopt},
      {node_rule(" " + nodes[0].id + " "), "DOMAIN-SUFFIX,x.example," + k_tag_a},
      {node_rule(nodes[1].id), "DOMAIN-SUFFIX,x.example,proxy"},
      {node_rule(" "), "DOMAIN-SUFFIX,x.example,proxy"},
      {node_rule(std::nullopt), "DOMAIN-SUFFIX,x.example,proxy"},
      {enabled_rule("sm", RuleType::Domain, "s.example", RuleTarget::Smart), "DOMAIN,s.example,smart-sm"},
      {enabled_rule("other", RuleType::Domain, "s.example", RuleTarget::Smart), "DOMAIN,s.example,proxy"},
  };
  HopChains chains;
  // Filled by hand: a chain's id leads to the tag of its last hop, which is the target a rule
  // needs.
  chains.exit_tags = {{"built", "chain-built-h1"}};
  for (const auto& c : cases) EXPECT_EQ(mihomo_rule_line(c.rule, index, smart, chains), c.line) << c.rule.payload;
}

// mihomo splits a rule line at every comma and reads no quoting: a field
// holding one (or a line break) is left out rather than shifted into the
// target, which would make the core refuse the document.
TEST(MihomoRules, AFieldMihomoCannotExpressLeavesTheRuleOut) {
  auto comma_node = trojan_node("c");
  // The tag is made from the id, so the comma ends up inside the tag given below and would split
  // the rule line there.
  comma_node.id = "ab,cd000000000000";
  const std::vector<ProxyNode> nodes = {trojan_node("a"), comma_node};
  const std::vector<std::string> tags = {k_tag_a, "node-ab,cd00000000000"};
  const NodeIndex index(nodes, tags);
  const std::unordered_map<std::string, std::string> smart = {{"sm", "smart-s,m"}};
  const std::string comma_group = "smart-a,b";
  auto to_node = enabled_rule("r-node", RuleType::Domain, "n.example", RuleTarget::Node);
  to_node.node_id = comma_node.id;
  struct Case {
    std::string_view what;
    Rule rule;
    // Null means that the rule's own target is used. A pointer to a name stands for the group of
    // the rule's set.
    const std::string* group;
  };
  // One row for each place a separator can come from: the payload of several rule types, a smart
  // group, a node tag and a set's group. The address row must not smuggle in an option such as
  // no-resolve. NEL is the line break U+0085, written as the bytes c2 85.
  const std::vector<Case> cases = {
      {"keyword", enabled_rule("r-kw", RuleType::DomainKeyword, "kw,with,comma", RuleTarget::Proxy), nullptr},
      {"domain", enabled_rule("r-d", RuleType::Domain, "a,b.example", RuleTarget::Direct), nullptr},
      {"address range", enabled_rule("r-ip", RuleType::IpCidr, "10.0.0.0/8,no-resolve", RuleTarget::Block), nullptr},
      {"process with a line break", enabled_rule("r-p", RuleType::Process, "a\nb", RuleTarget::Direct), nullptr},
      {"process with NEL", enabled_rule("r-p2", RuleType::Process, "a\xc2\x85" "b", RuleTarget::Direct), nullptr},
      {"smart group name", enabled_rule("sm", RuleType::Domain, "s.example", RuleTarget::Smart), nullptr},
      {"node tag", to_node, nullptr},
      {"pooling group name", enabled_rule("r-g", RuleType::Domain, "g.example", RuleTarget::Proxy), &comma_group},
  };
  testing::clear_app_log();
  HopChains chains;
  for (const auto& c : cases) EXPECT_EQ(mihomo_rule_line(c.rule, index, smart, chains, c.group), std::nullopt) << c.what;
  const auto warnings = testing::app_log_messages("mihomo_config");
  // Each omitted rule must be reported once. This is an ASSERT because the checks below index the
  // list by the order of the table.
  ASSERT_EQ(warnings.size(), cases.size());
  // The warning gives both payload and rule id, so a user can find the rule that is not in force.
  EXPECT_NE(warnings[0].find("kw,with,comma"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("r-kw"), std::string::npos) << warnings[0];
  // Row 3 has a line break in its payload. It must be replaced or escaped in the message, or one
  // warning would spread over two log lines.
  EXPECT_EQ(warnings[3].find('\n'), std::string::npos) << warnings[3];

  // A comma-free target given for a set's group replaces the rule's own.
  const std::string group = "smart-set";
  // The rule asks for DIRECT, but the group of its set wins.
  EXPECT_EQ(mihomo_rule_line(enabled_rule("r", RuleType::Domain, "g.example", RuleTarget::Direct), index, smart, chains,
                             &group),
            "DOMAIN,g.example,smart-set");
}

TEST(MihomoRules, ACommaPayloadIsLeftOutOfTheDocumentAndTheRestStays) {
  auto in = testing::default_inputs();
  in.bypass_lan = false;
  // The set's Direct strategy overrides the Proxy target of its rules, hence DIRECT in the lines
  // expected below. Good and bad payloads alternate to show that an omitted rule does not affect
  // the one after it.
  auto set = inline_rule_set("rs-user", RuleSetStrategy::Direct,
                             {enabled_rule("r1", RuleType::DomainKeyword, "kw,with,comma", RuleTarget::Proxy, 10),
                              enabled_rule("r2", RuleType::DomainKeyword, "plain", RuleTarget::Proxy, 20),
                              enabled_rule("r3", RuleType::DomainSuffix, "x,y.example", RuleTarget::Proxy, 30),
                              enabled_rule("r4", RuleType::DomainSuffix, "ok.example", RuleTarget::Proxy, 40)});
  in.rule_sets = {set};
  in.dns.rules_enabled = true;
  // The same kind of payload in a DNS rule, which ends up as a key of nameserver-policy and not in
  // a rule line.
  in.dns.rules = {DnsRule{.payload = "d,n.example", .action = DnsAction::Domestic},
                  DnsRule{.payload = "dns.example", .action = DnsAction::Domestic}};
  testing::clear_app_log();
  const auto doc = doc_of({trojan_node("a")}, in);
  EXPECT_EQ(texts_of(doc.find("rules")), (std::vector<std::string>{"DOMAIN-KEYWORD,plain,DIRECT",
                                                                   "DOMAIN-SUFFIX,ok.example,DIRECT", "MATCH,proxy"}));
  // mihomo reads a comma in a policy key as several domains.
  for (const auto& key : testing::keys_of(*doc.find("dns")->find("nameserver-policy")))
    EXPECT_EQ(key.find(','), std::string::npos) << key;
  const auto warnings = testing::app_log_messages("mihomo_config");
  // Looks through all warnings, as the order between DNS and routing messages is not part of this
  // test.
  const auto names = [&](std::string_view text) {
    return std::ranges::any_of(warnings, [&](const std::string& w) { return w.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(names("kw,with,comma"));
  EXPECT_TRUE(names("x,y.example"));
  EXPECT_TRUE(names("d,n.example"));
}

TEST(MihomoRules, UserRulesFromRuleSets) {
  auto in = testing::default_inputs();
  in.bypass_lan = false;
  const auto node = trojan_node("a");
  // Listed as 30, 10, 20 and expected as a, b, c, so the lines follow ord and not the list. The
  // three different targets all give way to the set's Direct strategy.
  auto ordered = inline_rule_set("rs-ordered", RuleSetStrategy::Direct,
                                 {enabled_rule("r30", RuleType::Domain, "c.example", RuleTarget::Node, 30),
                                  enabled_rule("r10", RuleType::Domain, "a.example", RuleTarget::Block, 10),
                                  enabled_rule("r20", RuleType::Domain, "b.example", RuleTarget::Proxy, 20)});
  // A remote set with no rules of its own, so a line for it can only come from its id.
  const auto remote = [](std::string id, RuleSetStrategy strategy, bool enabled = true) {
    RuleSet set = inline_rule_set(std::move(id), strategy, {});
    set.remote = RemoteRuleSetConfig{};
    set.enabled = enabled;
    return set;
  };
  // These ids stand for lists that mihomo has itself, so each becomes a GEOSITE or GEOIP line
  // instead of being skipped like other remote sets. The Node strategy without a node falls back
  // to proxy, and the disabled copy of the geoip set adds no REJECT line.
  in.rule_sets = {remote("system-geolocation-not-cn", RuleSetStrategy::Proxy),
                  remote("system-geosite-cn", RuleSetStrategy::Node), remote("system-geoip-cn", RuleSetStrategy::Direct),
                  remote("system-geoip-cn", RuleSetStrategy::Block, false), ordered};
  testing::clear_app_log();
  EXPECT_EQ(texts_of(doc_of({node}, in).find("rules")),
            (std::vector<std::string>{"GEOSITE,geolocation-!cn,proxy", "GEOSITE,cn,proxy", "GEOIP,cn,DIRECT",
                                      "DOMAIN,a.example,DIRECT", "DOMAIN,b.example,DIRECT", "DOMAIN,c.example,DIRECT",
                                      "MATCH,proxy"}));
  // Other remote sets are logged as skipped; these are translated, so no warning may appear.
  EXPECT_TRUE(testing::app_log_messages("mihomo_config").empty());
}

}  // namespace
}  // namespace brevanto::config
