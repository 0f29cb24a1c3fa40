/*
 * Checks how DNS settings and hosts entries become the DNS section of a sing-box config. The tests
 * build from settings held in memory and a hosts file that is either absent or written to a
 * temporary directory, then compare whole JSON values, so an extra field fails as surely as a
 * missing one. The last two tests take the hosts helpers alone: one gathers name and address pairs
 * from user entries and the hosts file, the other merges such pairs into a section that already
 * exists.
 */
#include <gtest/gtest.h>

#include "config/singbox/singbox_dns.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::config {
namespace {

// No file stands here, so the resolver cases do not depend on the hosts entries of the machine
// that runs them.
const std::filesystem::path k_no_hosts = "/nonexistent/hosts";

// Fake IPs and hijacking start switched off, so a test meets them only where it asks for them; the
// other fields keep their defaults.
DnsSettings bare_settings() {
  DnsSettings s;
  s.fake_ip.enabled = false;
  s.hijack = false;
  return s;
}

// Only the first server is compared, so the remote resolver has to stay at the head of the list.
TEST(BuildSingboxDns, ReadsTheRemoteResolverUrl) {
  struct Case {
    std::string_view name;
    std::vector<std::string> remote;
    std::string expected;
  };
  // A port counts only if everything after the colon is digits: 853 becomes server_port, 99999 is
  // above 65535 and is dropped, while 8a stays in the server name. The path /dns-query is left out
  // because sing-box assumes it for https servers; another path, even a lone slash, is written.
  const Case cases[] = {
      {"blank list uses the default", {" ", ""}, R"({"detour":"proxy","server":"1.1.1.1","tag":"dns-remote","type":"https"})"},
      {"first non-blank entry, root path kept", {"", " https://dns.example/ "}, R"({"detour":"proxy","path":"/","server":"dns.example","tag":"dns-remote","type":"https"})"},
      {"query kept in path", {"https://dns.example/q?name=x"}, R"({"detour":"proxy","path":"/q?name=x","server":"dns.example","tag":"dns-remote","type":"https"})"},
      {"port", {"https://dns.example:853/dns-query"}, R"({"detour":"proxy","server":"dns.example","server_port":853,"tag":"dns-remote","type":"https"})"},
      {"port too large", {"https://dns.example:99999/dns-query"}, R"({"detour":"proxy","server":"dns.example","tag":"dns-remote","type":"https"})"},
      {"bare colon", {"https://dns.example:"}, R"({"detour":"proxy","server":"dns.example:","tag":"dns-remote","type":"https"})"},
      {"digit and letter", {"https://dns.example:8a"}, R"({"detour":"proxy","server":"dns.example:8a","tag":"dns-remote","type":"https"})"},
      {"ipv6 literal", {"https://[2001:db8::1]:8443/dns-query"}, R"({"detour":"proxy","server":"2001:db8::1","server_port":8443,"tag":"dns-remote","type":"https"})"},
      {"capital prefix kept", {"HTTPS://dns.example"}, R"({"detour":"proxy","path":"//dns.example","server":"HTTPS:","tag":"dns-remote","type":"https"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = bare_settings();
    s.remote_dns = c.remote;
    EXPECT_EQ(build_singbox_dns(s, false, k_no_hosts).dns_section["servers"][0], Json::parse(c.expected));
  }
}

TEST(BuildSingboxDns, WritesServersRulesAndFinal) {
  testing::TempDir dir;
  const auto hosts_file = dir.write("hosts", "10.0.0.9 sys.example Upper.example\n");
  auto s = bare_settings();
  s.dns_final = " domestic ";
  // Payloads are trimmed and lose a leading "*." in suffix rules, and " *.Bücher.de" ends as its
  // IDNA form xn--bcher-kva.de. A keyword keeps its star. The disabled rule and "*.*", which has
  // no name left, give no rule.
  s.rule_sets = {builtin_dns_rule_set({DnsRule{.matcher = DomainMatcher::DomainSuffix, .payload = " *.Bücher.de", .action = DnsAction::Local},
                                       DnsRule{.matcher = DomainMatcher::DomainKeyword, .payload = "*ads", .action = DnsAction::Block},
                                       DnsRule{.enabled = false, .matcher = DomainMatcher::Domain, .payload = "..off.com"},
                                       DnsRule{.matcher = DomainMatcher::DomainSuffix, .payload = "*.*", .action = DnsAction::Remote}},
                                      true),
                 builtin_system_hosts_rule_set(true),
                 DnsRuleSet{.id = "h", .kind = DnsRuleSetKind::Hosts,
                            .hosts = {HostsEntry{.domain = "Mine.Example.", .addr = " 192.0.2.1 "},
                                      HostsEntry{.domain = "mine.example", .addr = "192.0.2.2"},
                                      HostsEntry{.domain = "bad.example", .addr = "not-an-ip"}}}};
  // With rule sets present this plain list is not read, even though rules_enabled is on:
  // ignored.com must not turn up in the result.
  s.rules = {DnsRule{.payload = "ignored.com"}};
  s.rules_enabled = true;
  s.fake_ip = FakeIpConfig{.enabled = true, .inet4_range = "", .inet6_enabled = false, .bypass = {" *.lan", "**..", " "}};
  // A name given twice keeps its first place and takes the later address.
  const auto built = build_singbox_dns(s, true, hosts_file);
  EXPECT_EQ(built.resolver_tag, "dns-cn");
  // True although the settings have hijack off, so this flag is not a plain copy of that setting.
  EXPECT_TRUE(built.hijack_dns);
  // sing-box takes the first DNS rule that matches, so order matters: hosts answers come first,
  // and the fake IP rule, which catches every A and AAAA query, comes last. Above it, "lan" from
  // the bypass list would otherwise get a fake address too.
  Json expected = Json::parse(R"({"final":"dns-cn","strategy":"prefer_ipv4",
    "servers":[{"detour":"proxy","server":"1.1.1.1","tag":"dns-remote","type":"https"},
      {"tag":"dns-local","type":"local"},{"server":"223.5.5.5","tag":"dns-cn","type":"udp"},
      {"inet4_range":"","tag":"dns-fakeip","type":"fakeip"},
      {"predefined":{"sys.example":"10.0.0.9","upper.example":"10.0.0.9","mine.example":"192.0.2.2"},"tag":"dns-hosts","type":"hosts"}],
    "rules":[{"domain":["sys.example","upper.example","mine.example"],"server":"dns-hosts"},
      {"domain_suffix":["xn--bcher-kva.de"],"server":"dns-local"},
      {"action":"reject","domain_keyword":["*ads"]},
      {"domain_suffix":["lan"],"server":"dns-local"},
      {"query_type":["A","AAAA"],"server":"dns-fakeip"}]})");
  EXPECT_EQ(built.dns_section, expected);

  // Settings that differ only in switches without effect give the same section.
  auto other = s;
  other.enabled = false;
  other.mode = DnsMode::Custom;
  other.unified_rules = true;
  other.cache = false;
  EXPECT_EQ(build_singbox_dns(other, true, hosts_file).dns_section, expected);
}

TEST(BuildHostsPredefined, UserPairsFirstThenSystemOnesNotRepeated) {
  testing::TempDir dir;
  const auto hosts_file = dir.write("hosts", "10.0.0.1 a.example\n10.0.0.2 b.example\n");
  HostsConfig hosts{.enabled = true, .include_system = true,
                    .entries = {HostsEntry{.domain = "A.EXAMPLE", .addr = "192.0.2.1"},
                                HostsEntry{.enabled = false, .domain = "c.example", .addr = "192.0.2.3"}}};
  EXPECT_EQ(build_hosts_predefined(hosts, hosts_file),
            (std::vector<HostsPair>{{"a.example", "192.0.2.1"}, {"b.example", "10.0.0.2"}}));
  EXPECT_EQ(hosts_addresses_for_domain(hosts, " B.example. ", hosts_file), std::vector<std::string>{"10.0.0.2"});
  // The main switch also turns off the system entries, although include_system is still set.
  hosts.enabled = false;
  EXPECT_TRUE(hosts_addresses_for_domain(hosts, "b.example", hosts_file).empty());
}

TEST(MergeHostsIntoDns, AddsServerAndRuleOnceAndKeepsFirstAddress) {
  Json dns = Json::parse(R"({"rules":[{"server":"dns-local","domain":["x"]}],"servers":[{"tag":"dns-local","type":"local"}]})");
  merge_hosts_into_dns(dns, {});
  EXPECT_EQ(dns["rules"].size(), 1u);
  merge_hosts_into_dns(dns, {{"a.example", "192.0.2.1"}, {"a.example", "192.0.2.2"}});
  merge_hosts_into_dns(dns, {{"a.example", "192.0.2.3"}, {"b.example", "192.0.2.4"}});
  EXPECT_EQ(dns, Json::parse(R"({"rules":[{"domain":["a.example","b.example"],"server":"dns-hosts"},{"server":"dns-local","domain":["x"]}],
    "servers":[{"tag":"dns-local","type":"local"},
      {"predefined":{"a.example":["192.0.2.1"],"b.example":["192.0.2.4"]},"tag":"dns-hosts","type":"hosts"}]})"));
}

}  // namespace
}  // namespace brevanto::config
