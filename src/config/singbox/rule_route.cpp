// Rules in the route: the effective rule list, rule targets, the match fields
// of inline rule sets, and the route and DNS rules of every rule set.
#include <algorithm>
#include <array>
#include <utility>

#include "base/unicode_space.hpp"
#include "config/singbox/singbox_parts.hpp"
#include "domain/rule_effect.hpp"

namespace brevanto::config {

// Must run before the rules are used in order, since the first match decides. The sort is stable,
// so rules with the same ord keep the order they came in.
void sort_rules(std::vector<Rule>& rules) {
  std::stable_sort(rules.begin(), rules.end(), [](const Rule& a, const Rule& b) { return a.ord < b.ord; });
}

// Fills in the target of a rule that has no fixed one of its own. A rule already set to Direct,
// Proxy or Block keeps that; a rule set to Node, Smart or Chain takes the set's strategy. For
// example, a Node rule in a Direct set becomes Direct, while a Block rule in the same set stays
// Block.
void inherit_rule_set_strategy(const RuleSet& set, Rule& rule) {
  // A Smart set has no target to hand down, so its rules go by their own.
  if (set.strategy == RuleSetStrategy::Smart) return;
  if (rule.target == RuleTarget::Direct || rule.target == RuleTarget::Proxy || rule.target == RuleTarget::Block) return;
  switch (set.strategy) {
    case RuleSetStrategy::Direct: rule.target = RuleTarget::Direct; break;
    case RuleSetStrategy::Block: rule.target = RuleTarget::Block; break;
    case RuleSetStrategy::Node:
      rule.target = RuleTarget::Node;
      rule.node_id = set.node_id;
      rule.node_name = set.node_name;
      break;
    case RuleSetStrategy::Filter:
      rule.target = RuleTarget::Smart;
      rule.smart_include = set.smart_include;
      rule.smart_exclude = set.smart_exclude;
      break;
    case RuleSetStrategy::Proxy: rule.target = RuleTarget::Proxy; break;
    // Through the set's chain, as its other rules go: a chain set's rule
    // sent to the current node would leave by another exit than the one the
    // user chose.
    case RuleSetStrategy::Chain:
      rule.target = RuleTarget::Chain;
      // A chain set without an id leaves the rule's own chain fields alone; rule_target_outbound
      // sends a rule with no chain id to "proxy".
      if (set.chain_id) {
        rule.chain_id = set.chain_id;
        rule.chain_name = set.chain_name;
      }
      break;
    case RuleSetStrategy::Smart: break;
  }
}

// Stronger than inherit_rule_set_strategy: a Proxy, Direct or Block set overrides even a rule's
// own fixed target, so a Block rule in a Proxy set comes out as Proxy. The node and keyword fields
// are emptied to leave no trace of the former target.
void impose_rule_set_strategy(const RuleSet& set, Rule& rule) {
  switch (set.strategy) {
    case RuleSetStrategy::Proxy:
    case RuleSetStrategy::Direct:
    case RuleSetStrategy::Block:
      rule.target = set.strategy == RuleSetStrategy::Proxy    ? RuleTarget::Proxy
                    : set.strategy == RuleSetStrategy::Direct ? RuleTarget::Direct
                                                              : RuleTarget::Block;
      rule.node_id.reset();
      rule.node_name.reset();
      rule.smart_include.clear();
      rule.smart_exclude.clear();
      break;
    // Under the other strategies a rule's own Direct, Proxy or Block still wins.
    default: inherit_rule_set_strategy(set, rule); break;
  }
}

// Without rule sets the plain rules are returned as given. As soon as one set exists, even a
// disabled one, `rules` is ignored and the list comes from the sets.
std::vector<Rule> effective_rules(std::span<const RuleSet> rule_sets, std::span<const Rule> rules) {
  if (rule_sets.empty()) return {rules.begin(), rules.end()};
  std::vector<Rule> out;
  std::int32_t counter = 10;
  for (const auto& set : rule_sets) {
    // Remote sets are matched from their file, not rule by rule. Filter sets, and below Node sets
    // of two or more nodes, leave through one selector for the whole set, the same cases
    // has_set_group names.
    if (!set.enabled || set.remote || set.strategy == RuleSetStrategy::Filter) continue;
    if (set.strategy == RuleSetStrategy::Node && set.node_ids.size() >= 2) continue;
    std::vector<Rule> sorted = set.rules;
    sort_rules(sorted);
    for (auto& rule : sorted) {
      impose_rule_set_strategy(set, rule);
      // New numbers run on across the sets, so a later sort keeps the order of the sets. Rules
      // with ord 5 and 90 in one set and 1 in the next become 10, 20 and 30.
      rule.ord = counter;
      counter += 10;
      out.push_back(std::move(rule));
    }
  }
  return out;
}

// Used for rule ids and set ids alike. An id shorter than 16 characters is taken whole.
std::string smart_tag(std::string_view id) { return "smart-" + std::string(id.substr(0, 16)); }

// Falls back to "proxy" for an absent, blank, unknown or unemitted node, because sing-box refuses
// a configuration whose rule names an outbound that does not exist.
std::string node_id_outbound_tag(const std::optional<std::string>& node_id, const NodeIndex& index) {
  if (!node_id) return "proxy";
  const auto id = trim_unicode_space(*node_id);
  if (id.empty() || index.nodes().empty()) return "proxy";
  const ProxyNode* node = index.find(id);
  if (!node || !index.is_emitted(*node)) return "proxy";
  return index.tag_of(*node);
}

// Gives a tag in every case, with "proxy" for a target that cannot be met. The route rule writers
// below test for Block first and write a reject action, so they do not come here for it.
std::string rule_target_outbound(const Rule& rule, const RouteContext& context) {
  switch (rule.target) {
    case RuleTarget::Direct: return "direct";
    case RuleTarget::Proxy: return "proxy";
    case RuleTarget::Block: return "block";
    case RuleTarget::Node: return node_id_outbound_tag(rule.node_id, context.index);
    case RuleTarget::Smart: {
      // Only a selector that was built may be named: two rules whose ids share
      // their first 16 characters share one selector, built from the first.
      auto tag = smart_tag(rule.id);
      if (!context.smart_rule_groups.contains(tag)) return "proxy";
      // A selector whose keywords pick no node would lead nowhere, so the main group takes the
      // traffic.
      if (!keyword_pool_selects_any(rule.smart_include, rule.smart_exclude, context.index)) return "proxy";
      return tag;
    }
    case RuleTarget::Chain: {
      if (!rule.chain_id) return "proxy";
      // A chain for which no outbound was built is missing from this map.
      const auto it = context.chain_tags.find(*rule.chain_id);
      return it == context.chain_tags.end() ? "proxy" : it->second;
    }
  }
  return "proxy";
}

namespace {

// A domain payload as sing-box matches it: without its leading run of "." and
// "*", in ASCII form; the stripped text when the conversion fails.
std::string domain_value(std::string_view trimmed) {
  const auto start = trimmed.find_first_not_of(".*");
  // A payload such as "*." has nothing left; group_rule_match_fields drops the empty value.
  if (start == std::string_view::npos) return {};
  const auto stripped = trimmed.substr(start);
  if (auto ascii = domain_to_ascii(stripped)) return *ascii;
  return std::string(stripped);
}

Json grouped_match_object(const char* field, std::vector<std::string> values) {
  Json o = Json::object();
  o[field] = std::move(values);
  return o;
}

}  // namespace

// Gives one object for each field in use. sing-box takes the objects in the list as alternatives,
// whereas a process_name beside a domain in one object would require both to match. Two Domain
// rules and one IpCidr rule give {"domain": [a, b]} and {"ip_cidr": [c]}. The result is nullopt
// when no rule leaves a value, so that callers write no empty rule set.
std::optional<std::vector<Json>> group_rule_match_fields(std::span<const Rule> rules) {
  std::array<std::vector<std::string>, 5> lists;
  for (const auto& rule : rules) {
    if (!rule.enabled || rule.type == RuleType::Geoip) continue;
    const auto payload = trim_unicode_space(rule.payload);
    if (payload.empty()) continue;
    std::string value;
    std::size_t slot = 0;
    switch (rule.type) {
      case RuleType::Domain: value = domain_value(payload); slot = 0; break;
      case RuleType::DomainSuffix: value = domain_value(payload); slot = 1; break;
      case RuleType::DomainKeyword: value = std::string(payload); slot = 2; break;
      case RuleType::IpCidr: value = std::string(payload); slot = 3; break;
      case RuleType::Process: value = std::string(payload); slot = 4; break;
      case RuleType::Geoip: continue;
    }
    if (!value.empty()) lists[slot].push_back(std::move(value));
  }
  // The order must agree with the slot numbers in the switch above.
  static constexpr std::array<const char*, 5> k_fields = {"domain", "domain_suffix", "domain_keyword", "ip_cidr",
                                                          "process_name"};
  std::vector<Json> out;
  for (std::size_t i = 0; i < lists.size(); ++i)
    if (!lists[i].empty()) out.push_back(grouped_match_object(k_fields[i], std::move(lists[i])));
  if (out.empty()) return std::nullopt;
  return out;
}

// Applies the same tests as group_rule_match_fields, except that a domain payload of nothing but
// dots and stars still passes here.
std::vector<Rule> collect_effective_rules(std::span<const Rule> rules) {
  std::vector<Rule> out;
  for (const auto& rule : rules)
    if (rule.enabled && rule.type != RuleType::Geoip && !trim_unicode_space(rule.payload).empty())
      out.push_back(rule);
  return out;
}

namespace {

// A route decision: reject, or route to an outbound tag.
struct Decision {
  bool reject = false;
  std::string outbound;
  // Decides whether neighbouring rules share a run. A reject leaves the outbound empty, so two
  // rejects compare equal.
  bool operator==(const Decision&) const = default;
};

Json route_rule_for(const Decision& d, const std::string& rule_set_tag) {
  Json o = Json::object();
  if (d.reject) {
    o["action"] = "reject";
  } else {
    o["action"] = "route";
    o["outbound"] = d.outbound;
  }
  // An array even for one tag: route_rule_meets_addresses passes over a rule_set of another form.
  o["rule_set"] = Json::array({rule_set_tag});
  return o;
}

bool has_set_group(const RuleSet& set) {
  // A Node set with fewer than two listed nodes goes by its single node_id instead.
  return set.strategy == RuleSetStrategy::Filter ||
         (set.strategy == RuleSetStrategy::Node && set.node_ids.size() >= 2);
}

// The outbound of a set's own selector, or "proxy" when it selects nothing.
std::string set_group_outbound(const RuleSet& set, const NodeIndex& index) {
  const bool any = set.strategy == RuleSetStrategy::Filter
                       ? keyword_pool_selects_any(set.smart_include, set.smart_exclude, index)
                       : !collect_explicit_pool_nodes(set.node_ids, index).empty();
  return any ? smart_tag(set.id) : "proxy";
}

}  // namespace

// Appends the route rules of a local set, and extra inline entries when its rules part ways. The
// caller must already have added the entry tagged with the set's id, since a set with a single run
// refers to it.
void route_rules_from_rules(const RuleSet& set, const RouteContext& context, std::vector<Json>& rule_set_entries,
                            std::vector<Json>& route_rules) {
  std::optional<Decision> set_decision;
  if (has_set_group(set)) set_decision = Decision{false, set_group_outbound(set, context.index)};
  auto rules = collect_effective_rules(set.rules);
  sort_rules(rules);
  // Runs of neighbouring rules with one decision, so the first match still
  // decides; the set's first address rule starts a run of its own, so that
  // the names its domain rules above it meet are matched before any resolve.
  std::vector<std::pair<Decision, std::vector<Rule>>> groups;
  bool address_met = false;
  for (auto rule : rules) {
    inherit_rule_set_strategy(set, rule);
    Decision d;
    // Tested after the strategy is inherited, so that a rule sent to the set's node or filter uses
    // the set's selector rather than one of its own. A rule with its own fixed target stays out of
    // it.
    const bool set_kind = set_decision && ((set.strategy == RuleSetStrategy::Node && rule.target == RuleTarget::Node) ||
                                           (set.strategy == RuleSetStrategy::Filter && rule.target == RuleTarget::Smart));
    if (rule.target == RuleTarget::Block) {
      d.reject = true;
    } else if (set_kind) {
      d = *set_decision;
    } else {
      d.outbound = rule_target_outbound(rule, context);
    }
    // The type is tested first, so other rules leave the flag alone. With Domain, IpCidr, IpCidr,
    // Domain all going to "proxy", the runs are [Domain] and [IpCidr, IpCidr, Domain]: the second
    // address rule finds the flag set and stays in the run.
    const bool first_address = rule.type == RuleType::IpCidr && !std::exchange(address_met, true);
    if (groups.empty() || !(groups.back().first == d) || first_address)
      groups.emplace_back(std::move(d), std::vector<Rule>{});
    groups.back().second.push_back(std::move(rule));
  }
  if (groups.empty()) return;
  if (groups.size() == 1) {
    route_rules.push_back(route_rule_for(groups.front().first, set.id));
    return;
  }
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const std::string tag = set.id + "-route-" + std::to_string(i);
    auto fields = group_rule_match_fields(groups[i].second);
    // A run can consist of payloads that domain_value empties. It gets neither entry nor route
    // rule, and its number is left out of the tags.
    if (!fields) continue;
    Json entry = Json::object();
    entry["rules"] = std::move(*fields);
    entry["tag"] = tag;
    entry["type"] = "inline";
    rule_set_entries.push_back(std::move(entry));
    route_rules.push_back(route_rule_for(groups[i].first, tag));
  }
}

