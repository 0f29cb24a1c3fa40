// The stages of the Xray builders, for the builders and their tests: node
// outbounds and stream settings, inbounds, routing entries and the DNS
// module. Only the config area's own sources include this header.
#pragma once
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/hop_chains.hpp"
#include "config/singbox/singbox_parts.hpp"
#include "config/xray/xray_config.hpp"
#include "domain/core_kind.hpp"
#include "domain/dns.hpp"

namespace brevanto::config {

inline constexpr std::string_view k_xray_log_target = "xray_config";

// The document as values, before it is written out.
struct XrayDocument {
  std::vector<std::string> tags;
  std::string selected_tag;
  Json config;
  std::vector<SkippedRule> skipped_rules;
};

// Copies of the nodes Xray can run (unsupported_reason); every other node
// adds "name: reason" to `skipped`.
std::vector<ProxyNode> collect_xray_nodes(std::span<const ProxyNode> nodes, std::vector<std::string>& skipped);

std::expected<Json, AppError> xray_outbound_with_transport(const ProxyNode& node);
std::expected<std::pair<std::string, Json>, AppError> xray_outbound_for_node(const ProxyNode& node);
std::optional<Json> xray_stream_settings(const ProxyNode& node);
void apply_xray_tls_fragment(std::vector<Json>& outbounds);

Json xray_inbound_sniffing(bool fake_dns);
std::vector<Json> xray_inbounds(const ConfigBuildInputs& in);

std::optional<std::string> xray_domain_matcher(RuleType type, std::string_view text);
std::optional<std::string> xray_domain_value(DomainMatcher matcher, std::string_view text);
std::vector<Rule> collect_enabled_rules(std::span<const Rule> rules);

using BalancerTags = std::map<std::string, std::string, std::less<>>;

struct XrayRouting {
  std::vector<Json> user;
  std::vector<Json> dns;
};
// Nothing for a rule Xray has no entry for, and for a chain rule whose chain
// was not built (with the warning of chain_target).
std::optional<Json> xray_rule_entry(const Rule& rule, const NodeIndex& index, std::string_view proxy_tag,
                                    const BalancerTags& smart_balancer_tags, HopChains& chains);
XrayRouting xray_routing_rules(const ConfigBuildInputs& in, const NodeIndex& index, std::span<const Rule> effective,
                               std::string_view proxy_tag, const BalancerTags& filter_balancer_tags,
                               const BalancerTags& smart_balancer_tags, HopChains& chains);
// The copies of the chains' later hops: each its node's outbound, renamed,
// dialing through the hop before.
std::vector<Json> xray_chain_outbounds(const HopChains& chains);

// The names each resolver group answers, in the order met, repeats kept.
struct ResolverDomainLists {
  std::vector<std::string> local, domestic, remote;

  void add(RuleSetDnsStrategy strategy, std::string value) {
    switch (strategy) {
      case RuleSetDnsStrategy::Local: local.push_back(std::move(value)); break;
      case RuleSetDnsStrategy::Domestic: domestic.push_back(std::move(value)); break;
      case RuleSetDnsStrategy::Remote: remote.push_back(std::move(value)); break;
    }
  }
  bool empty() const { return local.empty() && domestic.empty() && remote.empty(); }
};

std::string format_dns_server_address(const DnsServerAddress& record);
Json xray_dns_server_entry(const DnsServerAddress& record);
// The nodes' own resolvers for their server names, one object per distinct
// resolver; static addresses go into `hosts` (the first node wins).
std::vector<Json> xray_node_dns_servers(std::span<const ProxyNode> nodes, Json& hosts);
Json xray_dns_section(const ConfigBuildInputs& in, std::span<const Rule> effective, std::span<const ProxyNode> nodes);
// Fake IPs are handed out only with TUN on and the fake-IP pool enabled.
bool xray_uses_fake_dns(const ConfigBuildInputs& in);
// The document's top-level "fakedns" pools, where Xray reads them.
Json xray_fake_dns_pools(const ConfigBuildInputs& in);

std::expected<XrayDocument, AppError> build_xray_document(const std::vector<ProxyNode>& nodes,
                                                          const ConfigBuildInputs& inputs);
std::expected<XrayDocument, AppError> build_xray_sidecar_document(std::span<const SidecarNode> delegated,
                                                                  bool tls_fragment_xray);

}  // namespace brevanto::config
