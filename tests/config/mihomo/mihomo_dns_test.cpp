/*
 * Builds mihomo's DNS section from hand-made inputs and checks the resolver lists, the per-domain
 * policy, the fake-ip settings, the static hosts and the resolvers for node servers. dns_of works
 * out the effective rules, writes the section as YAML and parses it again, so most expectations
 * look at the text mihomo would get rather than at the builder's own values. hosts_of takes the
 * other half of the same result, the hosts kept apart from the dns section. The tests start from
 * the default inputs and change them step by step, so a later check in a test also depends on the
 * assignments before it.
 */
#include <gtest/gtest.h>

#include "config/mihomo/mihomo_parts.hpp"
#include "config/config_fixtures.hpp"
#include "mihomo_test_support.hpp"

namespace brevanto::config {
namespace {

using testing::enabled_rule;
using testing::inline_rule_set;
using testing::texts_of;
using testing::trojan_node;

// The parsed tree is returned by value, and find() gives a pointer into it. A test that keeps such
// a pointer must first store the tree in a variable; the others use the pointer within the same
// expression.
yaml::Value dns_of(const ConfigBuildInputs& in, const std::vector<ProxyNode>& nodes = {}) {
  const auto effective = effective_rules(in.rule_sets, in.rules);
  const auto text = write_yaml(mihomo_dns_section(in, effective, nodes).dns);
  testing::keep_mihomo_for_judges("dns", text);
  return testing::read_back(text);
}

// The static hosts the document's root carries, written out; empty for none.
std::string hosts_of(const ConfigBuildInputs& in, const std::vector<ProxyNode>& nodes = {}) {
  const auto hosts = mihomo_dns_section(in, effective_rules(in.rule_sets, in.rules), nodes).hosts;
  return hosts ? write_yaml(*hosts) : std::string();
}

// The expected result for the domestic choice, whether it comes from dns_final, a DNS rule or a
// rule set.
const std::vector<std::string> k_domestic = {"223.5.5.5", "119.29.29.29"};
const std::vector<std::string> k_system = {"system"};

DnsRule dns_rule(DomainMatcher matcher, std::string payload, DnsAction action, bool enabled = true) {
  return DnsRule{.id = payload, .enabled = enabled, .matcher = matcher, .payload = std::move(payload), .action = action};
}

TEST(MihomoDns, ResolverLists) {
  auto in = testing::default_inputs();
  in.dns.remote_dns = {" ", ""};
  const auto plain = dns_of(in);
  // These four keys, in this order, are the whole section for plain inputs. Optional keys such as
  // enhanced-mode or use-hosts are left out rather than written empty.
  EXPECT_EQ(testing::keys_of(plain),
            (std::vector<std::string>{"enable", "default-nameserver", "proxy-server-nameserver", "nameserver"}));
  EXPECT_EQ(texts_of(plain.find("nameserver")),
            (std::vector<std::string>{"https://1.1.1.1/dns-query#proxy", "https://8.8.8.8/dns-query#proxy"}));
  // Direct mode drops the "#proxy" suffix, which tells mihomo to send the query through that
  // outbound. The mode goes back to Rule below because the later cases expect the suffix.
  in.outbound_mode = OutboundMode::Direct;
  EXPECT_EQ(texts_of(dns_of(in).find("nameserver")),
            (std::vector<std::string>{"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"}));
  in.outbound_mode = OutboundMode::Rule;
  in.dns.remote_dns = {" https://doh.example/dns-query "};
  // dns_final is compared trimmed and in lower case, so " CN " selects the domestic list. An empty
  // or unknown value such as "elsewhere" falls back to the remote resolvers.
  for (const auto& [final, expected] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {" CN ", k_domestic}, {"domestic", k_domestic}, {"local", k_system}, {"", {"https://doh.example/dns-query#proxy"}},
           {"elsewhere", {"https://doh.example/dns-query#proxy"}}}) {
    in.dns.dns_final = final;
    EXPECT_EQ(texts_of(dns_of(in).find("nameserver")), expected) << final;
  }
}

TEST(MihomoDns, NameserverPolicy) {
  auto in = testing::default_inputs();
  in.dns.rule_sets.clear();
  in.dns.rules_enabled = true;
  // A Domain rule keeps its name and a DomainSuffix rule gets a "+." prefix. Names are trimmed,
  // lowered and turned into punycode: "bücher.example" becomes "+.xn--bcher-kva.example". The
  // keyword, blocked, disabled and blank rules give no policy key.
  in.dns.rules = {dns_rule(DomainMatcher::Domain, "same.example", DnsAction::Domestic),
                  dns_rule(DomainMatcher::DomainSuffix, " Cap.Example ", DnsAction::Remote),
                  dns_rule(DomainMatcher::DomainSuffix, "bücher.example", DnsAction::Domestic),
                  dns_rule(DomainMatcher::DomainKeyword, "kw", DnsAction::Local),
                  dns_rule(DomainMatcher::Domain, "blocked.example", DnsAction::Block),
                  dns_rule(DomainMatcher::Domain, "off.example", DnsAction::Local, false),
                  dns_rule(DomainMatcher::Domain, "  ", DnsAction::Local),
                  dns_rule(DomainMatcher::Domain, "same.example", DnsAction::Local)};
  // The IP range rule names no domain, so this set contributes f.example alone.
  auto filter = inline_rule_set("rs-filter", RuleSetStrategy::Filter,
                                {enabled_rule("f1", RuleType::Domain, "f.example", RuleTarget::Proxy),
                                 enabled_rule("f2", RuleType::IpCidr, "1.0.0.0/8", RuleTarget::Proxy)});
  filter.dns_strategy = RuleSetDnsStrategy::Remote;
  auto direct = inline_rule_set("rs-direct", RuleSetStrategy::Direct,
                                {enabled_rule("d1", RuleType::DomainSuffix, "d.example", RuleTarget::Direct)});
  direct.dns_strategy = RuleSetDnsStrategy::Domestic;
  const auto remote = [](std::string id, RuleSetDnsStrategy strategy) {
    auto set = inline_rule_set(std::move(id), RuleSetStrategy::Proxy, {});
    set.remote = RemoteRuleSetConfig{};
    set.dns_strategy = strategy;
    return set;
  };
  // The two system sets are written as geosite keys. The remote set rs-other has no geosite
  // counterpart here and adds nothing, although it has a DNS strategy.
  in.rule_sets = {filter, direct, remote("system-geosite-cn", RuleSetDnsStrategy::Domestic),
                  remote("system-geolocation-not-cn", RuleSetDnsStrategy::Remote),
                  remote("rs-other", RuleSetDnsStrategy::Local)};
  const auto dns = dns_of(in);
  const auto* policy = dns.find("nameserver-policy");
  ASSERT_NE(policy, nullptr);
  // The keys don't follow the order of the rules: those for the remote resolvers come last, so
  // "+.cap.example" stands after the domestic names although its rule was second.
  EXPECT_EQ(testing::keys_of(*policy),
            (std::vector<std::string>{"same.example", "+.xn--bcher-kva.example", "+.d.example", "geosite:cn",
                                      "+.cap.example", "f.example", "geosite:geolocation-!cn"}));
  const std::vector<std::string> remote_list = {"https://1.1.1.1/dns-query#proxy", "https://8.8.8.8/dns-query#proxy"};
  // same.example is given twice, first as Domestic and at the end as Local; the later rule
  // decides.
  EXPECT_EQ(texts_of(policy->find("same.example")), k_system);
  EXPECT_EQ(texts_of(policy->find("geosite:cn")), k_domestic);
  EXPECT_EQ(texts_of(policy->find("f.example")), remote_list);

  // Rules of a proxy set that the effective list leaves out contribute nothing.
  in.dns.rules.clear();
  auto proxy = inline_rule_set("rs-proxy", RuleSetStrategy::Proxy,
                               {enabled_rule("p1", RuleType::Domain, "p.example", RuleTarget::Proxy)});
  in.rule_sets = {proxy};
  in.rules.clear();
  // dns_of would work out the effective list itself, so this check calls the builder directly with
  // an empty one. With nothing to write, the policy key is absent, not an empty mapping.
  const auto effective_without = std::vector<Rule>{};
  EXPECT_EQ(testing::read_back(write_yaml(mihomo_dns_section(in, effective_without, {}).dns)).find("nameserver-policy"),
            nullptr);
}

TEST(MihomoDns, FakeIpMode) {
  auto in = testing::default_inputs();
  // Fake-ip is off in the settings, yet tun alone turns it on. The last check switches tun off
  // too, and enhanced-mode disappears.
  in.dns.fake_ip.enabled = false;
  in.tun_enabled = true;
  in.dns.fake_ip.bypass = {" ", ""};
  const auto blank = dns_of(in);
  EXPECT_EQ(*blank.find("enhanced-mode"), testing::text_value("fake-ip"));
  EXPECT_EQ(*blank.find("fake-ip-range"), testing::text_value("198.18.0.0/15"));
  EXPECT_EQ(blank.find("fake-ip-filter"), nullptr);
  in.dns.fake_ip.bypass = {" *.lan ", "+.local"};
  EXPECT_EQ(texts_of(dns_of(in).find("fake-ip-filter")), (std::vector<std::string>{"*.lan", "+.local"}));
  in.tun_enabled = false;
  EXPECT_EQ(dns_of(in).find("enhanced-mode"), nullptr);
}

TEST(MihomoDns, HostsAndNodeResolvers) {
  auto in = testing::default_inputs();
  in.dns.rule_sets.clear();
  // Names are trimmed, lowered and lose a trailing dot, so "twice.example." and "TWICE.example"
  // are one host. Entries that are disabled, or whose address is blank or no IP address, are
  // dropped.
  in.dns.hosts = HostsConfig{.enabled = true,
                             .entries = {HostsEntry{.domain = " Fixed.Example ", .addr = " 10.0.0.1 "},
                                         HostsEntry{.enabled = false, .domain = "off.example", .addr = "10.0.0.2"},
                                         HostsEntry{.domain = "blank.example", .addr = " "},
                                         HostsEntry{.domain = "twice.example.", .addr = "10.1.2.3"},
                                         HostsEntry{.domain = "name.example", .addr = "not-an-address"},
                                         HostsEntry{.domain = "TWICE.example", .addr = "2001:db8::53"}}};
  const auto node = [](std::string_view stem, std::string server, ServerDns dns) {
    auto n = trojan_node(stem);
    n.server = std::move(server);
    n.server_dns = std::move(dns);
    return n;
  };
  // Nodes a and b have IP servers, so there is no name to resolve. For srv.example the list of c
  // wins over that of d, with "system" and the blank entry removed. Nothing usable is left of e's
  // list, so f supplies empty.example. The configured host for fixed.example beats the address
  // from g, while h adds own.example.
  const std::vector<ProxyNode> nodes = {
      node("a", "1.2.3.4", ServerDns{.nameservers = {"8.8.8.8"}}),
      node("b", "[2001:db8::1]", ServerDns{.nameservers = {"8.8.8.8"}}),
      node("c", "Srv.Example.", ServerDns{.nameservers = {"tls://dns.example", "system", ""}}),
      node("d", "srv.example", ServerDns{.nameservers = {"9.9.9.9"}}),
      node("e", "empty.example", ServerDns{.nameservers = {"system"}}),
      node("f", "empty.example", ServerDns{.nameservers = {"udp://9.9.9.9:53"}}),
      node("g", "fixed.example", ServerDns{.host = "10.9.9.9"}),
      node("h", "own.example", ServerDns{.host = "10.8.8.8"}),
      trojan_node("i"),
  };
  const auto dns = dns_of(in, nodes);
  // mihomo reads static hosts only at the document's root; a later entry of
  // a name replaces the earlier address, as in every core's document.
  EXPECT_EQ(hosts_of(in, nodes),
            "fixed.example: \"10.0.0.1\"\ntwice.example: \"2001:db8::53\"\nown.example: \"10.8.8.8\"\n");
  EXPECT_EQ(dns.find("hosts"), nullptr);
  ASSERT_NE(dns.find("use-hosts"), nullptr);
  EXPECT_EQ(dns.find("use-hosts")->as_bool() != nullptr && *dns.find("use-hosts")->as_bool(), true);
  EXPECT_EQ(write_yaml(*dns.find("proxy-server-nameserver-policy")),
            "srv.example:\n  - \"tls://dns.example\"\nempty.example:\n  - \"udp://9.9.9.9:53\"\n");
  // No nodes are passed here either, so neither source of static hosts supplies one and use-hosts
  // goes as well.
  in.dns.hosts.enabled = false;
  EXPECT_EQ(hosts_of(in), "");
  EXPECT_EQ(dns_of(in).find("use-hosts"), nullptr);
}

}  // namespace
}  // namespace brevanto::config
