/*
 * Gathers default name servers, per-domain server lists and fixed host addresses from YAML into
 * one ServerResolverSources, then derives each node's ServerDns from it. Reading only appends, so
 * the documents of a stream add up, and for a repeated host name the first usable entry stays. For
 * a node whose server is a domain name, the policy lookup picks the server list, the same wildcard
 * matcher picks a hosts entry, and the address filter joins both into the result. The sources have
 * to be filled before nodes are processed, since the attaching step only reads them.
 */
#include "subscription/server_resolver.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/unicode_space.hpp"
#include "domain/dns_server_address.hpp"
#include "subscription/text_util.hpp"
#include "subscription/yaml_util.hpp"

namespace brevanto::subscription {
namespace {

// Gives at least one label: an empty text yields one empty label, and "a..b" yields "a", "" and
// "b". The matcher relies on these empty labels to refuse malformed names.
std::vector<std::string> split_labels(std::string_view text) {
  std::vector<std::string> labels;
  while (true) {
    const auto dot = text.find('.');
    labels.emplace_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return labels;
}

// The scalar texts of a sequence, or a scalar's text alone; nothing for other values.
std::optional<std::vector<std::string>> scalar_texts(const yaml::Value& value) {
  if (const auto* items = value.as_sequence()) return collect_yaml_scalar_texts(*items);
  if (auto text = yaml_scalar_to_string(value)) return std::vector<std::string>{std::move(*text)};
  return std::nullopt;
}

}  // namespace

void read_proxy_server_nameservers(ServerResolverSources& sources, const yaml::Value& document) {
  if (const auto* dns = yaml_get_mapping(document, {"dns"})) {
    if (auto servers = yaml_get_string_list(*dns, "proxy-server-nameserver"))
      sources.nameservers.insert(sources.nameservers.end(), servers->begin(), servers->end());
    if (const auto* policy = yaml_get_mapping(*dns, {"proxy-server-nameserver-policy"})) {
      for (const auto& [key, value] : *policy->as_mapping()) {
        auto pattern = yaml_scalar_to_string(key);
        if (!pattern) continue;
        auto servers = scalar_texts(value);
        // An entry without servers is dropped here because a matching entry replaces the defaults
        // outright; kept, it would leave its domains with no server at all.
        if (!servers || servers->empty()) continue;
        sources.policy.emplace_back(std::move(*pattern), std::move(*servers));
      }
    }
  }
  const auto* hosts = yaml_get_mapping(document, {"hosts"});
  if (hosts == nullptr) return;
  // Seeded with the domains already collected, so an entry from an earlier document also wins over
  // a later one.
  std::unordered_set<std::string> known;
  for (const auto& entry : sources.hosts) known.insert(entry.first);
  for (const auto& [key, value] : *hosts->as_mapping()) {
    const auto key_text = yaml_scalar_to_string(key);
    if (!key_text) continue;
    auto domain = normalize_domain(*key_text);
    if (domain.empty()) continue;
    const auto candidates = scalar_texts(value);
    if (!candidates) continue;
    // The first candidate that is an IP address is taken and other texts are passed over. A domain
    // without such a candidate is not marked as known, so a later entry for it can still supply
    // the address.
    const auto address = std::find_if(candidates->begin(), candidates->end(),
                                      [](const std::string& c) { return is_ip_literal(trim_unicode_space(c)); });
    if (address == candidates->end()) continue;
    // The set takes a copy of the domain, which leaves the string intact for the move below.
    if (known.insert(domain).second)
      sources.hosts.emplace_back(std::move(domain), std::string(trim_unicode_space(*address)));
  }
}

std::optional<ServerResolverSources> parse_yaml_documents(std::string_view text) {
  auto documents = yaml::parse_yaml_stream(text);
  if (!documents) return std::nullopt;
  ServerResolverSources sources;
  for (const auto& document : *documents)
    if (document.untagged().as_mapping() != nullptr) read_proxy_server_nameservers(sources, document.untagged());
  // Readable YAML with none of these keys gives the same empty result as unreadable YAML, so
  // callers cannot tell the two apart.
  if (sources.nameservers.empty() && sources.policy.empty() && sources.hosts.empty()) return std::nullopt;
  return sources;
}

// Worked scores: "+.example.com" gives 8 + 8 = 16 on "a.example.com" and 8 + 8 + 4 = 20 on
// "example.com", while "*.example.com" gives 8 + 8 - 1 + 4 = 19 on "a.example.com". An exact or
// longer literal match thus outranks a broader one.
std::optional<std::uint32_t> match_wildcard_domain(std::string_view pattern_text, std::string_view domain_text) {
  const std::string pattern_norm = normalize_domain(pattern_text);
  const std::string domain = normalize_domain(domain_text);
  std::string_view pattern = pattern_norm;
  bool plus = false;
  bool dot = false;
  if (pattern.starts_with("+.")) {
    pattern.remove_prefix(2);
    plus = true;
  }
  if (pattern.starts_with('.')) {
    pattern.remove_prefix(1);
    dot = true;
  }
  const auto pattern_labels = split_labels(pattern);
  const auto domain_labels = split_labels(domain);
  for (const auto& label : pattern_labels) {
    if (label.empty()) return std::nullopt;
    // A "*" counts only as a whole label, so "a*.com" matches nothing; a ":" refuses keys that are
    // not plain domain patterns, such as "geosite:cn".
    if (label != "*" && label.find_first_of(":*+") != std::string::npos) return std::nullopt;
  }
  for (const auto& label : domain_labels)
    if (label.empty()) return std::nullopt;
  // A pattern deeper than the domain cannot cover it, whatever its marks say.
  if (pattern_labels.size() > domain_labels.size()) return std::nullopt;

  std::int64_t score = 0;
  // Labels are compared from the right, where the domain's top level stands. The size check above
  // keeps both indexes in range.
  for (std::size_t i = 1; i <= pattern_labels.size(); ++i) {
    const auto& p = pattern_labels[pattern_labels.size() - i];
    if (p == "*") {
      score -= 1;
    } else if (p == domain_labels[domain_labels.size() - i]) {
      score += 8;
    } else {
      return std::nullopt;
    }
  }
  // With equal label counts the pattern names the domain itself, which a leading "." excludes.
  // With fewer labels, one of the two leading marks is required to cover the names below.
  if (pattern_labels.size() == domain_labels.size()) {
    if (dot && !plus) return std::nullopt;
    score += 4;
  } else if (!plus && !dot) {
    return std::nullopt;
  }
  // Wildcards alone can push the sum below zero: "+.*" on "a.b" scores -1 and is returned as 0,
  // which is still a match and differs from no result.
  return static_cast<std::uint32_t>(std::max<std::int64_t>(score, 0));
}

std::vector<std::string> best_domain_policy_match(const ServerResolverSources& sources, std::string_view domain) {
  const std::vector<std::string>* best = nullptr;
  std::uint32_t best_score = 0;
  for (const auto& [key, servers] : sources.policy) {
    // The patterns joined in one key compete with each other first, and the entry counts with its
    // best one.
    std::optional<std::uint32_t> entry_score;
    std::string_view rest = key;
    while (true) {
      const auto comma = rest.find(',');
      if (auto score = match_wildcard_domain(rest.substr(0, comma), domain))
        entry_score = std::max(entry_score.value_or(0), *score);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // The null test lets a first match of score 0 be taken; the strict comparison keeps the
    // earlier entry on a tie.
    if (entry_score && (best == nullptr || *entry_score > best_score)) {
      best = &servers;
      best_score = *entry_score;
    }
  }
  return best != nullptr ? *best : sources.nameservers;
}

std::optional<ServerDns> parse_server_address_list(std::span<const std::string> servers,
                                                   std::optional<std::string_view> fixed_address) {
  ServerDns dns;
  // Texts that do not parse as a server address are dropped one by one, so one unusable entry does
  // not cost the node the others.
  for (const auto& server : servers)
    if (parse_dns_server_address(server)) dns.nameservers.push_back(server);
  if (fixed_address && is_ip_literal(*fixed_address)) dns.host = std::string(*fixed_address);
  if (dns.nameservers.empty() && !dns.host) return std::nullopt;
  return dns;
}

void attach_server_resolvers(const ServerResolverSources& sources, std::span<ProxyNode> nodes) {
  // A hosts table alone changes nothing: without any servers the nodes keep the server_dns they
  // had.
  if (sources.nameservers.empty() && sources.policy.empty()) return;
  // Plain host names can only match themselves: look them up directly and try
  // only the patterns one by one, so that large hosts tables stay cheap.
  std::unordered_map<std::string_view, std::size_t> plain_hosts;
  std::vector<std::size_t> pattern_hosts;
  for (std::size_t i = 0; i < sources.hosts.size(); ++i) {
    const std::string_view domain = sources.hosts[i].first;
    if (domain.starts_with('.') || domain.starts_with("+.") || domain.find('*') != std::string_view::npos) {
      pattern_hosts.push_back(i);
    } else {
      plain_hosts.emplace(domain, i);
    }
  }

  for (auto& node : nodes) {
    const auto server = trim_unicode_space(node.server);
    auto bare = server;
    // Brackets come off for the IP test only, so "[::1]" is recognised as an address and the node
    // is skipped.
    if (bare.size() > 1 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (is_ip_literal(bare)) continue;
    const std::string domain = normalize_domain(server);
    if (domain.empty()) continue;

    const auto servers = best_domain_policy_match(sources, domain);
    std::optional<std::size_t> fixed;
    std::uint32_t fixed_score = 0;
    // Ties go to the lower table index, which must be compared because the plain entry is
    // considered before the patterns. For "a.b", both "a.b" at index 3 and "+.a.b" at index 0
    // score 20, and index 0 wins.
    const auto consider = [&](std::size_t index) {
      const auto score = match_wildcard_domain(sources.hosts[index].first, domain);
      if (!score) return;
      if (!fixed || *score > fixed_score || (*score == fixed_score && index < *fixed)) {
        fixed = index;
        fixed_score = *score;
      }
    };
    // The direct hit still goes through the matcher, which gives it a score comparable with those
    // of the patterns.
    if (const auto it = plain_hosts.find(domain); it != plain_hosts.end()) consider(it->second);
    for (const auto index : pattern_hosts) consider(index);
    node.server_dns = parse_server_address_list(
        servers, fixed ? std::optional<std::string_view>(sources.hosts[*fixed].second) : std::nullopt);
  }
}

}  // namespace brevanto::subscription
