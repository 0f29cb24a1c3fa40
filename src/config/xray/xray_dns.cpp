// Xray's DNS module: which resolver answers which names, the static hosts,
// the resolvers the nodes name for their own servers, and the fake-IP pool.
#include <fmt/format.h>

#include <algorithm>

#include "base/port_text.hpp"
#include "base/unicode_space.hpp"
#include "config/singbox/singbox_dns.hpp"
#include "config/xray/xray_parts.hpp"
#include "domain/dns_builtin.hpp"
#include "subscription/text_util.hpp"

namespace brevanto::config {

namespace {

// `node` points into the span given to xray_node_dns_servers, so an entry must not outlive that
// span. `records` is already sorted by record_rank.
struct NodeResolvers {
  const ProxyNode* node;
  std::vector<DnsServerAddress> records;
};

// Lower ranks are asked first, and an IP literal counts for more than encryption: literal and
// encrypted gives 0, literal and plain 1, name and encrypted 2, name and plain 3. A resolver given
// by name has to be looked up itself before it can help.
int record_rank(const DnsServerAddress& record) {
  const bool encrypted =
      record.kind == DnsServerKind::Tls || record.kind == DnsServerKind::Quic || record.kind == DnsServerKind::Https;
  return (is_ip_literal(record.host) ? 0 : 2) + (encrypted ? 0 : 1);
}

// Nothing for a node without resolvers or with an IP address as server; a
// static address goes into `hosts` instead.
std::optional<NodeResolvers> server_dns_domain_entry(Json& hosts, const ProxyNode& node) {
  if (!node.server_dns) return std::nullopt;
  if (is_ip_literal(server_host_text(node.server))) return std::nullopt;
  if (node.server_dns->host) {
    auto key = subscription::normalize_domain(node.server);
    // When two nodes share a server name, the static address of the first one stays.
    if (!hosts.contains(key)) hosts[key] = *node.server_dns->host;
    return std::nullopt;
  }
  auto records = parse_dns_server_list(node.server_dns->nameservers);
  // The sort is stable, so resolvers of equal rank keep the order the node lists them in.
  std::ranges::stable_sort(records, {}, record_rank);
  return NodeResolvers{&node, std::move(records)};
}

bool has_effective_rule(std::span<const Rule> effective, std::string_view id) {
  return std::ranges::any_of(effective, [&](const Rule& r) { return r.id == id; });
}

// Adds a set's names to the resolver list its dns_strategy picks. A remote set's rules are not
// read here; two known ids map to geosite categories, and other remote sets add nothing.
void rule_set_domains(const RuleSet& set, std::span<const Rule> effective, ResolverDomainLists& lists) {
  if (set.remote) {
    if (set.id == "system-geosite-cn") lists.add(set.dns_strategy, "geosite:cn");
    if (set.id == "system-geolocation-not-cn") lists.add(set.dns_strategy, "geosite:geolocation-!cn");
    return;
  }
  // Filter sets, and Node sets with more than one node, give all their enabled rules. From other
  // sets a rule counts only if its id is among the effective rules.
  const bool every_rule = set.strategy == RuleSetStrategy::Filter ||
                          (set.strategy == RuleSetStrategy::Node && set.node_ids.size() > 1);
  for (const auto& rule : set.rules) {
    if (!rule.enabled) continue;
    if (!every_rule && !has_effective_rule(effective, rule.id)) continue;
    const auto payload = trim_unicode_space(rule.payload);
    if (payload.empty()) continue;
    if (auto value = xray_domain_matcher(rule.type, payload)) lists.add(set.dns_strategy, std::move(*value));
  }
}

Json server(std::string_view address, const std::vector<std::string>& domains) {
  Json s{{"address", address}};
  if (!domains.empty()) s["domains"] = domains;
  return s;
}

}  // namespace

std::string format_dns_server_address(const DnsServerAddress& record) {
  std::string text = fmt::format("{}://", dns_server_kind_scheme(record.kind));
  text += record.port ? join_host_port(record.host, *record.port) : bracketed_host(record.host);
  if (record.path) text += *record.path;
  return text;
}

// Plain UDP is written as a bare host with its own port field, the other kinds as one URL.
// xray_node_dns_servers compares these objects, so the same record must give the same JSON.
Json xray_dns_server_entry(const DnsServerAddress& record) {
  if (record.kind != DnsServerKind::Udp) return Json{{"address", format_dns_server_address(record)}};
  Json entry{{"address", record.host}};
  if (record.port) entry["port"] = *record.port;
  return entry;
}

// Goes through the resolvers by rank, not by node: first the best record of each node, then the
// second ones, and so on. With node A naming X and Y, and node B naming Y, round 0 makes X for A
// and Y for B, and round 1 adds A's server name to Y. Static addresses go into `hosts` along the
// way.
std::vector<Json> xray_node_dns_servers(std::span<const ProxyNode> nodes, Json& hosts) {
  std::vector<NodeResolvers> entries;
  for (const auto& node : nodes)
    if (auto entry = server_dns_domain_entry(hosts, node)) entries.push_back(std::move(*entry));
  std::size_t depth = 0;
  for (const auto& e : entries) depth = std::max(depth, e.records.size());

  struct Group {
    Json server;
    std::vector<std::string> domains;
  };
  std::vector<Group> groups;
  for (std::size_t r = 0; r < depth; ++r) {
    for (const auto& e : entries) {
      if (r >= e.records.size()) continue;
      auto domain = subscription::normalize_domain(e.node->server);
      auto object = xray_dns_server_entry(e.records[r]);
      // The match works because a group's server holds only address and port at this point. The
      // domains, skipFallback and tag are added after grouping; added sooner, they would make
      // equal resolvers look different.
      const auto group = std::ranges::find(groups, object, &Group::server);
      if (group == groups.end())
        groups.push_back(Group{std::move(object), {std::move(domain)}});
      else if (std::ranges::find(group->domains, domain) == group->domains.end())
        group->domains.push_back(std::move(domain));
    }
  }
  std::vector<Json> out;
  out.reserve(groups.size());
  for (auto& g : groups) {
    g.server["domains"] = std::move(g.domains);
    // Keeps a node's resolver to the server names listed for it; without the flag Xray could also
    // ask it about unrelated names as a fallback.
    g.server["skipFallback"] = true;
    g.server["tag"] = "direct-dns";
    out.push_back(std::move(g.server));
  }
  return out;
}

Json xray_dns_section(const ConfigBuildInputs& in, std::span<const Rule> effective, std::span<const ProxyNode> nodes) {
  ResolverDomainLists lists;
  for (const auto& rule : effective_dns_rules(in.dns)) {
    if (!rule.enabled) continue;
    auto value = xray_domain_value(rule.matcher, trim_unicode_space(rule.payload));
    if (!value) continue;
    switch (rule.action) {
      case DnsAction::Local: lists.local.push_back(std::move(*value)); break;
      case DnsAction::Domestic: lists.domestic.push_back(std::move(*value)); break;
      case DnsAction::Remote: lists.remote.push_back(std::move(*value)); break;
      // A Block rule puts its name into none of the resolver lists.
      case DnsAction::Block: break;
    }
  }
  for (const auto& set : in.rule_sets)
    if (set.enabled) rule_set_domains(set, effective, lists);

  Json hosts = Json::object();
  const auto hosts_config = effective_hosts_config(in.dns, in.hosts_file.empty() ? system_hosts_path() : in.hosts_file);
  if (hosts_config.enabled)
    for (auto& [domain, addr] : user_hosts_pairs(hosts_config)) hosts[domain] = std::move(addr);
  // Node addresses are collected apart and merged afterwards, so that a user's hosts entry for the
  // same name wins.
  Json node_hosts = Json::object();
  auto node_servers = xray_node_dns_servers(nodes, node_hosts);
  for (auto& [key, value] : node_hosts.items())
    if (!hosts.contains(key)) hosts[key] = std::move(value);

  const bool fake_dns = xray_uses_fake_dns(in);
  const auto role = dns_final_role(in.dns);
  auto remote = subscription::collect_trimmed_non_empty(in.dns.remote_dns);
  // Also keeps remote[0] below valid when the setting holds nothing but blanks.
  if (remote.empty()) remote.assign(k_fallback_doh_servers.begin(), k_fallback_doh_servers.end());

  Json r1 = server(remote[0], lists.remote);
  Json c = server(k_domestic_dns_servers[0], lists.domestic);
  c["tag"] = "direct-dns";
  Json l = server("localhost", lists.local);
  // Only the resolver in the final role may answer names that no list matches; the other two are
  // held to their own domains.
  if (role != "remote") r1["skipFallback"] = true;
  if (role != "domestic") c["skipFallback"] = true;
  if (role != "local") l["skipFallback"] = true;

  Json servers = Json::array();
  // The final resolver goes first. The other two are written only when they have domains, since
  // with skipFallback and no domains they would never be asked.
  if (role == "domestic") {
    servers.push_back(std::move(c));
    if (!lists.local.empty()) servers.push_back(std::move(l));
    if (!lists.remote.empty()) servers.push_back(std::move(r1));
  } else if (role == "local") {
    servers.push_back(std::move(l));
    if (!lists.remote.empty()) servers.push_back(std::move(r1));
    if (!lists.domestic.empty()) servers.push_back(std::move(c));
  } else {
    servers.push_back(std::move(r1));
    // A second remote resolver has neither domains nor skipFallback, so it serves as a fallback
    // behind the first. Further ones are not used.
    if (remote.size() >= 2) servers.push_back(Json{{"address", remote[1]}});
    if (!lists.local.empty()) servers.push_back(std::move(l));
    if (!lists.domestic.empty()) servers.push_back(std::move(c));
  }
  if (fake_dns) servers.push_back("fakedns");
  for (auto& s : node_servers) servers.push_back(std::move(s));

  Json dns{{"servers", std::move(servers)}, {"tag", "dns-module"}};
  if (!hosts.empty()) dns["hosts"] = std::move(hosts);
  return dns;
}

// Fake addresses mean something only when the connections made to them come back into the core,
// which is what TUN provides. xray_dns_section adds its "fakedns" server by the same test.
bool xray_uses_fake_dns(const ConfigBuildInputs& in) { return in.dns.fake_ip.enabled && in.tun_enabled; }

// Xray wants the pool size to fit into the range: 65535 entries fit a /16 with its 65536
// addresses, so a narrower inet4_range does not go with this size.
Json xray_fake_dns_pools(const ConfigBuildInputs& in) {
  return Json::array({Json{{"ipPool", in.dns.fake_ip.inet4_range}, {"poolSize", 65535}}});
}

}  // namespace brevanto::config