// The form used when there are no rule sets: one route rule for each usable rule, in ord order,
// with the match field written straight into it.
std::vector<Json> single_rule_route_entries(std::span<const Rule> rules, const RouteContext& context) {
  std::vector<Rule> enabled;
  for (const auto& r : rules)
    if (r.enabled) enabled.push_back(r);
  sort_rules(enabled);
  std::vector<Json> out;
  for (const auto& rule : enabled) {
    const auto payload = trim_unicode_space(rule.payload);
    if (payload.empty() || rule.type == RuleType::Geoip) continue;
    Json o = Json::object();
    auto ascii = [&] { return domain_ascii_or_same(payload); };
    switch (rule.type) {
      case RuleType::Domain: o["domain"] = Json::array({ascii()}); break;
      case RuleType::DomainSuffix: o["domain_suffix"] = Json::array({ascii()}); break;
      case RuleType::DomainKeyword: o["domain_keyword"] = Json::array({std::string(payload)}); break;
      case RuleType::IpCidr: o["ip_cidr"] = Json::array({std::string(payload)}); break;
      case RuleType::Process: o["process_name"] = Json::array({std::string(payload)}); break;
      case RuleType::Geoip: continue;
    }
    if (rule.target == RuleTarget::Block) {
      o["action"] = "reject";
    } else {
      o["action"] = "route";
      o["outbound"] = rule_target_outbound(rule, context);
    }
    out.push_back(std::move(o));
  }
  return out;
}

