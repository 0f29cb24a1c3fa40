// mihomo's "dns" section (resolver lists, per-domain policies, fake-IP mode)
// with the static hosts of the document's root, the nodes' own resolvers it shares with the sidecar, and the
// fixed "tun" section.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "config/mihomo/mihomo_parts.hpp"
#include "config/singbox/singbox_dns.hpp"
#include "config/xray/xray_parts.hpp"
#include "domain/dns_builtin.hpp"
#include "log/app_log.hpp"
#include "subscription/text_util.hpp"

namespace brevanto::config {

namespace {

// mihomo reads a comma in a policy key as a list of domains, so a payload
// holding one would be misread as other domains: it is left out.
std::optional<std::string> domain_pattern(bool suffix, std::string_view payload) {
  // Blank payloads give no pattern. A suffix payload of "example.com" becomes "+.example.com",
  // which covers the domain itself and its subdomains; an exact one stays "example.com".
  const auto trimmed = trim_unicode_space(payload);
  if (trimmed.empty()) return std::nullopt;
  auto pattern = (suffix ? "+." : "") + domain_ascii_or_same(trimmed);
  if (pattern.find(',') != std::string::npos) {
    append_app_log(LogLevel::Warn, k_mihomo_log_target,
                   fmt::format("域名「{}」含逗号，mihomo 的 DNS 策略无法表达，已跳过", one_line_text(trimmed)));
    return std::nullopt;
  }
  return pattern;
}

void dns_rule_patterns(const DnsSettings& dns, ResolverDomainLists& lists) {
  for (const auto& rule : effective_dns_rules(dns)) {
    // Block and keyword rules add no pattern here, as the three lists only say which resolver
    // answers for a domain.
    if (!rule.enabled || rule.action == DnsAction::Block || rule.matcher == DomainMatcher::DomainKeyword) continue;
    auto pattern = domain_pattern(rule.matcher == DomainMatcher::DomainSuffix, rule.payload);
    if (!pattern) continue;
    if (rule.action == DnsAction::Domestic) lists.domestic.push_back(std::move(*pattern));
    else if (rule.action == DnsAction::Remote) lists.remote.push_back(std::move(*pattern));
    else lists.local.push_back(std::move(*pattern));
  }
}

void rule_set_patterns(std::span<const RuleSet> sets, std::span<const Rule> effective, ResolverDomainLists& lists) {
  // Holds views into the ids of the effective rules, which outlive this function's use of them.
  std::unordered_set<std::string_view> effective_ids;
  for (const auto& rule : effective) effective_ids.insert(rule.id);
  for (const auto& set : sets) {
    if (!set.enabled) continue;
    // The contents of a remote set are not read here: two built-in ids map to geosite categories,
    // and other remote sets add nothing.
    if (set.remote) {
      if (set.id == "system-geosite-cn") lists.add(set.dns_strategy, "geosite:cn");
      if (set.id == "system-geolocation-not-cn") lists.add(set.dns_strategy, "geosite:geolocation-!cn");
      continue;
    }
    for (const auto& rule : set.rules) {
      if (!rule.enabled) continue;
      // Rules of a Filter set count whenever they are enabled; those of other sets must also be
      // among the effective rules.
      if (set.strategy != RuleSetStrategy::Filter && !effective_ids.contains(rule.id)) continue;
      if (rule.type != RuleType::Domain && rule.type != RuleType::DomainSuffix) continue;
      if (auto pattern = domain_pattern(rule.type == RuleType::DomainSuffix, rule.payload))
        lists.add(set.dns_strategy, std::move(*pattern));
    }
  }
}

// The canonical forms of the resolvers that parse; "system" and blanks drop out.
YamlValue normalized_nameserver_values(std::span<const std::string> nameservers) {
  // The result may be an empty sequence when nothing parses, which the caller has to check for.
  YamlSequence out;
  for (const auto& text : nameservers)
    if (auto record = parse_dns_server_address(text)) out.push_back(yaml_text(format_dns_server_address(*record)));
  return YamlValue{std::move(out)};
}

// A mapping that many keys go into: found by a hashed index, not a scan.
class IndexedMapping {
 public:
  // A repeated key keeps its first position but takes the newest value. The stored positions stay
  // valid because entries are only appended.
  void set(const std::string& key, YamlValue value) {
    const auto [it, added] = at_.try_emplace(key, mapping_.size());
    if (added)
      mapping_.push_back(yaml::MappingEntry{yaml_text(key), std::move(value)});
    else
      mapping_[it->second].value = std::move(value);
  }
  bool contains(const std::string& key) const { return at_.contains(key); }
  bool empty() const { return mapping_.empty(); }
  // Meant as the last call: the entries move out while the index still lists their keys.
  YamlValue take() { return YamlValue{std::move(mapping_)}; }

