/*
 * Tests how stored rules and rule sets become sing-box route rules, inline rule-set entries and
 * DNS rules. The lower layers come first: node tags and their order, the flattening of sets into
 * one rule list, and the cleaning and grouping of match values. The later tests build on these
 * through RouteFixture, whose context supplies the node index and the known chains that decide
 * each outbound. Most expectations compare whole JSON documents, so an extra key or a changed
 * order fails as well.
 */
#include <gtest/gtest.h>

#include "config/singbox/singbox_parts.hpp"
#include "config_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::config {
namespace {

using testing::trojan_node;

// The ord defaults to 0, so rules built without one tie with each other; tests about ordering pass
// it explicitly.
Rule rule(std::string id, RuleType type, std::string payload, RuleTarget target, std::int32_t ord = 0,
          bool enabled = true) {
  return Rule{.id = std::move(id), .ord = ord, .type = type, .payload = std::move(payload), .target = target,
              .enabled = enabled};
}

// Leaves remote unset, which is what makes the set an inline one; a test that wants a remote set
// fills that field afterwards.
RuleSet inline_set(std::string id, RuleSetStrategy strategy, std::vector<Rule> rules) {
  return RuleSet{.id = std::move(id), .strategy = strategy, .rules = std::move(rules)};
}

// Nodes a (120 ms), b (unmeasured), c (0 ms), d (120 ms); every one emitted
// unless a test says otherwise.
struct Nodes {
  std::vector<ProxyNode> nodes = {trojan_node("a", "HK a", 120), trojan_node("b", "HK b"), trojan_node("c", "HK c", 0),
                                  trojan_node("d", "US d", 120)};
  // Runs parallel to nodes: tags[i] belongs to nodes[i], and the tests name nodes by position, so
  // a new node has to go at the end of the list.
  std::vector<std::string> tags;
  Nodes() {
    for (const auto& n : nodes) tags.push_back(node_tag(n));
  }
};

TEST(NodeTags, OrderByLatencyWithUnmeasuredLast) {
  Nodes f;
  const NodeIndex index(f.nodes, f.tags);
  // Latencies are 120, none, 0 and 120, so the order is c, a, d, b. Zero counts as a real
  // measurement and sorts first, and the tie between a and d keeps the node order.
  EXPECT_EQ(keyword_pool_node_tags({}, {}, index), (std::vector<std::string>{f.tags[2], f.tags[0], f.tags[3], f.tags[1]}));
  const std::vector<std::string> hk = {"hk"};
  const std::vector<std::string> b = {" B "};
  // "hk" matches the names of a, b and c regardless of case; " B " is trimmed and lowercased
  // before it excludes b. That leaves c at 0 ms and a at 120 ms.
  EXPECT_EQ(keyword_pool_node_tags(hk, b, index), (std::vector<std::string>{f.tags[2], f.tags[0]}));
  // The id list is b, unknown, a, b: one id without a node and one given twice.
  const std::vector<std::string> ids = {f.nodes[1].id, "missing", f.nodes[0].id, f.nodes[1].id};
  // Listed nodes are sorted by latency as well, so a moves ahead of the unmeasured b. The unknown
  // id is dropped, but the repeated one is kept.
  EXPECT_EQ(listed_node_tags(ids, index), (std::vector<std::string>{f.tags[0], f.tags[1], f.tags[1]}));
  // Unlike listed_node_tags, this keeps the order of the ids as given.
  EXPECT_EQ(node_ids_to_tags(ids, index), (std::vector<std::string>{f.tags[1], f.tags[0], f.tags[1]}));
  EXPECT_EQ(collect_explicit_pool_nodes(ids, index).size(), 3u);
}

TEST(NodeTags, LeaveOutNodesWithoutOutboundAndFallBack) {
  Nodes f;
  // Only b and d have an outbound here. A node missing from this list must not be referred to by
  // any route or pool.
  const std::vector<std::string> emitted = {f.tags[1], f.tags[3]};
  const NodeIndex index(f.nodes, emitted);
  EXPECT_EQ(keyword_pool_node_tags({}, {}, index), (std::vector<std::string>{f.tags[3], f.tags[1]}));
  EXPECT_EQ(resolve_node_outbound_tag(index, f.nodes[3].id), f.tags[3]);
  // No id, an empty id, an unknown id and a node without outbound all fall back to the first
  // emitted node. That is b, although d is the one with a measured latency.
  for (const auto& id : std::vector<std::optional<std::string>>{std::nullopt, "", "missing", f.nodes[0].id})
    EXPECT_EQ(resolve_node_outbound_tag(index, id), f.tags[1]);
  const NodeIndex none(f.nodes, {});
  // With nothing emitted there is no node to fall back to, so traffic goes direct.
  EXPECT_EQ(resolve_node_outbound_tag(none, f.nodes[0].id), "direct");
  EXPECT_TRUE(keyword_pool_node_tags({}, {}, none).empty());
  EXPECT_EQ(node_tag(trojan_node("short")).substr(0, 10), "node-short");
  ProxyNode tiny = trojan_node("x");
  // An id this short is used whole; the tag must not depend on a minimum id length.
  tiny.id = "abc";
  EXPECT_EQ(node_tag(tiny), "node-abc");
}

TEST(EffectiveRules, FlattensEnabledInlineSetsWithTheirStrategy) {
  // Asks for a node and a chain of its own, so the test can show which of the two survives the
  // set's strategy.
  auto proxy_rule = rule("r1", RuleType::Domain, "a.com", RuleTarget::Node, 5);
  proxy_rule.node_id = "n";
  proxy_rule.chain_id = "chain-1";
  std::vector<RuleSet> sets = {
      inline_set("proxy", RuleSetStrategy::Proxy,
                 {proxy_rule, rule("r2", RuleType::Domain, "b.com", RuleTarget::Direct, -3),
                  rule("r3", RuleType::Domain, "c.com", RuleTarget::Direct, 5, false)}),
      inline_set("filter", RuleSetStrategy::Filter, {rule("f", RuleType::Domain, "f.com", RuleTarget::Smart)}),
      inline_set("chain", RuleSetStrategy::Chain,
                 {rule("c1", RuleType::Domain, "x.com", RuleTarget::Block), rule("c2", RuleType::Domain, "y.com", RuleTarget::Chain)}),
  };
  sets.push_back(inline_set("remote", RuleSetStrategy::Proxy, {rule("x", RuleType::Domain, "r.com", RuleTarget::Proxy)}));
  // Being remote is enough to leave a set out of the flattened list, even with a rule in it.
  sets.back().remote = RemoteRuleSetConfig{};
  sets.push_back(inline_set("two nodes", RuleSetStrategy::Node, {rule("x", RuleType::Domain, "r.com", RuleTarget::Proxy)}));
  // A set with two nodes cannot be expressed as one node target, so it contributes no rules; the
  // single-node set below does.
  sets.back().node_ids = {"a", "b"};
  auto node_set = inline_set("one node", RuleSetStrategy::Node, {rule("s", RuleType::Domain, "s.com", RuleTarget::Smart)});
  // The rule's own node name must disappear once the set's node takes over, or name and id would
  // point at different nodes.
  node_set.rules[0].node_name = "own";
  node_set.node_id = "set-node";
  node_set.node_ids = {"set-node"};
  sets.push_back(node_set);
  const std::vector<Rule> plain = {rule("p", RuleType::Domain, "p.com", RuleTarget::Proxy)};

  sets[2].chain_id = "chain-2";
  sets[2].chain_name = "two";
  const auto out = effective_rules(sets, plain);
  ASSERT_EQ(out.size(), 6u);
  std::vector<std::string> ids;
  for (const auto& r : out) ids.push_back(r.id);
  // Sets keep their order and rules sort by ord within each set: r2 at -3 comes before r1 and r3,
  // which tie at 5 and keep their places. The filter, remote and two-node sets give nothing, and p
  // is absent because plain rules count only when there are no sets.
  EXPECT_EQ(ids, (std::vector<std::string>{"r2", "r1", "r3", "c1", "c2", "s"}));
  // The old ord values are replaced by 10, 20 and so on up to 60, giving one order across all
  // sets.
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].ord, static_cast<int>(10 * (i + 1)));
  // The proxy set overrides the rule's wish for a node and clears its node id, while the chain id
  // stays.
  EXPECT_EQ(out[1].target, RuleTarget::Proxy);
  EXPECT_FALSE(out[1].node_id);
  EXPECT_EQ(out[1].chain_id, "chain-1");
  // A disabled rule is kept with its flag, whereas a disabled set is dropped whole.
  EXPECT_FALSE(out[2].enabled);
  // Block outranks the strategy of the set, so c1 is not sent through the chain.
  EXPECT_EQ(out[3].target, RuleTarget::Block);
  // A chain set's rule goes through the set's chain, not the current node.
  EXPECT_EQ(out[4].target, RuleTarget::Chain);
  EXPECT_EQ(out[4].chain_id, "chain-2");
  EXPECT_EQ(out[4].chain_name, "two");
  EXPECT_EQ(out[5].target, RuleTarget::Node);
  EXPECT_EQ(out[5].node_id, "set-node");
  EXPECT_FALSE(out[5].node_name);

  // Without sets the plain rules come back unchanged, ord included.
  EXPECT_EQ(effective_rules({}, plain), plain);
  sets[0].enabled = false;
  // The first set is now disabled and the second is a filter, so nothing is left. The result is
  // empty: sets that yield no rules do not bring the plain ones back.
  EXPECT_TRUE(effective_rules(std::span(sets).first(2), plain).empty());
}

