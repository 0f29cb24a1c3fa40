// The stages of the sing-box builder, for the builder itself and its tests:
// node tags and their latency order, node outbounds, node resolvers, rule
// targets and match fields, rule-set entries and route rules. Only the
// config area's own sources include this header (it brings in nlohmann).
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/app_error.hpp"
#include "domain/dns_server_address.hpp"
#include "domain/domain_ascii.hpp"
#include "domain/node.hpp"
#include "domain/pool_keywords.hpp"
#include "domain/rule.hpp"

namespace brevanto::config {

using Json = nlohmann::json;

// Appends `value` in the library's sorted, two-space layout, written without
// its per-character escaping pass for plain ASCII texts.
void append_pretty(std::string& out, const Json& value, std::size_t depth = 0);

// Sort key of a node without a measured latency: after every measured one.
inline constexpr std::uint32_t k_unmeasured_latency = 1073741823;

// The nodes of one build and the tags it emitted, indexed so that every
// lookup by id or tag is constant time. Only the first node with an id counts.
class NodeIndex {
 public:
  NodeIndex(std::span<const ProxyNode> nodes, std::span<const std::string> generated_tags);

  std::span<const ProxyNode> nodes() const { return nodes_; }
  std::span<const std::string> tags() const { return tags_; }
  const ProxyNode* find(std::string_view id) const;
  bool is_generated(std::string_view tag) const { return generated_.contains(tag); }
  // Whether the node's own tag was emitted; `node` is one of nodes().
  bool is_emitted(const ProxyNode& node) const { return emitted_[position(node)]; }
  // The node's tag, formed once per build; `node` is one of nodes().
  const std::string& tag_of(const ProxyNode& node) const { return node_tags_[position(node)]; }
  // The node's name, Unicode lower-cased once per build for keyword tests.
  const std::string& lowered_name(std::size_t node_position) const;

 private:
  std::span<const ProxyNode> nodes_;
  std::span<const std::string> tags_;
  std::unordered_set<std::string_view> generated_;
  std::unordered_map<std::string_view, std::size_t> by_id_;
  std::size_t position(const ProxyNode& node) const { return static_cast<std::size_t>(&node - nodes_.data()); }

  std::vector<std::string> node_tags_;
  std::vector<bool> emitted_;
  mutable std::vector<std::string> lowered_;
  mutable std::vector<bool> lowered_ready_;
};

std::string node_tag(const ProxyNode& node);
std::uint32_t latency_sort_key(const ProxyNode& node);

// Tags of emitted nodes, ordered by latency (stable).
std::vector<std::string> listed_node_tags(std::span<const std::string> node_ids, const NodeIndex& index);
std::vector<std::string> keyword_pool_node_tags(std::span<const std::string> include,
                                                std::span<const std::string> exclude, const NodeIndex& index);
// Tags of emitted nodes in id-list order.
std::vector<std::string> node_ids_to_tags(std::span<const std::string> node_ids, const NodeIndex& index);
// The tag of the node with `id` when emitted, else the first emitted tag, else "direct".
std::string resolve_node_outbound_tag(const NodeIndex& index, const std::optional<std::string>& id);
std::vector<const ProxyNode*> collect_keyword_pool_nodes(const NodeIndex& index, std::span<const std::string> include,
                                                         std::span<const std::string> exclude);
// Whether the keywords select at least one emitted node.
bool keyword_pool_selects_any(std::span<const std::string> include, std::span<const std::string> exclude,
                              const NodeIndex& index);
std::vector<const ProxyNode*> collect_explicit_pool_nodes(std::span<const std::string> node_ids,
                                                          const NodeIndex& index);
void sort_nodes_by_latency(std::vector<const ProxyNode*>& nodes);

// One node as sing-box objects: the main outbound (or WireGuard endpoint) and
// the outbounds it runs through, which go in front of it.
struct NodeOutbound {
  std::string tag;
  Json main;
  std::vector<Json> auxiliary;
};

std::expected<NodeOutbound, AppError> singbox_outbound_for_node(const ProxyNode& node,
                                                                const std::optional<std::string>& tag = std::nullopt);
std::optional<Json> outbound_tls(const std::optional<TlsConfig>& tls);
std::optional<std::string> normalize_utls_fingerprint(std::string_view text);
std::optional<Json> outbound_transport(const std::optional<Transport>& transport);

// The resolver that a node's own nameservers give for its server name.
struct NodeResolver {
  std::string tag;  // "dns-node-" and 12 hex digits
  DnsServerAddress address;
};
std::optional<NodeResolver> node_resolver(const ProxyNode& node);
std::string short_hash_tag(const DnsServerAddress& address);
// The server without surrounding blanks and without the brackets of an IPv6 literal.
std::string_view server_host_text(std::string_view server);

// Rule sets flattened into one ordered rule list with inherited targets.
std::vector<Rule> effective_rules(std::span<const RuleSet> rule_sets, std::span<const Rule> rules);
void inherit_rule_set_strategy(const RuleSet& set, Rule& rule);
// A proxy, direct or block set sends every rule its own way and drops the
// rule's references; other sets hand down what their strategy implies.
void impose_rule_set_strategy(const RuleSet& set, Rule& rule);
// Stable sort by `ord`.
void sort_rules(std::vector<Rule>& rules);

// What the route stages need to know about the outbounds that exist.
struct RouteContext {
  const NodeIndex& index;
  const std::unordered_map<std::string, std::string>& chain_tags;  // chain id -> chain tag
  // "smart-" tags of the smart-rule selectors that were built.
  const std::unordered_set<std::string>& smart_rule_groups;
};

std::string smart_tag(std::string_view id);
std::string rule_target_outbound(const Rule& rule, const RouteContext& context);
std::string node_id_outbound_tag(const std::optional<std::string>& node_id, const NodeIndex& index);
std::optional<std::vector<Json>> group_rule_match_fields(std::span<const Rule> rules);
std::vector<Rule> collect_effective_rules(std::span<const Rule> rules);
void route_rules_from_rules(const RuleSet& set, const RouteContext& context, std::vector<Json>& rule_set_entries,
                            std::vector<Json>& route_rules);
std::vector<Json> single_rule_route_entries(std::span<const Rule> rules, const RouteContext& context);

struct RuleSetConfigParts {
  std::vector<Json> rule_set_entries;
  std::vector<Json> route_rules;
  std::vector<Json> dns_rules;
  std::unordered_set<std::string> address_sets;  // tags of the entries that match addresses
};
RuleSetConfigParts builtin_rule_set_entries(std::span<const RuleSet> rule_sets, const RouteContext& context);

// Whether a route rule matches destination addresses, which a connection made
// by name has only once a resolve action gave it them: an IP field of its
// own, or a rule set of `address_sets`.
bool route_rule_meets_addresses(const Json& rule, const std::unordered_set<std::string>& address_sets);

// The user's rules (`ruled`, in their order) as sing-box is to match them:
// a resolve action where the first rule that meets addresses stands. Every
// rule keeps its place, so the first match decides under sing-box as under
// the other cores; a name that a domain rule above every address rule meets
// is never resolved, and without an address rule nothing is.
std::vector<Json> with_resolve_step(std::vector<Json> ruled, const std::unordered_set<std::string>& address_sets);

}  // namespace brevanto::config
