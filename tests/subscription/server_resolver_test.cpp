/*
 * Checks how resolver settings from a subscription become DNS data on its nodes, stage by stage.
 * YAML text is read into a ServerResolverSources, wildcard scoring picks the policy entry for a
 * domain, and attach_server_resolvers writes the outcome into a node's server_dns. The tests share
 * no state, and those after the YAML stage build their sources by hand, so a parsing failure shows
 * in the YAML test alone.
 */
#include "subscription/server_resolver.hpp"

#include <gtest/gtest.h>

namespace brevanto::subscription {
namespace {

using Texts = std::vector<std::string>;

TEST(MatchWildcardDomain, ScoresBySpecificity) {
  struct Case {
    std::string_view pattern, domain;
    std::optional<std::uint32_t> score;
  };
  // The prefixes differ in reach: "+." covers the bare domain and any depth below it, "." needs at
  // least one more label, and "*" stands for exactly one whole label, so "a*.b" matches nothing.
  // For a.b.c, "*.b.c" scores 19 and "+.b.c" 16, so the narrower pattern wins.
  const Case cases[] = {
      {"b.c", "b.c", 20},
      {"b.c", "a.b.c", std::nullopt},
      {"+.b.c", "b.c", 20},
      {"+.b.c", "a.b.c", 16},
      {"+.b.c", "x.a.b.c", 16},
      {".b.c", "b.c", std::nullopt},
      {".b.c", "a.b.c", 16},
      {"*.b.c", "a.b.c", 19},
      {"*.b.c", "b.c", std::nullopt},
      {"*.b.c", "x.a.b.c", std::nullopt},
      {"*", "localhost", 3},
      {"*", "a.b", std::nullopt},
      {"*.*", "a.b", 2},
      {"B.C.", "b.c", 20},
      {" b.c ", "B.C..", 20},
      {"a*.b", "ab.b", std::nullopt},
      {"geosite:cn", "cn", std::nullopt},
      {"", "a", std::nullopt},
      {"+.", "a", std::nullopt},
      {"b..c", "b..c", std::nullopt},
      // A pattern deeper than the domain does not cover it.
      {"+.a.b.c", "b.c", std::nullopt},
      {".a.b.c", "b.c", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_wildcard_domain(c.pattern, c.domain), c.score) << c.pattern << " vs " << c.domain;
}

TEST(BestDomainPolicyMatch, TakesTheMostSpecificEntryElseTheDefaults) {
  // A policy key may hold several patterns separated by commas, which share one server list: z.q.r
  // reaches S3 through the second half of "x.y, +.q.r".
  const ServerResolverSources sources{
      .nameservers = {"D"},
      .policy = {{"+.b.c", {"S1"}}, {"*.b.c", {"S2"}}, {"x.y, +.q.r", {"S3"}}, {"x.y", {"S4"}}},
  };
  EXPECT_EQ(best_domain_policy_match(sources, "a.b.c"), Texts{"S2"});
  EXPECT_EQ(best_domain_policy_match(sources, "b.c"), Texts{"S1"});
  EXPECT_EQ(best_domain_policy_match(sources, "z.q.r"), Texts{"S3"});
  EXPECT_EQ(best_domain_policy_match(sources, "x.y"), Texts{"S3"});  // equal scores: the earlier entry
  EXPECT_EQ(best_domain_policy_match(sources, "other.org"), Texts{"D"});
}

TEST(ParseYamlDocuments, ReadsTheDnsKeysAndHostsOfEveryDocument) {
  auto sources = parse_yaml_documents(R"(
dns:
  proxy-server-nameserver: 1.1.1.1, tls://dns.example
  proxy-server-nameserver-policy:
    "+.b.c": [8.8.8.8, "", [x]]
    "d.e": "tls://a,tls://b"
    "f.g": []
    [x]: 1.1.1.1
hosts:
  Host.Example.: [not-an-ip, ' 10.0.0.1 ']
  host.example: 10.0.0.2
  bad.example: nothing
  '.': 1.2.3.4
---
dns: {proxy-server-nameserver: [9.9.9.9]}
)");
  ASSERT_TRUE(sources.has_value());
  // Text is split at commas here, and the second document's list is appended to the first's.
  EXPECT_EQ(sources->nameservers, (Texts{"1.1.1.1", "tls://dns.example", "9.9.9.9"}));
  using Policy = std::vector<std::pair<std::string, Texts>>;
  // A policy value given as text stays one entry, comma included. The empty list and the entry
  // with a list as its key are dropped, as is the nested [x], but the blank server text is kept.
  EXPECT_EQ(sources->policy, (Policy{{"+.b.c", {"8.8.8.8", ""}}, {"d.e", {"tls://a,tls://b"}}}));
  using Hosts = std::vector<std::pair<std::string, std::string>>;
  // Host keys lose their case and trailing dot, so both spellings are one host and the first
  // usable address wins over 10.0.0.2. The key '.' is dropped.
  EXPECT_EQ(sources->hosts, (Hosts{{"host.example", "10.0.0.1"}}));

  // A broken later document discards what the first one gave.
  EXPECT_EQ(parse_yaml_documents("dns: {proxy-server-nameserver: [1.1.1.1]}\n---\n[x"), std::nullopt);
  EXPECT_EQ(parse_yaml_documents("proxies: []"), std::nullopt);
}

TEST(AttachServerResolvers, GivesDomainServersTheirResolvers) {
  const ServerResolverSources sources{
      .nameservers = {"system"},
      .policy = {{"+.b.c", {"udp://1.1.1.1", "http://bad"}}, {"*.x.y", {"system"}}},
      .hosts = {{"+.b.c", "10.0.0.1"}, {"a.b.c", "10.0.0.2"}, {"*.x.y", "10.0.0.3"}},
  };
  // Nodes start with an empty ServerDns, not nullopt, so that a node left alone can be told from
  // one whose value was cleared.
  auto node = [](std::string server) { return ProxyNode{.server = std::move(server), .server_dns = ServerDns{}}; };
  std::vector<ProxyNode> nodes = {node("A.B.C."), node("[2001:db8::1]"), node("1.2.3.4"),
                                  node("q.x.y"),  node("other.org"),     node(" ")};
  attach_server_resolvers(sources, nodes);
  // The exact hosts entry beats "+.b.c", and the http server is filtered out of the matched
  // policy.
  EXPECT_EQ(nodes[0].server_dns, (ServerDns{.nameservers = {"udp://1.1.1.1"}, .host = "10.0.0.2"}));
  EXPECT_EQ(nodes[1].server_dns, ServerDns{});  // address literals are left alone
  EXPECT_EQ(nodes[2].server_dns, ServerDns{});
  EXPECT_EQ(nodes[3].server_dns, (ServerDns{.host = "10.0.0.3"}));
  EXPECT_EQ(nodes[4].server_dns, std::nullopt);  // nothing usable: replaced by nothing
  EXPECT_EQ(nodes[5].server_dns, ServerDns{});

  std::vector<ProxyNode> untouched = {node("a.b.c")};
  attach_server_resolvers(ServerResolverSources{.hosts = {{"a.b.c", "10.0.0.9"}}}, untouched);
  EXPECT_EQ(untouched[0].server_dns, ServerDns{});  // a hosts table alone gives no resolver
}

TEST(ParseServerAddressList, KeepsUsableServersAndAnIpHost) {
  const Texts servers = {"system", "tls://d.example", "bogus server"};
  // An unusable host is dropped without losing the servers; nullopt comes back only when neither
  // is left.
  EXPECT_EQ(parse_server_address_list(servers, "not-ip"), (ServerDns{.nameservers = {"tls://d.example"}}));
  EXPECT_EQ(parse_server_address_list(Texts{"system"}, "::1"), (ServerDns{.host = "::1"}));
  EXPECT_EQ(parse_server_address_list(Texts{"system"}, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace brevanto::subscription