TEST(GroupRuleMatchFields, GroupsValuesByField) {
  // Domains lose outer blanks, leading dots and wildcards, are lowercased and turned into ASCII
  // form: " *.Example.COM " gives example.com. Keywords and process names are only trimmed and
  // keep their case. "*..*" has nothing left after cleaning, and the geoip and disabled rules add
  // no value.
  const std::vector<Rule> rules = {
      rule("1", RuleType::Domain, " *.Example.COM ", RuleTarget::Proxy),
      rule("2", RuleType::DomainSuffix, ".*.bücher.de", RuleTarget::Proxy),
      rule("3", RuleType::DomainKeyword, " GooGle ", RuleTarget::Proxy),
      rule("4", RuleType::IpCidr, "10.0.0.0/8", RuleTarget::Proxy),
      rule("5", RuleType::Process, " Chrome.exe", RuleTarget::Proxy),
      rule("6", RuleType::Domain, "example.com", RuleTarget::Proxy),
      rule("7", RuleType::Domain, "*..*", RuleTarget::Proxy),
      rule("8", RuleType::Geoip, "cn", RuleTarget::Proxy),
      rule("9", RuleType::Domain, "off.com", RuleTarget::Proxy, 0, false),
      rule("10", RuleType::Domain, "bad_-.-name..x", RuleTarget::Proxy),
  };
  const auto groups = group_rule_match_fields(rules);
  ASSERT_TRUE(groups);
  // Each field gets an object of its own, since fields within one sing-box rule can narrow each
  // other. The double example.com shows that duplicates are kept.
  EXPECT_EQ(Json(*groups), Json::parse(R"([{"domain":["example.com","example.com","bad_-.-name..x"]},
      {"domain_suffix":["xn--bcher-kva.de"]},{"domain_keyword":["GooGle"]},{"ip_cidr":["10.0.0.0/8"]},
      {"process_name":["Chrome.exe"]}])"));
  // Covers rules 7, 8 and 9, none of which gives a usable value: the result is no value instead of
  // an empty list.
  EXPECT_FALSE(group_rule_match_fields(std::span(rules).subspan(6, 3)));
}