namespace {

// The views point at string literals, so they outlive the call.
std::string_view dns_server_of(RuleSetDnsStrategy strategy) {
  switch (strategy) {
    case RuleSetDnsStrategy::Local: return "dns-local";
    case RuleSetDnsStrategy::Domestic: return "dns-cn";
    case RuleSetDnsStrategy::Remote: break;
  }
  return "dns-remote";
}

Json dns_rule_for(const RuleSet& set) {
  Json o = Json::object();
  // The names of a blocked set are refused at the lookup, before any connection is made.
  if (set.strategy == RuleSetStrategy::Block) {
    o["action"] = "reject";
  } else {
    o["action"] = "route";
    o["server"] = dns_server_of(set.dns_strategy);
  }
  o["rule_set"] = Json::array({set.id});
  return o;
}

// For sets with a remote part only, as it is dereferenced without a test. The built-in ids are
// answered by name; for others an unknown contains_ip counts as no addresses.
bool file_backed_set_holds_ip(const RuleSet& set) {
  if (set.id == "system-geoip-cn") return true;
  if (set.id == "system-geosite-cn" || set.id == "system-geolocation-not-cn") return false;
  return set.remote->contains_ip.value_or(false);
}

// One decision for the whole set, since its rules lie in a file and cannot carry targets of their
// own. That is also why a Smart set ends at "proxy" here.
Decision file_backed_decision(const RuleSet& set, const RouteContext& context) {
  switch (set.strategy) {
    case RuleSetStrategy::Block: return {true, {}};
    case RuleSetStrategy::Direct: return {false, "direct"};
    case RuleSetStrategy::Node:
      if (set.node_ids.size() < 2) return {false, node_id_outbound_tag(set.node_id, context.index)};
      return {false, set_group_outbound(set, context.index)};
    case RuleSetStrategy::Filter: return {false, set_group_outbound(set, context.index)};
    case RuleSetStrategy::Chain: {
      if (set.chain_id) {
        const auto it = context.chain_tags.find(*set.chain_id);
        if (it != context.chain_tags.end()) return {false, it->second};
      }
      return {false, "proxy"};
    }
    case RuleSetStrategy::Proxy:
    case RuleSetStrategy::Smart: break;
  }
  return {false, "proxy"};
}

}  // namespace

