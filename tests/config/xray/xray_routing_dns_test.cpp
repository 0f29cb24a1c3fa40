/*
 * Checks how application settings become the routing, DNS and sidecar parts of an Xray
 * configuration, by comparing generated JSON with literal documents. The routing tests feed build
 * inputs through effective_rules and then xray_routing_rules, or hand single rules to
 * xray_rule_entry. The DNS tests call xray_dns_section and its helpers for node resolvers and
 * server addresses, and the sidecar test builds whole documents from planned nodes and ports. JSON
 * is compared as parsed values, so key order in the literals does not matter while array order
 * does. Two tests also read the shared application log and clear it before the builds they check.
 */
#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "config/xray/xray_parts.hpp"
#include "config/config_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::config {
namespace {

using testing::node_id;
using testing::node_of;
using testing::trojan_node;
using testing::enabled_rule;
using testing::inline_rule_set;

// The rule list stays empty, so the id decides what such a set contributes: system-geosite-cn
// yields geosite:cn, while user-remote yields no routing entry.
RuleSet remote_set(std::string id, RuleSetStrategy strategy) {
  auto set = inline_rule_set(std::move(id), strategy, {});
  set.remote = RemoteRuleSetConfig{};
  return set;
}

struct Routed {
  std::vector<ProxyNode> nodes = {trojan_node("a")};
  std::vector<std::string> tags = {"node-a000000000000000"};
  XrayRouting routing;
};

// Merges rule sets and loose rules first, then turns the merged list into entries. With the
// default empty balancer maps a Smart rule has no balancer to name and ends at PROXY.
Routed route(const ConfigBuildInputs& in, const BalancerTags& filter = {}, const BalancerTags& smart = {}) {
  Routed r;
  const NodeIndex index(r.nodes, r.tags);
  HopChains chains;
  r.routing = xray_routing_rules(in, index, effective_rules(in.rule_sets, in.rules), "PROXY", filter, smart, chains);
  return r;
}

TEST(XrayRouting, ModesAndDnsEntries) {
  auto in = testing::default_inputs();
  in.rules = {enabled_rule("r", RuleType::Domain, "a.com", RuleTarget::Direct)};
  in.dns.rules_enabled = true;
  // Two of the four rules reach the block entry: the disabled one is dropped and the Local one
  // does not block. A keyword is trimmed but keeps its case, while an exact domain is lowercased
  // and prefixed, so B.com becomes full:b.com.
  in.dns.rules = {DnsRule{.matcher = DomainMatcher::DomainKeyword, .payload = " Ads ", .action = DnsAction::Block},
                  DnsRule{.enabled = false, .payload = "off.com", .action = DnsAction::Block},
                  DnsRule{.matcher = DomainMatcher::Domain, .payload = "B.com", .action = DnsAction::Block},
                  DnsRule{.payload = "local.com", .action = DnsAction::Local}};
  // The loose rule counts in Rule mode only, but the DNS entries stay in all three modes. What
  // changes there is the outbound of the last entry, which is direct in Direct mode.
  const struct {
    OutboundMode mode;
    std::size_t user;
    std::string dns_target;
  } cases[] = {{OutboundMode::Rule, 1, "PROXY"}, {OutboundMode::Global, 0, "PROXY"}, {OutboundMode::Direct, 0, "direct"}};
  for (const auto& c : cases) {
    in.outbound_mode = c.mode;
    const auto r = route(in).routing;
    EXPECT_EQ(r.user.size(), c.user);
    ASSERT_EQ(r.dns.size(), 3u);
    EXPECT_EQ(r.dns[0], Json::parse(R"({"domain":["Ads","full:b.com"],"inboundTag":["dns-module"],
                                       "outboundTag":"block","type":"field"})"));
    EXPECT_EQ(r.dns[1], Json::parse(R"({"inboundTag":["direct-dns"],"outboundTag":"direct","type":"field"})"));
    EXPECT_EQ(r.dns[2]["outboundTag"], c.dns_target);
  }
  // With nothing left to block, the block entry disappears instead of carrying an empty domain
  // list.
  in.dns.rules.clear();
  EXPECT_EQ(route(in).routing.dns.size(), 2u);
}

TEST(XrayRouting, RuleEntries) {
  std::vector<ProxyNode> nodes = {trojan_node("a"), node_of("tu", proto::Tuic{})};
  // Node tu gets no tag, so it is known but has no outbound. That is the state missing_node needs
  // to reach its PROXY fallback.
  std::vector<std::string> tags = {"node-a000000000000000"};
  const NodeIndex index(nodes, tags);
  const BalancerTags smart = {{"sm", "smart-sm"}};
  auto node_rule = enabled_rule("n", RuleType::DomainSuffix, "x.com", RuleTarget::Node);
  node_rule.node_id = " " + node_id("a") + " ";
  auto missing_node = node_rule;
  missing_node.node_id = node_id("tu");
  auto chain_rule = enabled_rule("c", RuleType::IpCidr, "10.0.0.0/8", RuleTarget::Chain);
  chain_rule.chain_id = "built";
  auto unbuilt_chain_rule = chain_rule;
  unbuilt_chain_rule.chain_id = "gone";
  // An empty expected value means the rule yields no entry. An untagged node or a Smart rule
  // without a balancer still yields an entry to PROXY, while an unbuilt chain, a Geoip rule and a
  // blank payload yield none.
  const struct {
    Rule rule;
    std::optional<Json> expected;
  } cases[] = {
      {enabled_rule("d", RuleType::Domain, "  WWW.Example.COM ", RuleTarget::Direct),
       Json::parse(R"({"domain":["full:www.example.com"],"outboundTag":"direct","type":"field"})")},
      {enabled_rule("s", RuleType::DomainSuffix, "bücher.de", RuleTarget::Block),
       Json::parse(R"({"domain":["domain:xn--bcher-kva.de"],"outboundTag":"block","type":"field"})")},
      {enabled_rule("k", RuleType::DomainKeyword, " GooGle ", RuleTarget::Proxy),
       Json::parse(R"({"domain":["GooGle"],"outboundTag":"PROXY","type":"field"})")},
      {enabled_rule("i", RuleType::IpCidr, "not-a-net", RuleTarget::Proxy),
       Json::parse(R"({"ip":["not-a-net"],"outboundTag":"PROXY","type":"field"})")},
      {chain_rule, Json::parse(R"({"ip":["10.0.0.0/8"],"outboundTag":"chain-built-h1","type":"field"})")},
      // A chain that was not built is not the current node: the rule goes.
      {unbuilt_chain_rule, std::nullopt},
      {enabled_rule("p", RuleType::Process, "curl", RuleTarget::Direct),
       Json::parse(R"({"outboundTag":"direct","process":["curl"],"type":"field"})")},
      {enabled_rule("g", RuleType::Geoip, "cn", RuleTarget::Direct), std::nullopt},
      {enabled_rule("e", RuleType::Domain, "   ", RuleTarget::Direct), std::nullopt},
      {node_rule, Json::parse(R"({"domain":["domain:x.com"],"outboundTag":"node-a000000000000000","type":"field"})")},
      {missing_node, Json::parse(R"({"domain":["domain:x.com"],"outboundTag":"PROXY","type":"field"})")},
      {enabled_rule("sm", RuleType::Domain, "s.com", RuleTarget::Smart),
       Json::parse(R"({"balancerTag":"smart-sm","domain":["full:s.com"],"type":"field"})")},
      {enabled_rule("other", RuleType::Domain, "s.com", RuleTarget::Smart),
       Json::parse(R"({"domain":["full:s.com"],"outboundTag":"PROXY","type":"field"})")},
  };
  HopChains chains;
  chains.exit_tags = {{"built", "chain-built-h1"}};
  for (const auto& c : cases) EXPECT_EQ(xray_rule_entry(c.rule, index, "PROXY", smart, chains), c.expected) << c.rule.id;
}

TEST(XrayRouting, RuleSetsImposeTheirStrategy) {
  testing::clear_app_log();
  auto in = testing::default_inputs();
  auto to_node = enabled_rule("n", RuleType::Domain, "n.com", RuleTarget::Node);
  to_node.node_id = node_id("a");
  auto blocked = inline_rule_set("blk", RuleSetStrategy::Block, {to_node});
  // The numbers order the rules within the set: 10 comes before 20, and the two rules at 20 keep
  // their listed order, giving early, late, same. The Direct target of x1 survives the Node
  // strategy, while the Smart and Chain targets end at PROXY.
  auto single = inline_rule_set("one", RuleSetStrategy::Node,
                       {enabled_rule("x2", RuleType::Domain, "late.com", RuleTarget::Smart, 20),
                        enabled_rule("x1", RuleType::Domain, "early.com", RuleTarget::Direct, 10),
                        enabled_rule("x3", RuleType::Domain, "same.com", RuleTarget::Chain, 20)});
  single.node_ids = {node_id("zz")};
  single.node_id = node_id("zz");  // not carried: the proxy tag
  auto disabled = inline_rule_set("off", RuleSetStrategy::Direct, {enabled_rule("o", RuleType::Domain, "off.com", RuleTarget::Direct)});
  disabled.enabled = false;
  // System sets are translated by id into geoip: or geosite: matchers and take their outbound from
  // their strategy. A remote set without such an id, like user-remote, leaves one log message that
  // quotes its display name.
  auto geoip = remote_set("system-geoip-cn", RuleSetStrategy::Smart);
  auto geosite = remote_set("system-geosite-cn", RuleSetStrategy::Direct);
  auto not_cn = remote_set("system-geolocation-not-cn", RuleSetStrategy::Block);
  auto downloaded = remote_set("user-remote", RuleSetStrategy::Direct);
  downloaded.name = "My list";
  in.rule_sets = {blocked, single, disabled, geoip, geosite, not_cn, downloaded};
  const auto user = route(in).routing.user;
  // Folding an entry to its first matcher and outbound, such as full:n.com>block, lets one
  // comparison cover order, content and the absence of the disabled set.
  std::vector<std::string> shape;
  for (const auto& e : user) shape.push_back((e.contains("ip") ? e["ip"][0] : e["domain"][0]).get<std::string>() + ">" +
                                              e["outboundTag"].get<std::string>());
  EXPECT_EQ(shape, (std::vector<std::string>{"full:n.com>block", "full:early.com>direct", "full:late.com>PROXY",
                                             "full:same.com>PROXY", "geoip:cn>PROXY", "geosite:cn>direct",
                                             "geosite:geolocation-!cn>block"}));
  EXPECT_EQ(testing::app_log_messages("xray_config"),
            std::vector<std::string>{"remote rule set 'My list' uses the sing-box .srs format and is skipped under Xray"});
}

TEST(XrayDns, ServersByFinalRole) {
  auto in = testing::default_inputs();
  in.dns.rule_sets.clear();
  in.dns.rules_enabled = true;
  // The blank entry is skipped, and of the three left two are used when remote is the final role,
  // so r3 does not appear.
  in.dns.remote_dns = {"  ", "https://r1/dns-query", "https://r2/dns-query", "https://r3/dns-query"};
  const auto addresses = [](const Json& dns) {
    std::vector<std::string> out;
    for (const auto& s : dns["servers"]) out.push_back(s.is_string() ? s.get<std::string>() : s["address"].get<std::string>());
    return out;
  };

  in.dns.dns_final = "remote";
  auto dns = xray_dns_section(in, {}, {});
  EXPECT_EQ(addresses(dns), (std::vector<std::string>{"https://r1/dns-query", "https://r2/dns-query"}));
  EXPECT_EQ(dns["tag"], "dns-module");
  // A query that matches no domain list falls back to the final role, and Xray leaves servers
  // marked skipFallback out of that step, so this one must not carry the mark.
  EXPECT_FALSE(dns["servers"][0].contains("skipFallback"));
  EXPECT_FALSE(dns.contains("hosts"));

  in.dns.remote_dns.clear();
  EXPECT_EQ(addresses(xray_dns_section(in, {}, {})),
            (std::vector<std::string>{"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"}));

  in.dns.rules = {DnsRule{.matcher = DomainMatcher::Domain, .payload = "r.com", .action = DnsAction::Remote},
                  DnsRule{.matcher = DomainMatcher::DomainSuffix, .payload = "Mixed.CN", .action = DnsAction::Domestic},
                  DnsRule{.matcher = DomainMatcher::DomainKeyword, .payload = "lan", .action = DnsAction::Local}};
  in.dns.dns_final = " CN ";
  dns = xray_dns_section(in, {}, {});
  EXPECT_EQ(addresses(dns), (std::vector<std::string>{"223.5.5.5", "localhost", "https://1.1.1.1/dns-query"}));
  EXPECT_EQ(dns["servers"][0], Json::parse(R"({"address":"223.5.5.5","domains":["domain:mixed.cn"],"tag":"direct-dns"})"));
  EXPECT_EQ(dns["servers"][1]["skipFallback"], true);
  EXPECT_EQ(dns["servers"][2], Json::parse(R"({"address":"https://1.1.1.1/dns-query","domains":["full:r.com"],
                                              "skipFallback":true})"));

  in.dns.dns_final = "local";
  in.dns.remote_dns = {"a", "b", "c"};
  EXPECT_EQ(addresses(xray_dns_section(in, {}, {})), (std::vector<std::string>{"localhost", "a", "223.5.5.5"}));

  // Fake IP takes effect only together with TUN: the flag alone adds no fakedns server, and with
  // both set it comes last.
  in.dns.fake_ip.enabled = true;
  EXPECT_NE(addresses(xray_dns_section(in, {}, {})).back(), "fakedns");
  in.tun_enabled = true;
  dns = xray_dns_section(in, {}, {});
  EXPECT_EQ(addresses(dns).back(), "fakedns");
  // Xray reads the pool at the top level only; inside "dns" it is ignored.
  EXPECT_FALSE(dns.contains("fakedns"));
}

TEST(XrayDns, RuleSetDomainsGoToTheirStrategyList) {
  auto in = testing::default_inputs();
  // Routing and DNS strategy are separate: this set routes to the proxy but resolves domestically.
  // Its IP rule has no domain to resolve, so it adds nothing to the domestic list.
  auto routed = inline_rule_set("s1", RuleSetStrategy::Proxy,
                       {enabled_rule("in", RuleType::Domain, "eff.com", RuleTarget::Proxy),
                        enabled_rule("ip", RuleType::IpCidr, "1.0.0.0/8", RuleTarget::Proxy)});
  routed.dns_strategy = RuleSetDnsStrategy::Domestic;
  auto pooled = inline_rule_set("s2", RuleSetStrategy::Filter, {enabled_rule("fl", RuleType::DomainKeyword, "kw", RuleTarget::Proxy)});
  pooled.dns_strategy = RuleSetDnsStrategy::Local;
  auto geo = remote_set("system-geosite-cn", RuleSetStrategy::Direct);
  geo.dns_strategy = RuleSetDnsStrategy::Domestic;
  in.rule_sets = {routed, pooled, geo};
  const auto effective = effective_rules(in.rule_sets, in.rules);
  const auto dns = xray_dns_section(in, effective, {});
  // The lookup needs servers written as objects; a bare string would throw. An absent address
  // yields null, which fails the comparison.
  std::map<std::string, Json> by_address;
  for (const auto& s : dns["servers"]) by_address[s["address"]] = s.value("domains", Json::array());
  EXPECT_EQ(by_address["223.5.5.5"], Json::array({"full:eff.com", "geosite:cn"}));
  EXPECT_EQ(by_address["localhost"], Json::array({"kw"}));
}

TEST(XrayDns, NodeResolversAndHosts) {
  auto with_dns = [](std::string_view stem, std::string server, ServerDns dns) {
    auto n = trojan_node(stem);
    n.server = std::move(server);
    n.server_dns = std::move(dns);
    return n;
  };
  const std::vector<ProxyNode> nodes = {
      with_dns("a", "One.Example.", ServerDns{.nameservers = {"1.1.1.1", "8.8.8.8"}}),
      with_dns("b", "two.example", ServerDns{.nameservers = {"1.1.1.1"}}),
      with_dns("c", "one.example", ServerDns{.nameservers = {"1.1.1.1"}}),
      with_dns("d", "[2001:db8::1]", ServerDns{.nameservers = {"9.9.9.9"}}),
      with_dns("e", "203.0.113.7", ServerDns{.host = "1.2.3.4"}),
      with_dns("f", "pinned.example", ServerDns{.host = "10.0.0.1"}),
      with_dns("g", "Pinned.example", ServerDns{.host = "10.0.0.2"}),
      with_dns("h", "ranked.example", ServerDns{.nameservers = {"tls://dns.example", "udp://9.9.9.9:5353",
                                                                "tcp://1.0.0.1:53", "tls://1.1.1.1"}}),
  };
  Json hosts = Json::object();
  const auto servers = xray_node_dns_servers(nodes, hosts);
  EXPECT_EQ(hosts, Json::parse(R"({"pinned.example":"10.0.0.1"})"));
  const auto expected = Json::parse(R"([
    {"address":"1.1.1.1","domains":["one.example","two.example"],"skipFallback":true,"tag":"direct-dns"},
    {"address":"tls://1.1.1.1","domains":["ranked.example"],"skipFallback":true,"tag":"direct-dns"},
    {"address":"8.8.8.8","domains":["one.example"],"skipFallback":true,"tag":"direct-dns"},
    {"address":"9.9.9.9","domains":["ranked.example"],"port":5353,"skipFallback":true,"tag":"direct-dns"},
    {"address":"tcp://1.0.0.1:53","domains":["ranked.example"],"skipFallback":true,"tag":"direct-dns"},
    {"address":"tls://dns.example","domains":["ranked.example"],"skipFallback":true,"tag":"direct-dns"}])");
  EXPECT_EQ(Json(servers), expected);

