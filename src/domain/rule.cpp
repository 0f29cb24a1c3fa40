/*
 * Turns rule enumerations into their JSON names and condenses a rule set into its list row. The
 * names come from constant tables looked up by enumerator, so table and enumeration must be
 * changed together. The summary copies the set's descriptive fields and derives two others, the
 * rule count and the resettable flag.
 */
#include "domain/rule.hpp"

#include <array>
#include <limits>

#include "domain/enum_names.hpp"

namespace brevanto {

namespace {

// Entries follow the order of RuleType: "ip_cidr" is at index 3 because IpCidr is the fourth
// enumerator.
constexpr std::array<std::string_view, 6> k_rule_types = {"domain",  "domain_suffix", "domain_keyword",
                                                         "ip_cidr", "process",       "geoip"};
constexpr std::array<std::string_view, 6> k_rule_targets = {"direct", "proxy", "block", "node", "smart", "chain"};
// Index 4 is "filter" here but "smart" in the target table above, so the two tables cannot stand
// in for each other.
constexpr std::array<std::string_view, 7> k_strategies = {"proxy",  "direct", "block", "node",
                                                          "filter", "chain",  "smart"};
constexpr std::array<std::string_view, 3> k_ownerships = {"builtin", "user", "system"};
constexpr std::array<std::string_view, 3> k_dns_strategies = {"local", "domestic", "remote"};

}  // namespace

std::string_view default_download_status() { return "idle"; }

bool is_system_rule_set_id(std::string_view id) {
  return id == "system-geoip-cn" || id == "system-geosite-cn" || id == "system-geolocation-not-cn";
}

RuleSetSummary summarize_rule_set(const RuleSet& set) {
  RuleSetSummary s;
  s.id = set.id;
  s.name = set.name;
  s.builtin = set.builtin;
  // The test is for presence, not for a non-zero value: a recorded count of 0 wins even if the set
  // holds rules.
  if (set.remote && set.remote->rule_count) {
    s.rule_count = *set.remote->rule_count;
  } else {
    // A count past u32 cannot be written as one; it saturates instead of wrapping.
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    s.rule_count = set.rules.size() > max ? max : static_cast<std::uint32_t>(set.rules.size());
  }
  s.enabled = set.enabled;
  s.ownership = set.ownership;
  s.strategy = set.strategy;
  s.node_id = set.node_id;
  s.node_name = set.node_name;
  s.node_ids = set.node_ids;
  s.smart_include = set.smart_include;
  s.smart_exclude = set.smart_exclude;
  s.chain_id = set.chain_id;
  s.chain_name = set.chain_name;
  s.dns_strategy = set.dns_strategy;
  // Depends on the id alone; builtin and ownership play no part.
  s.resettable = is_system_rule_set_id(set.id);
  s.remote = set.remote;
  return s;
}

std::string_view rule_type_name(RuleType type) { return name_in(k_rule_types, type); }
std::string_view rule_target_name(RuleTarget target) { return name_in(k_rule_targets, target); }
std::string_view rule_set_strategy_name(RuleSetStrategy strategy) { return name_in(k_strategies, strategy); }
std::string_view rule_set_ownership_name(RuleSetOwnership ownership) { return name_in(k_ownerships, ownership); }
std::string_view rule_set_dns_strategy_name(RuleSetDnsStrategy strategy) {
  return name_in(k_dns_strategies, strategy);
}

}  // namespace brevanto
