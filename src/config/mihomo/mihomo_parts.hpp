// The stages of the mihomo builders, for the builders and their tests: the
// ordered YAML values and their writer, proxy entries, proxy groups and rule
// lines, and the DNS and TUN sections. Only the config area's own sources
// include this header.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/hop_chains.hpp"
#include "config/mihomo/mihomo_config.hpp"
#include "config/singbox/singbox_parts.hpp"
#include "config/xray/xray_config.hpp"
#include "subscription/yaml_value.hpp"

namespace brevanto::config {

inline constexpr std::string_view k_mihomo_log_target = "mihomo_config";

using YamlValue = yaml::Value;
using YamlMapping = yaml::Mapping;
using YamlSequence = yaml::Sequence;

// Value makers; a text always stays a string, however it looks.
YamlValue yaml_text(std::string_view text);
YamlValue yaml_uint(std::uint64_t value);
YamlValue yaml_bool(bool value);
YamlValue strings_to_yaml_values(std::span<const std::string> texts);
YamlValue strings_to_yaml_values(std::span<const std::string_view> texts);

// Inserts `key`, or replaces its value in place when it is present.
void yaml_set(YamlMapping& mapping, std::string_view key, YamlValue value);
// The value of the text key `key`, or nullptr.
const YamlValue* yaml_find(const YamlMapping& mapping, std::string_view key);

// Block-style YAML, mappings in their order, two-space indentation. Texts are
// written plain only where every YAML reader takes them back as the same
// string; all others are double-quoted. Tags inside the value are dropped.
std::string write_yaml(const YamlValue& document);

// A proxy entry: from the raw entry text when there is one, else from the
// modelled fields. Refuses an unknown node without raw text and raw text that
// is no YAML mapping.
std::expected<YamlMapping, AppError> mihomo_proxy_entry(const ProxyNode& node);
YamlMapping mihomo_proxy_for_node(const ProxyNode& node);

// The groups of the document and the group names by rule-set and rule id.
struct MihomoGroups {
  std::vector<YamlValue> groups;
  std::unordered_map<std::string, std::string> set_group_names;
  std::unordered_map<std::string, std::string> smart_group_names;
};
YamlValue mihomo_select_group(std::string name, std::vector<std::string> members,
                              const std::optional<std::string>& preferred);
MihomoGroups collect_mihomo_groups(const ConfigBuildInputs& in, const NodeIndex& index,
                                   const std::string& selected_tag, std::span<const Rule> effective);
// The rule line of one rule, its target replaced by `group` when given.
// Nothing for a rule mihomo has no line for, for a chain rule whose chain was
// not built (with the warning of chain_target), and (with a warning naming
// the rule) for one whose payload or target holds a comma or a line break.
std::optional<std::string> mihomo_rule_line(const Rule& rule, const NodeIndex& index,
                                            const std::unordered_map<std::string, std::string>& smart_group_names,
                                            HopChains& chains, const std::string* group = nullptr);
std::vector<std::string> collect_mihomo_user_rules(const ConfigBuildInputs& in, const NodeIndex& index,
                                                   std::span<const Rule> effective, const MihomoGroups& groups,
                                                   HopChains& chains);
// The copies of the chains' later hops: each its node's entry, renamed, with
// the hop before as its "dialer-proxy".
std::vector<YamlValue> mihomo_chain_proxies(const HopChains& chains);

// The nodes' own resolvers by server name, and their fixed addresses; the
// first node that supplies an entry for a name wins.
struct NodeServerDns {
  YamlMapping policy;
  YamlMapping hosts;
};
NodeServerDns collect_node_server_dns(std::span<const ProxyNode> nodes);
// The "dns" section, and the static hosts (the user's, then the nodes'
// static addresses) that go at the document's root, where mihomo reads them;
// the section says "use-hosts" when there are any.
struct MihomoDns {
  YamlValue dns;
  std::optional<YamlValue> hosts;
};
MihomoDns mihomo_dns_section(const ConfigBuildInputs& in, std::span<const Rule> effective,
                             std::span<const ProxyNode> nodes);
YamlValue mihomo_tun_section();

}  // namespace brevanto::config
