// mihomo's proxy groups (the "proxy" group, one group per pooling rule set,
// one per smart rule) and the user's rules as rule lines.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "config/mihomo/mihomo_parts.hpp"
#include "config/xray/xray_parts.hpp"
#include "domain/rule_effect.hpp"
#include "domain/settings.hpp"
#include "log/app_log.hpp"

namespace brevanto::config {

namespace {

// Builds the mihomo proxy groups from the rule sets and smart rules, and writes the user's rules
// as comma-separated rule lines that point at them. collect_mihomo_groups has to run first: it
// records under each rule-set or rule id the name of the group it built, and
// collect_mihomo_user_rules looks those names up. A pool without members gets no group and no
// recorded name, so the later lookup finds nothing and the rule keeps another target. This
// predicate is asked in both stages, which keeps them agreed on which rule sets can own a group.
bool pools_nodes(const RuleSet& set) {
  return set.strategy == RuleSetStrategy::Filter ||
         (set.strategy == RuleSetStrategy::Node && set.node_ids.size() >= 2);
}

// "smart-" and the first 16 characters of the id; ids that share those get
// "-2", "-3" … behind, since mihomo refuses a document with repeated names.
std::string unique_group_name(std::string_view id, std::unordered_set<std::string>& used) {
  const auto base = smart_tag(id);
  auto name = base;
  // insert both tests the name and reserves it, so the loop ends at the first free one: with base
  // and base-2 taken, n reaches 3 and base-3 is returned.
  for (std::size_t n = 2; !used.insert(name).second; ++n) name = fmt::format("{}-{}", base, n);
  return name;
}

// The text is the first two fields of a rule line, to which the caller adds the target. An empty
// view means there is no mihomo matcher for the id, and the set is skipped with a warning.
std::string_view builtin_matcher(std::string_view id) {
  if (id == "system-geoip-cn") return "GEOIP,cn";
  if (id == "system-geosite-cn") return "GEOSITE,cn";
  if (id == "system-geolocation-not-cn") return "GEOSITE,geolocation-!cn";
  return {};
}

// Nothing for a chain that was not built.
std::optional<std::string> strategy_target(const RuleSet& set, HopChains& chains) {
  switch (set.strategy) {
    case RuleSetStrategy::Block: return "REJECT";
    case RuleSetStrategy::Direct: return "DIRECT";
    case RuleSetStrategy::Chain:
      return chain_target(chains, set.chain_id, SkippedRule::Kind::RuleSet, set.name, k_mihomo_log_target);
    // Pooling strategies land here too: this is called for remote sets, which
    // collect_mihomo_groups passes over, so there is no group of their own to name.
    default: return "proxy";
  }
}

}  // namespace

YamlValue mihomo_select_group(std::string name, std::vector<std::string> members,
                              const std::optional<std::string>& preferred) {
  // A select group starts on its first member, so the preferred one is moved to the front. It is
  // erased first to keep it from being listed twice: a, b, c with b preferred becomes b, a, c. A
  // preferred name that is not among the members is added.
  if (preferred) {
    std::erase(members, *preferred);
    members.insert(members.begin(), *preferred);
  }
  YamlMapping group;
  yaml_set(group, "name", yaml_text(name));
  yaml_set(group, "type", yaml_text("select"));
  yaml_set(group, "proxies", strings_to_yaml_values(members));
  return YamlValue{std::move(group)};
}

MihomoGroups collect_mihomo_groups(const ConfigBuildInputs& in, const NodeIndex& index,
                                   const std::string& selected_tag, std::span<const Rule> effective) {
  MihomoGroups out;
  // The main group's name is taken from the start, and both loops below share this set, so a rule
  // set and a rule with the same id still get different group names.
  std::unordered_set<std::string> used{"proxy"};
  const std::vector<std::string> tags(index.tags().begin(), index.tags().end());
  // With kernel selection the core picks the node by its own probes, so selected_tag plays no
  // part; otherwise it becomes the first member of a select group. Both kinds are named "proxy",
  // the name that rule lines fall back to.
  if (in.auto_select == AutoSelectMode::Kernel) {
    const auto probe = trim_unicode_space(in.probe_url);
    YamlMapping group;
    yaml_set(group, "name", yaml_text("proxy"));
    yaml_set(group, "type", yaml_text("url-test"));
    yaml_set(group, "url", yaml_text(probe.empty() ? default_probe_url() : std::string(probe)));
    // The interval is in seconds; the tolerance below is in milliseconds and keeps the core from
    // switching nodes over a small gain in delay.
    yaml_set(group, "interval", yaml_uint(60));
    yaml_set(group, "tolerance", yaml_uint(50));
    yaml_set(group, "proxies", strings_to_yaml_values(tags));
    out.groups.push_back(YamlValue{std::move(group)});
  } else {
    out.groups.push_back(mihomo_select_group("proxy", tags, selected_tag));
  }

  for (const auto& set : in.rule_sets) {
    if (!set.enabled || set.remote || !pools_nodes(set) || rule_set_is_empty(set)) continue;
    auto members = set.strategy == RuleSetStrategy::Node
                       ? listed_node_tags(set.node_ids, index)
                       : keyword_pool_node_tags(set.smart_include, set.smart_exclude, index);
    if (members.empty()) continue;
    auto name = unique_group_name(set.id, used);
    // Copied out, not referenced, because members is moved away in the next call.
    auto first = members.front();
    out.groups.push_back(mihomo_select_group(name, std::move(members), first));
    // The name is moved only after the group has taken its own copy. Should an id occur twice, the
    // later group holds the entry.
    out.set_group_names.insert_or_assign(set.id, std::move(name));
  }

  for (const auto& rule : effective) {
    // A blank payload is skipped here because mihomo_rule_line writes no line for it, so its group
    // would never be used.
    if (!rule.enabled || rule.target != RuleTarget::Smart || trim_unicode_space(rule.payload).empty()) continue;
    auto members = keyword_pool_node_tags(rule.smart_include, rule.smart_exclude, index);
    if (members.empty()) continue;
    auto name = unique_group_name(rule.id, used);
    auto first = members.front();
    out.groups.push_back(mihomo_select_group(name, std::move(members), first));
    out.smart_group_names.insert_or_assign(rule.id, std::move(name));
  }
  return out;
}

std::optional<std::string> mihomo_rule_line(const Rule& rule, const NodeIndex& index,
                                            const std::unordered_map<std::string, std::string>& smart_group_names,
                                            HopChains& chains, const std::string* group) {
  const auto payload = trim_unicode_space(rule.payload);
  if (payload.empty()) return std::nullopt;
  std::string type, value;
  switch (rule.type) {
    case RuleType::Domain: type = "DOMAIN", value = domain_ascii_or_same(payload); break;
    case RuleType::DomainSuffix: type = "DOMAIN-SUFFIX", value = domain_ascii_or_same(payload); break;
    case RuleType::DomainKeyword: type = "DOMAIN-KEYWORD", value = payload; break;
    case RuleType::IpCidr: type = "IP-CIDR", value = payload; break;
    case RuleType::Process: type = "PROCESS-NAME", value = payload; break;
    // There is no line for this rule type, so the rule is dropped without a warning.
    case RuleType::Geoip: return std::nullopt;
  }
  std::string target = "proxy";
  switch (rule.target) {
    case RuleTarget::Direct: target = "DIRECT"; break;
    case RuleTarget::Block: target = "REJECT"; break;
    case RuleTarget::Proxy: break;
    case RuleTarget::Chain: {
      // The group replaces any target after the switch, so the chain is not even asked for; a
      // chain that was not built then neither drops the rule nor causes a warning.
      if (group != nullptr) break;
      auto exit = chain_target(chains, rule.chain_id, SkippedRule::Kind::Rule, one_line_text(payload),
                               k_mihomo_log_target);
      if (!exit) return std::nullopt;
      target = std::move(*exit);
      break;
    }
    case RuleTarget::Node: {
      // A missing or blank id, an unknown node and a node left out of the document all leave the
      // target at "proxy", since a line must not name a proxy the document lacks.
      if (!rule.node_id) break;
      const auto id = trim_unicode_space(*rule.node_id);
      if (id.empty()) break;
      const auto* node = index.find(id);
      if (node != nullptr && index.is_emitted(*node)) target = index.tag_of(*node);
      break;
    }
    case RuleTarget::Smart: {
      const auto found = smart_group_names.find(rule.id);
      if (found != smart_group_names.end()) target = found->second;
      break;
    }
  }
  if (group != nullptr) target = *group;
  // mihomo splits a rule line at every comma and reads no quoting, so a
  // comma inside the payload or the target shifts the fields and the core
  // refuses the whole document; such a rule is left out on its own.
  for (const std::string_view field : {std::string_view(value), std::string_view(target)}) {
    // one_line_text hands a text back unchanged when it holds no line break, so the comparison
    // detects one. The target is checked as well because it can be a node tag or a chain name.
    if (field.find(',') == std::string_view::npos && one_line_text(field) == field) continue;
    append_app_log(LogLevel::Warn, k_mihomo_log_target,
                   fmt::format("规则「{}」（{}）含逗号或换行，mihomo 规则行无法表达，已跳过", one_line_text(payload),
                               rule.id));
    return std::nullopt;
  }
  return type + "," + value + "," + target;
}

std::vector<std::string> collect_mihomo_user_rules(const ConfigBuildInputs& in, const NodeIndex& index,
                                                   std::span<const Rule> effective, const MihomoGroups& groups,
                                                   HopChains& chains) {
  std::vector<std::string> lines;
  // Without rule sets the effective rules are written in the order given, each with its own target
  // and no group to replace it.
  if (in.rule_sets.empty()) {
    for (const auto& rule : effective)
      if (auto line = mihomo_rule_line(rule, index, groups.smart_group_names, chains)) lines.push_back(std::move(*line));
    return lines;
  }
  // mihomo takes the first line that matches, so the order of the sets, and of the sorted rules
  // within each, decides which rule wins.
  for (const auto& set : in.rule_sets) {
    if (!set.enabled) continue;
    if (set.remote) {
      const auto matcher = builtin_matcher(set.id);
      if (matcher.empty())
        append_app_log(LogLevel::Warn, k_mihomo_log_target,
                       fmt::format("remote rule set '{}' uses the sing-box .srs format and is skipped under mihomo",
                                   set.name));
      else if (const auto target = strategy_target(set, chains))
        lines.push_back(fmt::format("{},{}", matcher, *target));
      continue;
    }
    auto rules = collect_enabled_rules(set.rules);
    sort_rules(rules);
    // Points into the map of groups, which stays unchanged here. It remains null for a set that
    // does not pool nodes or whose pool was empty, and the rules then keep the target set below.
    const std::string* group = nullptr;
    if (pools_nodes(set))
      if (const auto it = groups.set_group_names.find(set.id); it != groups.set_group_names.end())
        group = &it->second;
    for (auto& rule : rules) {
      // Done before the line is built, as it settles the rule's target; it changes the collected
      // copies, not the user's own rules.
      impose_rule_set_strategy(set, rule);
      if (auto line = mihomo_rule_line(rule, index, groups.smart_group_names, chains, group))
        lines.push_back(std::move(*line));
    }
  }
  return lines;
}

}  // namespace brevanto::config
