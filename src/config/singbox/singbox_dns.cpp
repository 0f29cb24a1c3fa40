/*
 * Turns the user's DNS settings into the core's DNS section: a fixed set of servers, a hosts
 * table, optional fake-IP answers and an ordered rule list. Rules name servers by tag, so a tag
 * used in a rule or in "final" has to match one in the server list. The core takes the first rule
 * that matches, which makes the order of insertion part of the behaviour. Hosts entries are
 * normalised and deduplicated first, and that one table serves the full build and the address
 * lookup by name, while a separate merge adds pairs to a section that already exists.
 */
#include "config/singbox/singbox_dns.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"
#include "domain/dns_server_address.hpp"

namespace brevanto::config {

namespace {

// Public DoH resolvers given by address, so reaching them needs no lookup.
constexpr std::string_view k_default_remote_dns[] = {"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"};

// chars is a set, not a prefix: with "*." the text "*.example.com" gives "example.com", and text
// made only of those characters gives an empty string that callers must drop.
std::string strip_leading(std::string_view text, std::string_view chars) {
  const auto start = text.find_first_not_of(chars);
  return start == std::string_view::npos ? std::string() : std::string(text.substr(start));
}

Json remote_server(const DnsSettings& settings) {
  std::string entry;
  for (const auto& e : settings.remote_dns) {
    const auto t = trim_unicode_space(e);
    if (!t.empty()) {
      entry = std::string(t);
      break;
    }
  }
  if (entry.empty()) entry = std::string(k_default_remote_dns[0]);
  // rest and host are views into entry, so entry must not change from here on.
  std::string_view rest = entry;
  if (rest.size() >= 8 && rest.starts_with("https://")) rest.remove_prefix(8);
  std::string_view host = rest;
  std::optional<std::string> path;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    host = rest.substr(0, slash);
    std::string p = "/" + std::string(rest.substr(slash + 1));
    // "/dns-query" is the core's own default for this server type, so only a different path is
    // written.
    if (p != "/dns-query") path = std::move(p);
  }
  Json o = Json::object();
  o["tag"] = "dns-remote";
  o["type"] = "https";
  // Queries to this server leave through the outbound tagged "proxy", so the finished document
  // must contain one.
  o["detour"] = "proxy";
  o["server"] = std::string(host);
  // The last colon counts as a port separator only if digits alone follow it. In "[2001:db8::1]"
  // the tail is "1]", so the host stays whole, while "[2001:db8::1]:8443" is split.
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos && colon + 1 < host.size()) {
    const auto digits = host.substr(colon + 1);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      o["server"] = std::string(host.substr(0, colon));
      unsigned long value = 0;
      // Five digits at most keep std::stoul from throwing on a huge number. A port above 65535 is
      // still cut from the host but not written, which leaves the core's default port.
      bool fits = digits.size() <= 5;
      if (fits) value = std::stoul(std::string(digits));
      if (fits && value <= 65535) o["server_port"] = value;
    }
  }
  // An IPv6 address keeps no brackets: the core takes the bare address.
  if (auto& server = o["server"]; server.get_ref<const std::string&>().size() > 2) {
    const auto& text = server.get_ref<const std::string&>();
    // substr copies the text before the assignment replaces the string that it refers to.
    if (text.front() == '[' && text.back() == ']') server = text.substr(1, text.size() - 2);
  }
  if (path) o["path"] = *path;
  return o;
}

// Block has no server and yields an empty string; user_dns_rule handles that action before calling
// here.
std::string_view action_server(DnsAction action) {
  switch (action) {
    case DnsAction::Local: return "dns-local";
    case DnsAction::Domestic: return "dns-cn";
    case DnsAction::Remote: return "dns-remote";
    case DnsAction::Block: break;
  }
  return "";
}

