/*
 * Picks the outbound for a connection by walking the configured route rules in order.
 * route_by_rules turns the host into a Destination, either an address or a lowercased name, and
 * tests rules against it through matches. Resolve and route-options rules do not end the walk when
 * they succeed: they can change the Destination's addresses, so later rules may see a different
 * connection than earlier ones did. A route or reject rule ends it, as does a failed resolve;
 * otherwise the default route applies.
 */
#include "route.hpp"

#include <boost/asio/ip/address.hpp>
#include <algorithm>
#include <cctype>

namespace stand_in {
namespace {

namespace ip = boost::asio::ip;

// tolower is undefined for most negative values, so bytes above 127 must pass through unsigned
// char first.
std::string lower(std::string text) {
  for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

std::optional<ip::address> address_of(const std::string& text) {
  boost::system::error_code ec;
  auto address = ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

// `address` within "prefix/length".
bool in_cidr(const ip::address& address, const std::string& cidr) {
  const auto slash = cidr.find('/');
  const auto base = address_of(cidr.substr(0, slash));
  if (!base || base->is_v4() != address.is_v4()) return false;
  const auto bytes = [](const ip::address& a) {
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      return std::vector<unsigned char>(b.begin(), b.end());
    }
    const auto b = a.to_v6().to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  };
  const auto have = bytes(address), want = bytes(*base);
  std::size_t length = have.size() * 8;
  if (slash != std::string::npos) {
    try {
      // Capping at the address width (32 or 128 bits) keeps the bit loop inside the byte vectors.
      length = std::min<std::size_t>(std::stoul(cidr.substr(slash + 1)), length);
    } catch (...) {
      return false;
    }
  }
  for (std::size_t bit = 0; bit < length; ++bit) {
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
    if ((have[bit / 8] & mask) != (want[bit / 8] & mask)) return false;
  }
  return true;
}

// sing-box's ip_is_private: anything not routable on the Internet.
bool is_private(const ip::address& a) {
  if (a.is_loopback() || a.is_unspecified() || a.is_multicast()) return true;
  for (const auto* cidr : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "169.254.0.0/16",
                           "fc00::/7", "fe80::/10"})
    if (in_cidr(a, cidr)) return true;
  return false;
}

struct Destination {
  std::string name;                    // empty for a connection by address
  std::vector<ip::address> addresses;  // none for a name that was not resolved
};

// Expects `name` in lower case, since only the rule's side is lowered here. The suffix "b.c" takes
// "b.c" and "a.b.c" but not "xb.c".
bool name_matches(const Match& m, const std::string& name) {
  if (name.empty()) return false;
  for (const auto& d : m.domain)
    if (lower(d) == name) return true;
  for (const auto& s : m.domain_suffix) {
    const auto suffix = lower(s);
    if (name == suffix || (name.size() > suffix.size() && name.ends_with("." + suffix))) return true;
  }
  for (const auto& k : m.domain_keyword)
    if (name.find(lower(k)) != std::string::npos) return true;
  return false;
}

bool address_matches(const Match& m, const Destination& d) {
  for (const auto& a : d.addresses) {
    if (m.ip_is_private && is_private(a)) return true;
    for (const auto& cidr : m.ip_cidr)
      if (in_cidr(a, cidr)) return true;
  }
  return false;
}

bool has_condition(const Match& m) {
  return !m.domain.empty() || !m.domain_suffix.empty() || !m.domain_keyword.empty() || !m.ip_cidr.empty() ||
         m.ip_is_private || !m.rule_set.empty();
}

// The inbound list must hold as well as the rest, but names, addresses and rule sets are
// alternatives: one is enough. A rule with none of them takes every connection of its inbounds.
bool matches(const Config& c, const Match& m, const std::string& inbound, const Destination& d) {
  if (m.unseen) return false;
  if (!m.inbound.empty() && std::find(m.inbound.begin(), m.inbound.end(), inbound) == m.inbound.end()) return false;
  if (!has_condition(m)) return true;
  if (name_matches(m, d.name) || address_matches(m, d)) return true;
  for (const auto& tag : m.rule_set) {
    const auto set = c.inline_rule_sets.find(tag);
    if (set == c.inline_rule_sets.end()) continue;
    for (const auto& rule : set->second)
      if (!rule.unseen && (name_matches(rule, d.name) || address_matches(rule, d))) return true;
  }
  return false;
}

std::vector<ip::address> resolve(const Config& c, const std::string& name) {
  std::vector<ip::address> out;
  if (const auto pinned = c.dns_hosts.find(name); pinned != c.dns_hosts.end())
    for (const auto& text : pinned->second)
      if (auto a = address_of(text)) out.push_back(*a);
  if (out.empty() && (name == "localhost" || name.ends_with(".localhost"))) out.push_back(ip::make_address("127.0.0.1"));
  return out;
}

}  // namespace

Routed route_by_rules(const Config& c, const std::string& inbound, const std::string& host) {
  Destination d;
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (auto a = address_of(bare))
    d.addresses.push_back(*a);
  else
    d.name = lower(bare);
  Routed out;
  for (const auto& rule : c.route_rules) {
    if (rule.action == "sniff" || !matches(c, rule.match, inbound, d)) continue;
    if (rule.action == "resolve") {
      // Only a name without addresses is resolved; the result of an earlier override or resolve
      // stands.
      if (d.name.empty() || !d.addresses.empty()) continue;
      d.addresses = resolve(c, d.name);
      if (d.addresses.empty()) return {.refusal = "resolve " + d.name + ": no such host"};
      // Later rules match against all the addresses found, but the connection goes to the first.
      out.address = d.addresses.front().to_string();
      continue;
    }
    if (rule.action == "route-options") {
      if (auto a = address_of(rule.override_address)) {
        // The name is kept, so later domain rules can still match it after the override.
        d.addresses = {*a};
        out.address = a->to_string();
      }
      continue;
    }
    if (rule.action == "reject") return {.refusal = "rejected by rule"};
    if (rule.action == "route") {
      out.outbound = rule.outbound;
      return out;
    }
  }
  out.outbound = c.default_route;
  return out;
}

}  // namespace stand_in