  // The user's hosts win over the nodes' static addresses.
  testing::TempDir dir;
  auto in = testing::default_inputs(dir.path() / "hosts");
  in.dns.rule_sets.clear();
  in.dns.hosts = HostsConfig{.enabled = true,
                             .entries = {HostsEntry{.domain = " Pinned.Example ", .addr = " 192.0.2.1 "},
                                         HostsEntry{.domain = "bücher.de", .addr = "192.0.2.2"},
                                         HostsEntry{.enabled = false, .domain = "off.example", .addr = "192.0.2.3"},
                                         HostsEntry{.domain = "empty.example", .addr = " "},
                                         HostsEntry{.domain = "twice.example.", .addr = "10.1.2.3"},
                                         HostsEntry{.domain = "alias.example", .addr = "other.example"},
                                         HostsEntry{.domain = "TWICE.example", .addr = "2001:db8::53"}}};
  // As in every core's document: trailing dots and case do not make another
  // name, an address must be an IP, and a later entry wins.
  const auto dns = xray_dns_section(in, {}, nodes);
  EXPECT_EQ(dns["hosts"], Json::parse(R"({"pinned.example":"192.0.2.1","twice.example":"2001:db8::53",
                                         "xn--bcher-kva.de":"192.0.2.2"})"));
}