// Members initialise in declaration order, so index has to follow f, and context has to follow the
// three members it is built from. "chain-1" is the one chain that resolves.
struct RouteFixture {
  Nodes f;
  NodeIndex index{f.nodes, f.tags};
  std::unordered_map<std::string, std::string> chains{{"chain-1", "chain-tag"}};
  std::unordered_set<std::string> smart_groups;
  RouteContext context{index, chains, smart_groups};
};

// Neighbouring rules with one decision share a match list; a rule keeps its
// place below a rule of another decision, so the first match decides.
TEST(RouteRulesFromRules, OneRuleForOneDecisionAndRunsOfNeighboursInOrdOrder) {
  RouteFixture fx;
  std::vector<Json> entries, routes;
  // In a proxy set both rules end in the same decision, even the one aimed at a node. One route
  // rule can therefore name the set itself, and no split entries are needed.
  route_rules_from_rules(inline_set("rs-1", RuleSetStrategy::Proxy,
                                    {rule("a", RuleType::Domain, "a.com", RuleTarget::Proxy),
                                     rule("b", RuleType::Domain, "b.com", RuleTarget::Node)}),
                         fx.context, entries, routes);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(Json(routes), Json::parse(R"([{"action":"route","outbound":"proxy","rule_set":["rs-1"]}])"));

  entries.clear();
  routes.clear();
  auto chain_rule = rule("c", RuleType::Domain, "c.com", RuleTarget::Chain, 30);
  chain_rule.chain_id = "chain-1";
  // By ord the order is d1, x, p, c, d2, n. The value of x cleans to nothing, so it gets no entry
  // but still uses up number 1. d1 and d2 both go direct, yet stay apart because p and c lie
  // between them.
  route_rules_from_rules(inline_set("rs-2", RuleSetStrategy::Smart,
                                    {rule("p", RuleType::Domain, "p.com", RuleTarget::Proxy, 20),
                                     rule("d1", RuleType::DomainKeyword, "d1", RuleTarget::Direct, 10),
                                     rule("x", RuleType::Domain, "*.", RuleTarget::Block, 15), chain_rule,
                                     rule("d2", RuleType::Domain, "d2.com", RuleTarget::Direct, 40),
                                     rule("n", RuleType::Domain, "n.com", RuleTarget::Node, 50)}),
                         fx.context, entries, routes);
  EXPECT_EQ(Json(entries), Json::parse(R"([
      {"rules":[{"domain_keyword":["d1"]}],"tag":"rs-2-route-0","type":"inline"},
      {"rules":[{"domain":["p.com"]}],"tag":"rs-2-route-2","type":"inline"},
      {"rules":[{"domain":["c.com"]}],"tag":"rs-2-route-3","type":"inline"},
      {"rules":[{"domain":["d2.com"]}],"tag":"rs-2-route-4","type":"inline"},
      {"rules":[{"domain":["n.com"]}],"tag":"rs-2-route-5","type":"inline"}])"));
  EXPECT_EQ(Json(routes), Json::parse(R"([
      {"action":"route","outbound":"direct","rule_set":["rs-2-route-0"]},
      {"action":"route","outbound":"proxy","rule_set":["rs-2-route-2"]},
      {"action":"route","outbound":"chain-tag","rule_set":["rs-2-route-3"]},
      {"action":"route","outbound":"direct","rule_set":["rs-2-route-4"]},
      {"action":"route","outbound":"proxy","rule_set":["rs-2-route-5"]}])"));
}

