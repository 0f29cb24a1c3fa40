// Group and chain stages of the sing-box builder.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/singbox/singbox_parts.hpp"
#include "domain/chain.hpp"
#include "domain/settings_types.hpp"

namespace brevanto::config {

std::string pool_group_tag(std::string_view pool_id);

// "proxy": a urltest group in kernel mode, else a selector ending in "direct".
Json main_proxy_group(AutoSelectMode mode, std::string_view probe_url, const std::string& current_tag,
                      const NodeIndex& index);

struct GroupStage {
  std::vector<Json> outbounds;  // smart-rule, rule-set and pool selectors, in that order
  std::unordered_set<std::string> smart_rule_groups;
  std::unordered_set<std::string> non_empty_pool_ids;
};
GroupStage build_groups(std::span<const Rule> effective, std::span<const RuleSet> rule_sets,
                        std::span<const NodePool> pools, const NodeIndex& index);

struct ChainStage {
  std::vector<Json> outbounds;  // chain outbounds, then "chain-diag" when any chain was built
  std::vector<Json> endpoints;  // copies of WireGuard nodes
  std::unordered_map<std::string, std::string> chain_tags;  // chain id -> tag of its last hop
  bool diag_created = false;
};
ChainStage build_chains(std::span<const ProxyChain> chains, std::span<const NodePool> pools,
                        const std::unordered_set<std::string>& non_empty_pool_ids, const NodeIndex& index);

}  // namespace brevanto::config