bool route_rule_meets_addresses(const Json& rule, const std::unordered_set<std::string>& address_sets) {
  if (rule.contains("ip_cidr") || rule.contains("ip_is_private")) return true;
  const auto sets = rule.find("rule_set");
  if (sets == rule.end() || !sets->is_array()) return false;
  return std::any_of(sets->begin(), sets->end(),
                     [&](const Json& tag) { return tag.is_string() && address_sets.contains(tag.get<std::string>()); });
}

// Puts a single resolve before the first rule that needs an address: domain, ip_cidr, domain,
// ip_cidr becomes domain, resolve, ip_cidr, domain, ip_cidr. Connections met by the rules above it
// are routed without a lookup, and the rules after it share the result. Without an address rule
// the list is returned as it came.
std::vector<Json> with_resolve_step(std::vector<Json> ruled, const std::unordered_set<std::string>& address_sets) {
  const auto first = std::find_if(ruled.begin(), ruled.end(),
                                  [&](const Json& rule) { return route_rule_meets_addresses(rule, address_sets); });
  if (first != ruled.end()) ruled.insert(first, Json{{"action", "resolve"}});
  return ruled;
}

RuleSetConfigParts builtin_rule_set_entries(std::span<const RuleSet> rule_sets, const RouteContext& context) {
  RuleSetConfigParts parts;
  for (const auto& set : rule_sets) {
    if (!set.enabled) continue;
    if (!set.remote) {
      const bool holds_ip = std::any_of(set.rules.begin(), set.rules.end(),
                                        [](const Rule& r) { return r.type == RuleType::IpCidr; });
      auto fields = group_rule_match_fields(set.rules);
      // A set with nothing to match gets no entry, so no route or DNS rule may name it either.
      if (!fields) continue;
      Json entry = Json::object();
      entry["rules"] = std::move(*fields);
      // Stays in place even when the set is split into runs, because the DNS rule refers to the
      // whole set by this tag.
      entry["tag"] = set.id;
      entry["type"] = "inline";
      parts.rule_set_entries.push_back(std::move(entry));
      route_rules_from_rules(set, context, parts.rule_set_entries, parts.route_rules);
      // In a DNS rule sing-box tests address fields against the answer, not the name asked for, so
      // a set with address rules is kept out.
      if (!holds_ip) parts.dns_rules.push_back(dns_rule_for(set));
    } else {
      if (rule_set_is_empty(set)) continue;  // no cached file to point at
      Json entry = Json::object();
      entry["format"] = set.remote->format;
      entry["path"] = std::string(trim_unicode_space(*set.remote->local_path));
      entry["tag"] = set.id;
      entry["type"] = "local";
      parts.rule_set_entries.push_back(std::move(entry));
      parts.route_rules.push_back(route_rule_for(file_backed_decision(set, context), set.id));
      // A file-backed set goes one way or the other: its addresses call for a resolve, or its
      // names get a DNS rule.
      if (file_backed_set_holds_ip(set))
        parts.address_sets.insert(set.id);
      else
        parts.dns_rules.push_back(dns_rule_for(set));
    }
  }
  // The inline entries, a set's own and those of its target groups.
  for (const auto& entry : parts.rule_set_entries) {
    const auto rules = entry.find("rules");
    // File-backed entries have no "rules" member and were sorted above.
    if (rules == entry.end()) continue;
    // Each entry is judged by itself, so a run of domain rules does not bring the resolve forward.
    // If a set splits into a domain run and an address run, the tag ending in "-route-1" is added
    // and the one ending in "-route-0" is not.
    if (std::any_of(rules->begin(), rules->end(), [](const Json& r) { return r.contains("ip_cidr"); }))
      parts.address_sets.insert(entry["tag"].get<std::string>());
  }
  return parts;
}

}  // namespace brevanto::config