// Gives nothing for a rule that is disabled, blank or empty once its leading characters are
// stripped, so no rule with an empty pattern reaches the core.
std::optional<Json> user_dns_rule(const DnsRule& rule) {
  if (!rule.enabled) return std::nullopt;
  const auto payload = trim_unicode_space(rule.payload);
  if (payload.empty()) return std::nullopt;
  std::string value;
  const char* key = "domain";
  switch (rule.matcher) {
    case DomainMatcher::DomainSuffix:
      // The whole leading run of wildcards and dots, so that "*.*" leaves
      // nothing rather than a suffix of "*".
      value = strip_leading(payload, "*.");
      key = "domain_suffix";
      break;
    case DomainMatcher::Domain: value = strip_leading(payload, "."); break;
    case DomainMatcher::DomainKeyword:
      value = strip_leading(payload, ".");
      key = "domain_keyword";
      break;
  }
  if (value.empty()) return std::nullopt;
  // Names are matched in their ASCII form. A keyword is left as typed, because the ASCII form of a
  // fragment is not a fragment of the whole name's ASCII form. If conversion fails, the text is
  // kept unchanged.
  if (rule.matcher != DomainMatcher::DomainKeyword) value = domain_to_ascii(value).value_or(value);
  Json o = Json::object();
  o[key] = Json::array({value});
  if (rule.action == DnsAction::Block)
    o["action"] = "reject";
  else
    o["server"] = action_server(rule.action);
  return o;
}

}  // namespace

// Keeps order and duplicates but drops patterns with nothing left, such as "*.".
std::vector<std::string> strip_wildcard_prefixes(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const auto& p : patterns) {
    auto s = strip_leading(trim_unicode_space(p), "*.");
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::vector<HostsPair> user_hosts_pairs(const HostsConfig& hosts) {
  std::vector<HostsPair> out;
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& entry : hosts.entries) {
    if (!entry.enabled) continue;
    std::string domain(trim_unicode_space(entry.domain));
    while (!domain.empty() && domain.back() == '.') domain.pop_back();
    domain = ascii_lower(domain);
    if (domain.empty()) continue;
    domain = domain_to_ascii(domain).value_or(domain);
    std::string addr(trim_unicode_space(entry.addr));
    // Checked before the name is recorded, so an entry with an invalid address cannot displace an
    // earlier valid one.
    if (!is_ip_literal(addr)) continue;
    // The map holds each name's index in out, which stays valid because out only grows.
    if (const auto [it, added] = at.try_emplace(domain, out.size()); !added) {
      out[it->second].second = std::move(addr);
      continue;
    }
    out.emplace_back(std::move(domain), std::move(addr));
  }
  return out;
}

// User entries come first and win over system ones. Among system lines with the same name,
// compared without case, the first wins.
std::vector<HostsPair> build_hosts_predefined(const HostsConfig& hosts, const std::filesystem::path& hosts_file) {
  auto out = user_hosts_pairs(hosts);
  if (hosts.include_system) {
    std::unordered_set<std::string> lowered;
    for (const auto& [d, a] : out) lowered.insert(ascii_lower(d));
    for (auto& [domain, addr] : read_hosts_file(hosts_file)) {
      if (!lowered.insert(ascii_lower(domain)).second) continue;
      out.emplace_back(std::move(domain), std::move(addr));
    }
  }
  return out;
}

namespace {

// The hosts rule's domain list, the rule inserted first when missing.
Json* locate_hosts_rule(Json& dns) {
  // A null result means that nothing in the section was changed. Otherwise the pointer leads into
  // the rules array and holds only while that array is not modified.
  auto rules = dns.find("rules");
  if (rules == dns.end() || !rules->is_array()) return nullptr;
  auto it = std::find_if(rules->begin(), rules->end(), [](const Json& r) {
    const auto s = r.find("server");
    return s != r.end() && s->is_string() && *s == "dns-hosts";
  });
  if (it == rules->end()) {
    // First place lets hosts names win over every later rule.
    rules->insert(rules->begin(), Json{{"domain", Json::array()}, {"server", "dns-hosts"}});
    it = rules->begin();
  }
  auto domain = it->find("domain");
  if (domain == it->end() || !domain->is_array()) return nullptr;
  return &*domain;
}

}  // namespace

// Adds pairs to a finished section, creating the hosts rule and server if they are missing.
void merge_hosts_into_dns(Json& dns, const std::vector<HostsPair>& pairs) {
  if (pairs.empty()) return;
  Json* domains = locate_hosts_rule(dns);
  if (!domains) return;
  auto& servers = dns["servers"];
  auto it = std::find_if(servers.begin(), servers.end(), [](const Json& s) {
    const auto t = s.find("type");
    return t != s.end() && t->is_string() && *t == "hosts";
  });
  if (it == servers.end()) {
    servers.push_back(Json{{"type", "hosts"}, {"tag", "dns-hosts"}, {"predefined", Json::object()}});
    // push_back may have moved the elements, so the iterator is taken again.
    it = servers.end() - 1;
  }
  auto& predefined = (*it)["predefined"];
  if (!predefined.is_object()) predefined = Json::object();
  for (const auto& [domain, addr] : pairs) {
    // A name already in the table keeps its address. The table and the rule's domain list grow
    // together, so each name added here is both answered and routed to the hosts server.
    if (predefined.contains(domain)) continue;
    predefined[domain] = Json::array({addr});
    domains->push_back(domain);
  }
}