 private:
  YamlMapping mapping_;
  std::unordered_map<std::string, std::size_t> at_;
};

constexpr std::array<std::string_view, 1> k_system_resolver{"system"};

YamlValue collect_non_empty_texts(std::span<const std::string> texts) {
  return strings_to_yaml_values(subscription::collect_trimmed_non_empty(texts));
}

}  // namespace

// Collects what nodes say about resolving their own server: a fixed host or a list of resolvers,
// keyed by the normalized domain. Several nodes may share a server, so the first usable answer of
// each sort wins. Nodes with an IP address as server need no lookup and are passed over.
NodeServerDns collect_node_server_dns(std::span<const ProxyNode> nodes) {
  NodeServerDns out;
  std::unordered_set<std::string> in_hosts, in_policy;
  for (const auto& node : nodes) {
    if (!node.server_dns) continue;
    if (is_ip_literal(server_host_text(node.server))) continue;
    const auto key = subscription::normalize_domain(node.server);
    if (node.server_dns->host) {
      if (in_hosts.insert(key).second)
        out.hosts.push_back(yaml::MappingEntry{yaml_text(key), yaml_text(*node.server_dns->host)});
      // A fixed host settles the node, so any resolvers it also lists are not used.
      continue;
    }
    if (in_policy.contains(key)) continue;
    auto values = normalized_nameserver_values(node.server_dns->nameservers);
    if (values.as_sequence()->empty()) continue;
    // Marked only after a usable list was found: if the first node of a domain lists only
    // "system", a later node of the same domain can still supply the policy.
    in_policy.insert(key);
    out.policy.push_back(yaml::MappingEntry{yaml_text(key), std::move(values)});
  }
  return out;
}

MihomoDns mihomo_dns_section(const ConfigBuildInputs& in, std::span<const Rule> effective,
                             std::span<const ProxyNode> nodes) {
  ResolverDomainLists lists;
  dns_rule_patterns(in.dns, lists);
  rule_set_patterns(in.rule_sets, effective, lists);

  IndexedMapping hosts;
  const auto hosts_config = effective_hosts_config(in.dns, in.hosts_file.empty() ? system_hosts_path() : in.hosts_file);
  if (hosts_config.enabled)
    for (const auto& [domain, addr] : user_hosts_pairs(hosts_config)) hosts.set(domain, yaml_text(addr));
  auto node_dns = collect_node_server_dns(nodes);
  // Hosts entries of the user win over what a node says about the same domain.
  for (auto& entry : node_dns.hosts)
    if (!hosts.contains(*entry.key.as_string())) hosts.set(*entry.key.as_string(), std::move(entry.value));

  const auto role = dns_final_role(in.dns);
  auto remote = subscription::collect_trimmed_non_empty(in.dns.remote_dns);
  if (remote.empty()) remote.assign(k_fallback_doh_servers.begin(), k_fallback_doh_servers.end());
  // The suffix makes mihomo send the query through the "proxy" group. It has to be added before
  // remote_values is built, because both the default list and the policy use that value.
  if (in.outbound_mode != OutboundMode::Direct)
    for (auto& server : remote) server += "#proxy";
  const auto domestic = strings_to_yaml_values(std::span(k_domestic_dns_servers));
  const auto system = strings_to_yaml_values(std::span(k_system_resolver));
  const auto remote_values = strings_to_yaml_values(remote);

  YamlMapping dns;
  yaml_set(dns, "enable", yaml_bool(true));
  MihomoDns out;
  if (!hosts.empty()) {
    yaml_set(dns, "use-hosts", yaml_bool(true));
    out.hosts = hosts.take();
  }
  yaml_set(dns, "default-nameserver", domestic);
  // Node servers are resolved by the domestic list and not by "nameserver", whose remote resolvers
  // may themselves be reached through the proxy that is still to be dialed.
  yaml_set(dns, "proxy-server-nameserver", domestic);
  if (!node_dns.policy.empty()) yaml_set(dns, "proxy-server-nameserver-policy", YamlValue{std::move(node_dns.policy)});
  // Any role other than "local" and "domestic" falls to the remote resolvers.
  yaml_set(dns, "nameserver", role == "local" ? system : role == "domestic" ? domestic : remote_values);
  if (!lists.empty()) {
    IndexedMapping policy;
    // The order settles conflicts, since a later set replaces the value: a pattern in both the
    // domestic and the remote list ends up remote, and one also in the local list ends up with the
    // system resolver.
    for (const auto& p : lists.domestic) policy.set(p, domestic);
    for (const auto& p : lists.remote) policy.set(p, remote_values);
    for (const auto& p : lists.local) policy.set(p, system);
    yaml_set(dns, "nameserver-policy", policy.take());
  }
  // TUN turns fake-IP mode on even when the setting itself is off.
  if (in.dns.fake_ip.enabled || in.tun_enabled) {
    yaml_set(dns, "enhanced-mode", yaml_text("fake-ip"));
    yaml_set(dns, "fake-ip-range", yaml_text(in.dns.fake_ip.inet4_range));
    auto filter = collect_non_empty_texts(in.dns.fake_ip.bypass);
    if (!filter.as_sequence()->empty()) yaml_set(dns, "fake-ip-filter", std::move(filter));
  }
  out.dns = YamlValue{std::move(dns)};
  return out;
}

YamlValue mihomo_tun_section() {
  YamlMapping tun;
  yaml_set(tun, "enable", yaml_bool(true));
  yaml_set(tun, "auto-route", yaml_bool(true));
  // Loopback ranges stay out of the TUN route, so local connections are not drawn into it.
  constexpr std::array<std::string_view, 2> excluded{"127.0.0.0/8", "::1/128"};
  // Takes DNS queries to port 53 of any address, so that mihomo's own DNS section answers them.
  constexpr std::array<std::string_view, 1> hijacked{"any:53"};
  yaml_set(tun, "route-exclude-address", strings_to_yaml_values(std::span(excluded)));
  yaml_set(tun, "dns-hijack", strings_to_yaml_values(std::span(hijacked)));
  return YamlValue{std::move(tun)};
}

}  // namespace brevanto::config