TEST(RouteRulesFromRules, SetsWithTheirOwnSelectorRouteToIt) {
  RouteFixture fx;
  std::vector<Json> entries, routes;
  // The id is longer than the part that goes into the selector's tag: "smart-" is followed by its
  // first 16 characters, rs-filter-012345.
  auto filter = inline_set("rs-filter-0123456789", RuleSetStrategy::Filter,
                           {rule("s", RuleType::Domain, "s.com", RuleTarget::Smart),
                            rule("b", RuleType::Domain, "b.com", RuleTarget::Block, 1)});
  filter.smart_include = {"US"};
  route_rules_from_rules(filter, fx.context, entries, routes);
  EXPECT_EQ(routes[0]["outbound"], "smart-rs-filter-012345");
  EXPECT_EQ(routes[1], Json::parse(R"({"action":"reject","rule_set":["rs-filter-0123456789-route-1"]})"));
  // No node name contains this keyword, so the set has no selector to route to and falls back to
  // proxy.
  filter.smart_include = {"nowhere"};
  // Cleared before each call so that routes[0] belongs to that call; entries may pile up because
  // this test does not read them.
  routes.clear();
  route_rules_from_rules(filter, fx.context, entries, routes);
  EXPECT_EQ(routes[0]["outbound"], "proxy");

  auto one_node = inline_set("rs-n", RuleSetStrategy::Node, {rule("n", RuleType::Domain, "n.com", RuleTarget::Node)});
  routes.clear();
  route_rules_from_rules(one_node, fx.context, entries, routes);
  EXPECT_EQ(routes[0]["outbound"], "proxy");
  // With no node id the set went to proxy; a padded id is trimmed and then found.
  one_node.node_id = " " + fx.f.nodes[3].id + " ";
  routes.clear();
  route_rules_from_rules(one_node, fx.context, entries, routes);
  EXPECT_EQ(routes[0]["outbound"], fx.f.tags[3]);
}

TEST(SingleRuleRouteEntries, OneRouteRulePerUsableRuleByOrd) {
  RouteFixture fx;
  auto node_rule = rule("n", RuleType::Process, "App.EXE", RuleTarget::Node, 20);
  // No node has this id. The rule ends at proxy and not at the first emitted node, which is where
  // resolve_node_outbound_tag would send it.
  node_rule.node_id = "gone";
  const std::vector<Rule> rules = {
      rule("c", RuleType::Domain, " WWW.Example.com ", RuleTarget::Direct, 30), node_rule,
      rule("a", RuleType::DomainSuffix, "bücher.de", RuleTarget::Block, 10),
      rule("g", RuleType::Geoip, "cn", RuleTarget::Direct, 1), rule("blank", RuleType::Domain, "  ", RuleTarget::Direct, 2),
      rule("off", RuleType::Domain, "off.com", RuleTarget::Direct, 3, false)};
  // The three rules with the lowest ord are unusable: a geoip rule, a blank payload and a disabled
  // rule. The rest follow by ord 10, 20 and 30, each matching directly in its route rule without a
  // rule-set entry.
  EXPECT_EQ(Json(single_rule_route_entries(rules, fx.context)), Json::parse(R"([
      {"action":"reject","domain_suffix":["xn--bcher-kva.de"]},
      {"action":"route","outbound":"proxy","process_name":["App.EXE"]},
      {"action":"route","domain":["www.example.com"],"outbound":"direct"}])"));
}