SingboxDnsBuild build_singbox_dns(const DnsSettings& settings, bool tun_enabled,
                                  const std::filesystem::path& hosts_file) {
  const auto rules = effective_dns_rules(settings);
  const auto hosts = effective_hosts_config(settings, hosts_file);
  const auto role = dns_final_role(settings);
  // Any role other than "domestic" or "local" falls back to the remote server.
  const std::string final_tag = role == "domestic" ? "dns-cn" : role == "local" ? "dns-local" : "dns-remote";

  Json servers = Json::array();
  Json dns_rules = Json::array();
  // These three servers are present in every build, since user rules, "final" and resolver_tag may
  // refer to any of them.
  servers.push_back(remote_server(settings));
  servers.push_back(Json{{"tag", "dns-local"}, {"type", "local"}});
  servers.push_back(Json{{"tag", "dns-cn"}, {"type", "udp"}, {"server", "223.5.5.5"}});
  const auto& fake_ip = settings.fake_ip;
  if (fake_ip.enabled) {
    Json f{{"tag", "dns-fakeip"}, {"type", "fakeip"}, {"inet4_range", fake_ip.inet4_range}};
    if (fake_ip.inet6_enabled) f["inet6_range"] = fake_ip.inet6_range;
    servers.push_back(std::move(f));
  }
  if (hosts.enabled) {
    const auto pairs = build_hosts_predefined(hosts, hosts_file);
    // With no pairs, both the server and its rule are left out.
    if (!pairs.empty()) {
      Json predefined = Json::object();
      Json domains = Json::array();
      for (const auto& [domain, addr] : pairs) {
        predefined[domain] = addr;
        domains.push_back(domain);
      }
      servers.push_back(Json{{"tag", "dns-hosts"}, {"type", "hosts"}, {"predefined", std::move(predefined)}});
      dns_rules.push_back(Json{{"domain", std::move(domains)}, {"server", "dns-hosts"}});
    }
  }
  // User rules come after hosts and before fake-IP, so they override fake answers but not hosts
  // entries.
  for (const auto& rule : rules)
    if (auto r = user_dns_rule(rule)) dns_rules.push_back(std::move(*r));
  if (fake_ip.enabled) {
    // Must precede the fake-IP rule, which catches every remaining address query; placed after it,
    // bypassed names would still get fake addresses.
    auto bypass = strip_wildcard_prefixes(fake_ip.bypass);
    if (!bypass.empty()) dns_rules.push_back(Json{{"domain_suffix", std::move(bypass)}, {"server", "dns-local"}});
    // Limited to A and AAAA because a fake-IP server can only invent addresses. Other query types
    // go on to "final".
    dns_rules.push_back(Json{{"query_type", Json::array({"A", "AAAA"})}, {"server", "dns-fakeip"}});
  }
  SingboxDnsBuild out;
  // TUN switches the resolver from dns-local to dns-cn and turns hijacking on even when the
  // setting is off.
  out.resolver_tag = tun_enabled ? "dns-cn" : "dns-local";
  out.hijack_dns = settings.hijack || tun_enabled;
  out.dns_section = Json{{"final", final_tag}, {"rules", std::move(dns_rules)}, {"servers", std::move(servers)},
                         {"strategy", "prefer_ipv4"}};
  return out;
}

// Looks a name up in the table the build uses, ignoring case and trailing dots, so "Router.lan."
// finds "router.lan". The result is empty when hosts are disabled or nothing matches.
std::vector<std::string> hosts_addresses_for_domain(const HostsConfig& hosts, std::string_view name,
                                                    const std::filesystem::path& hosts_file) {
  if (!hosts.enabled) return {};
  std::string wanted(trim_unicode_space(name));
  while (!wanted.empty() && wanted.back() == '.') wanted.pop_back();
  std::vector<std::string> out;
  for (auto& [domain, addr] : build_hosts_predefined(hosts, hosts_file))
    if (equals_ignore_ascii_case(domain, wanted)) out.push_back(std::move(addr));
  return out;
}

}  // namespace brevanto::config
