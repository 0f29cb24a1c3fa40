// The user's rules and rule sets as Xray routing entries, and the entries
// that steer the DNS module's own traffic.
#include <fmt/format.h>

#include <algorithm>

#include "base/unicode_space.hpp"
#include "config/xray/xray_parts.hpp"
#include "domain/dns_builtin.hpp"
#include "log/app_log.hpp"

namespace brevanto::config {

namespace {

Json field_entry() { return Json{{"type", "field"}}; }

// Where a set's matches go by its strategy; nothing for a chain that was not built.
std::optional<std::string> builtin_set_target(const RuleSet& set, std::string_view proxy_tag, HopChains& chains) {
  // Node and Filter sets fall to the default and get proxy_tag, because a filter balancer is
  // looked up only for inline sets, in inline_set_entries.
  switch (set.strategy) {
    case RuleSetStrategy::Direct: return "direct";
    case RuleSetStrategy::Block: return "block";
    case RuleSetStrategy::Chain:
      return chain_target(chains, set.chain_id, SkippedRule::Kind::RuleSet, set.name, k_xray_log_target);
    default: return std::string(proxy_tag);
  }
}

// The key and value of a built-in set that Xray matches by its geodata name.
std::optional<std::pair<std::string_view, std::string_view>> builtin_set_match(std::string_view id) {
  // An id outside these three makes xray_routing_rules log a warning and leave the set out, so a
  // new built-in set needs its own line here.
  if (id == "system-geoip-cn") return std::pair{"ip", "geoip:cn"};
  if (id == "system-geosite-cn") return std::pair{"domain", "geosite:cn"};
  if (id == "system-geolocation-not-cn") return std::pair{"domain", "geosite:geolocation-!cn"};
  return std::nullopt;
}

// A Node set with one node id keeps the outbound tag of its entries; from two ids on, the set's
// balancer is looked up.
bool uses_set_balancer(const RuleSet& set) {
  return set.strategy == RuleSetStrategy::Filter || (set.strategy == RuleSetStrategy::Node && set.node_ids.size() > 1);
}

// Appends the set's own rules to `out`: the enabled ones are copied, sorted, given the set's
// strategy and passed to xray_rule_entry. A balancer found for the set then replaces the target
// chosen there.
void inline_set_entries(const RuleSet& set, const NodeIndex& index, std::string_view proxy_tag,
                        const BalancerTags& filter_balancer_tags, const BalancerTags& smart_balancer_tags,
                        HopChains& chains, std::vector<Json>& out) {
  auto rules = collect_enabled_rules(set.rules);
  // Xray takes the first entry that matches, so the order fixed here decides between overlapping
  // rules.
  sort_rules(rules);
  // end() stands for both cases without a balancer, a set that wants none and one missing from the
  // map, so the loop needs a single test.
  const auto balancer = uses_set_balancer(set) ? filter_balancer_tags.find(set.id) : filter_balancer_tags.end();
  for (auto& rule : rules) {
    // This must come before xray_rule_entry, which reads the rule's target. It works on the
    // copies, so the set keeps its rules unchanged.
    impose_rule_set_strategy(set, rule);
    auto entry = xray_rule_entry(rule, index, proxy_tag, smart_balancer_tags, chains);
    if (!entry) continue;
    if (balancer != filter_balancer_tags.end()) {
      // Xray prefers outboundTag when an entry has both keys, so leaving it in would bypass the
      // balancer. A Smart rule's entry may hold only a balancerTag; then nothing is erased and the
      // tag is overwritten.
      entry->erase("outboundTag");
      (*entry)["balancerTag"] = balancer->second;
    }
    out.push_back(std::move(*entry));
  }
}

}  // namespace

// Xray reads "full:" as an exact name, "domain:" as a name with its subdomains, and bare text as a
// substring. "example.com" as a DomainSuffix gives "domain:example.com"; types that don't match on
// names give nothing.
std::optional<std::string> xray_domain_matcher(RuleType type, std::string_view text) {
  switch (type) {
    case RuleType::Domain: return "full:" + domain_ascii_or_same(text);
    case RuleType::DomainSuffix: return "domain:" + domain_ascii_or_same(text);
    case RuleType::DomainKeyword: return std::string(text);
    case RuleType::IpCidr:
    case RuleType::Process:
    case RuleType::Geoip: break;
  }
  return std::nullopt;
}

std::optional<std::string> xray_domain_value(DomainMatcher matcher, std::string_view text) {
  // An empty text must stop here: with a prefix it would become "full:", which passes the
  // emptiness check in xray_routing_rules.
  if (text.empty()) return std::nullopt;
  switch (matcher) {
    case DomainMatcher::Domain: return "full:" + domain_ascii_or_same(text);
    case DomainMatcher::DomainSuffix: return "domain:" + domain_ascii_or_same(text);
    case DomainMatcher::DomainKeyword: break;
  }
  return std::string(text);
}

// Keeps the input order. The payload is trimmed only for the test and copied as it stands, so
// xray_rule_entry trims it again.
std::vector<Rule> collect_enabled_rules(std::span<const Rule> rules) {
  std::vector<Rule> out;
  for (const auto& rule : rules)
    if (rule.enabled && !trim_unicode_space(rule.payload).empty()) out.push_back(rule);
  return out;
}

std::optional<Json> xray_rule_entry(const Rule& rule, const NodeIndex& index, std::string_view proxy_tag,
                                    const BalancerTags& smart_balancer_tags, HopChains& chains) {
  const auto payload = trim_unicode_space(rule.payload);
  if (payload.empty() || rule.type == RuleType::Geoip) return std::nullopt;

  Json entry = field_entry();
  switch (rule.target) {
    case RuleTarget::Direct: entry["outboundTag"] = "direct"; break;
    case RuleTarget::Block: entry["outboundTag"] = "block"; break;
    case RuleTarget::Node: {
      // The proxy tag stands unless the node id is non-blank, known to the index and reported as
      // emitted.
      std::string target(proxy_tag);
      if (rule.node_id) {
        const auto id = trim_unicode_space(*rule.node_id);
        if (const auto* node = id.empty() ? nullptr : index.find(id); node && index.is_emitted(*node))
          target = index.tag_of(*node);
      }
      entry["outboundTag"] = std::move(target);
      break;
    }
    case RuleTarget::Smart:
      // The map is keyed by rule id; a Smart rule without a balancer goes to the proxy instead of
      // being dropped.
      if (const auto it = smart_balancer_tags.find(rule.id); it != smart_balancer_tags.end())
        entry["balancerTag"] = it->second;
      else
        entry["outboundTag"] = proxy_tag;
      break;
    case RuleTarget::Proxy: entry["outboundTag"] = proxy_tag; break;
    case RuleTarget::Chain: {
      auto exit = chain_target(chains, rule.chain_id, SkippedRule::Kind::Rule, payload, k_xray_log_target);
      // A chain that wasn't built drops the rule altogether; it doesn't fall back to the proxy tag
      // as Node and Smart do.
      if (!exit) return std::nullopt;
      entry["outboundTag"] = std::move(*exit);
      break;
    }
  }
  switch (rule.type) {
    case RuleType::IpCidr: entry["ip"] = Json::array({payload}); break;
    case RuleType::Process: entry["process"] = Json::array({payload}); break;
    // The dereference relies on the early return for Geoip: only the three name types, for which
    // xray_domain_matcher has a value, may reach this case.
    default: entry["domain"] = Json::array({*xray_domain_matcher(rule.type, payload)}); break;
  }
  return entry;
}

// `user` is filled in Rule mode alone, while `dns` is filled in every mode.
XrayRouting xray_routing_rules(const ConfigBuildInputs& in, const NodeIndex& index, std::span<const Rule> effective,
                               std::string_view proxy_tag, const BalancerTags& filter_balancer_tags,
                               const BalancerTags& smart_balancer_tags, HopChains& chains) {
  XrayRouting routing;
  if (in.outbound_mode == OutboundMode::Rule) {
    // As soon as one rule set exists, even a disabled one, `effective` is ignored.
    if (!in.rule_sets.empty()) {
      for (const auto& set : in.rule_sets) {
        if (!set.enabled) continue;
        if (!set.remote) {
          inline_set_entries(set, index, proxy_tag, filter_balancer_tags, smart_balancer_tags, chains, routing.user);
        } else if (const auto match = builtin_set_match(set.id)) {
          if (auto target = builtin_set_target(set, proxy_tag, chains)) {
            Json entry = field_entry();
            entry[std::string(match->first)] = Json::array({match->second});
            entry["outboundTag"] = std::move(*target);
            routing.user.push_back(std::move(entry));
          }
        } else {
          append_app_log(LogLevel::Warn, k_xray_log_target,
                         fmt::format("remote rule set '{}' uses the sing-box .srs format and is skipped under Xray",
                                     set.name));
        }
      }
    } else {
      for (const auto& rule : effective)
        if (auto entry = xray_rule_entry(rule, index, proxy_tag, smart_balancer_tags, chains))
          routing.user.push_back(std::move(*entry));
    }
  }

  Json blocked = Json::array();
  // The blocked names are gathered into one entry rather than one entry per rule.
  for (const auto& rule : effective_dns_rules(in.dns)) {
    if (!rule.enabled || rule.action != DnsAction::Block) continue;
    if (auto value = xray_domain_value(rule.matcher, trim_unicode_space(rule.payload)); value && !value->empty())
      blocked.push_back(std::move(*value));
  }
  // This entry must precede the general "dns-module" one below: both match the same inbound tag,
  // and the first match wins, so in reverse order no name would be blocked.
  if (!blocked.empty())
    routing.dns.push_back(Json{
        {"type", "field"}, {"domain", std::move(blocked)}, {"inboundTag", Json::array({"dns-module"})}, {"outboundTag", "block"}});
  routing.dns.push_back(Json{{"type", "field"}, {"inboundTag", Json::array({"direct-dns"})}, {"outboundTag", "direct"}});
  // The DNS module's remaining queries follow the proxy, except in Direct mode, where they go out
  // directly.
  routing.dns.push_back(
      Json{{"type", "field"},
           {"inboundTag", Json::array({"dns-module"})},
           {"outboundTag", in.outbound_mode == OutboundMode::Direct ? std::string_view("direct") : proxy_tag}});
  return routing;
}

}  // namespace brevanto::config