TEST(BuiltinRuleSetEntries, EntriesRouteRulesAndDnsRulesPerSet) {
  RouteFixture fx;
  testing::TempDir dir;
  const auto file = dir.write("geo.srs", "x").string();
  auto file_set = [&](std::string id, RuleSetStrategy strategy, std::optional<bool> contains_ip = std::nullopt) {
    RuleSet s{.id = std::move(id), .strategy = strategy};
    // The padding around the path must be gone in the entry, as the comparison with file below
    // shows.
    s.remote = RemoteRuleSetConfig{.format = "binary", .local_path = "  " + file + " ", .contains_ip = contains_ip};
    return s;
  };
  auto missing = file_set("missing", RuleSetStrategy::Proxy);
  // A directory is no usable rule-set file, so this set must leave no entry and no route rule
  // pointing at a missing tag.
  missing.remote->local_path = dir.path().string();
  auto chain = file_set("chain", RuleSetStrategy::Chain, true);
  chain.chain_id = "chain-1";
  auto gone_chain = file_set("gone-chain", RuleSetStrategy::Chain, true);
  // An unknown chain still keeps its entry and route rule, but the outbound becomes proxy.
  gone_chain.chain_id = "chain-2";
  // The address rule is disabled, yet the set gets no DNS rule.
  auto ip_inline = inline_set("ip", RuleSetStrategy::Direct,
                              {rule("i", RuleType::IpCidr, "10.0.0.0/8", RuleTarget::Direct, 0, false),
                               rule("d", RuleType::Domain, "d.com", RuleTarget::Direct)});
  auto disabled = inline_set("off", RuleSetStrategy::Direct, {rule("d", RuleType::Domain, "d.com", RuleTarget::Direct)});
  disabled.enabled = false;
  auto domestic = inline_set("dom", RuleSetStrategy::Proxy, {rule("d", RuleType::Domain, "d.com", RuleTarget::Proxy)});
  domestic.dns_strategy = RuleSetDnsStrategy::Domestic;
  // The two system sets carry contains_ip flags opposite to what their DNS treatment below would
  // suggest, so the outcome must come from the id. The last set holds just a geoip rule and is
  // left out as empty.
  const std::vector<RuleSet> sets = {
      file_set("system-geoip-cn", RuleSetStrategy::Direct, false), file_set("system-geosite-cn", RuleSetStrategy::Direct, true),
      file_set("user", RuleSetStrategy::Block), missing, chain, gone_chain, ip_inline, disabled, domestic,
      inline_set("empty", RuleSetStrategy::Proxy, {rule("g", RuleType::Geoip, "cn", RuleTarget::Proxy)})};
  const auto parts = builtin_rule_set_entries(sets, fx.context);
  std::vector<std::string> entry_tags;
  for (const auto& e : parts.rule_set_entries) entry_tags.push_back(e["tag"]);
  EXPECT_EQ(entry_tags, (std::vector<std::string>{"system-geoip-cn", "system-geosite-cn", "user", "chain", "gone-chain", "ip", "dom"}));
  EXPECT_EQ(parts.rule_set_entries[0], Json({{"format", "binary"}, {"path", file}, {"tag", "system-geoip-cn"}, {"type", "local"}}));
  EXPECT_EQ(Json(parts.route_rules), Json::parse(R"([
      {"action":"route","outbound":"direct","rule_set":["system-geoip-cn"]},
      {"action":"route","outbound":"direct","rule_set":["system-geosite-cn"]},
      {"action":"reject","rule_set":["user"]},
      {"action":"route","outbound":"chain-tag","rule_set":["chain"]},
      {"action":"route","outbound":"proxy","rule_set":["gone-chain"]},
      {"action":"route","outbound":"direct","rule_set":["ip"]},
      {"action":"route","outbound":"proxy","rule_set":["dom"]}])"));
  // Fewer sets appear here than among the routes. A blocking set rejects the query too, and the
  // domestic DNS strategy selects dns-cn although the set's traffic goes through the proxy.
  EXPECT_EQ(Json(parts.dns_rules), Json::parse(R"([
      {"action":"route","rule_set":["system-geosite-cn"],"server":"dns-remote"},
      {"action":"reject","rule_set":["user"]},
      {"action":"route","rule_set":["dom"],"server":"dns-cn"}])"));
}

}  // namespace
}  // namespace brevanto::config