TEST(XrayDns, AddressTexts) {
  const struct {
    std::string text;
    std::string formatted;
  } cases[] = {{"tcp://[2001:db8::1]:53", "tcp://[2001:db8::1]:53"},
               {"https://dns.example/dns-query", "https://dns.example/dns-query"},
               {"quic://dns.example:853", "quic://dns.example:853"},
               {"2001:db8::2", "udp://[2001:db8::2]"}};
  for (const auto& c : cases) {
    const auto record = parse_dns_server_address(c.text);
    ASSERT_TRUE(record) << c.text;
    EXPECT_EQ(format_dns_server_address(*record), c.formatted);
  }
  // Xray's plain UDP form takes the bare address without scheme or brackets. The result is
  // dereferenced unchecked because the last table row has just asserted that this text parses.
  EXPECT_EQ(xray_dns_server_entry(*parse_dns_server_address("2001:db8::2")), Json::parse(R"({"address":"2001:db8::2"})"));
}

TEST(XraySidecar, OneListenerPerDelegatedNode) {
  EXPECT_EQ(build_xray_sidecar_document({}, false).error().message(),
            "config error: xray sidecar plan is empty; nothing to delegate");

  // One planned node gives one loopback listener, tagged from its port. Two rules lead to its
  // outbound: one bound to the inbound tag, and a closing one for all tcp and udp that did not
  // match earlier.
  std::vector<SidecarNode> one = {{node_of("wg", proto::WireGuard{.private_key = "k", .peer_public_key = "p"}), 20890}};
  auto doc = build_xray_sidecar_document(one, false);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->config, Json::parse(R"({
    "inbounds":[{"listen":"127.0.0.1","port":20890,"protocol":"mixed","settings":{"auth":"noauth","udp":true},
                 "sniffing":{"destOverride":["http","tls"],"enabled":true},"tag":"in-sc-20890"}],
    "log":{"loglevel":"warning"},
    "outbounds":[{"protocol":"wireguard","settings":{"address":[],"peers":[{"endpoint":"wg.example.com:443",
                  "publicKey":"p"}],"secretKey":"k"},"tag":"node-wg00000000000000"}],
    "routing":{"domainStrategy":"AsIs","rules":[
      {"inboundTag":["in-sc-20890"],"outboundTag":"node-wg00000000000000","type":"field"},
      {"network":"tcp,udp","outboundTag":"node-wg00000000000000","type":"field"}]}})"));

  testing::clear_app_log();
  // A hysteria2 node with obfs cannot be mapped and is skipped, so the first usable node, b,
  // becomes the selection. Skipping drops its listener and outbound but not its static address,
  // which still appears in the hosts below.
  auto bad = node_of("hy", proto::Hysteria2{.obfs = std::string("x")});
  bad.server_dns = ServerDns{.host = "10.0.0.9"};
  auto tls = trojan_node("b");
  tls.tls = TlsConfig{.enabled = true};
  std::vector<SidecarNode> three = {{bad, 20001}, {tls, 20002}, {trojan_node("c"), 20003}};
  doc = build_xray_sidecar_document(three, true);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->selected_tag, "node-b000000000000000");
  EXPECT_EQ(doc->config["inbounds"].size(), 2u);
  EXPECT_EQ(doc->config["dns"], Json::parse(R"({"hosts":{"hy.example.com":"10.0.0.9"},"servers":[],"tag":"dns-module"})"));
  // The four rules are one for each of the two listeners, the direct-dns rule and the closing
  // rule. The reference points into doc, so doc must not be reassigned while it is used.
  const auto& rules = doc->config["routing"]["rules"];
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[2], Json::parse(R"({"inboundTag":["direct-dns"],"outboundTag":"direct","type":"field"})"));
  EXPECT_EQ(rules[3]["outboundTag"], "node-b000000000000000");
  // The two nodes come first, then fragment-out, then direct. Node b uses TLS and dials through
  // fragment-out, so that outbound has to exist in the same document.
  const auto& outbounds = doc->config["outbounds"];
  ASSERT_EQ(outbounds.size(), 4u);
  EXPECT_EQ(outbounds[0]["streamSettings"]["sockopt"]["dialerProxy"], "fragment-out");
  EXPECT_EQ(outbounds[2]["tag"], "fragment-out");
  EXPECT_EQ(outbounds[3], Json::parse(R"({"protocol":"freedom","tag":"direct"})"));
  EXPECT_EQ(testing::app_log_messages("xray_sidecar"),
            std::vector<std::string>{"skipped node: hy: Xray 的 hysteria2 传输无 obfs 字段"});

  // With no usable node left the build fails, and the reason that was merely logged above becomes
  // part of the error.
  std::vector<SidecarNode> none = {{bad, 20001}};
  EXPECT_EQ(build_xray_sidecar_document(none, false).error().message(),
            "config error: failed to map any delegated node to an Xray outbound: hy: Xray 的 hysteria2 传输无 obfs 字段");
}

}  // namespace
}  // namespace brevanto::config
