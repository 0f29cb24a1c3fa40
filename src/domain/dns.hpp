// The DNS settings records: the resolver switches, the user's DNS rules, the
// fake-IP pool, static hosts and the DNS rule sets. Plain values; their JSON
// forms live in dns_json.hpp.
#pragma once
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto {

// How a rule's payload is compared with a queried name.
enum class DomainMatcher {
  Domain,         // the whole name
  DomainSuffix,   // the name or a name below it
  DomainKeyword,  // any name containing the payload
};

// What a matched query is answered with: one of the three resolver groups, or
// a refusal.
enum class DnsAction { Local, Domestic, Remote, Block };

enum class DnsRuleSetKind { Dns, Hosts };

// The mode of earlier settings: still read, never written, and without effect
// on generated configurations.
enum class DnsMode { Local, Smart, SmartCn, Custom };

struct DnsRule {
  std::string id;
  bool enabled = true;
  DomainMatcher matcher = DomainMatcher::DomainSuffix;
  std::string payload;  // the domain, suffix or keyword
  DnsAction action = DnsAction::Local;

  bool operator==(const DnsRule&) const = default;
};

// Member initialisers are the values of keys missing from a stored `fake_ip`
// object; settings without `fake_ip` at all get default_fake_ip_config().
struct FakeIpConfig {
  bool enabled = false;
  std::string inet4_range = "198.18.0.0/15";
  bool inet6_enabled = false;
  std::string inet6_range = "fc00::/18";
  std::vector<std::string> bypass;  // domain suffixes that always get real answers

  bool operator==(const FakeIpConfig&) const = default;
};

// Enabled, the two ranges, IPv6 off, and the bypass suffixes "local", "lan",
// "internal", "corp", "localhost".
FakeIpConfig default_fake_ip_config();

struct HostsEntry {
  std::string id;
  bool enabled = true;
  std::string domain;
  std::string addr;  // an IPv4 or IPv6 address as written

  bool operator==(const HostsEntry&) const = default;
};

struct HostsConfig {
  bool enabled = false;
  bool include_system = false;  // add the entries of the system hosts file
  std::vector<HostsEntry> entries;

  bool operator==(const HostsConfig&) const = default;
};

// A named group of DNS rules (kind Dns) or of hosts entries (kind Hosts). Both
// lists are kept whatever the kind.
struct DnsRuleSet {
  std::string id;
  std::string name;
  DnsRuleSetKind kind = DnsRuleSetKind::Dns;
  bool builtin = false;    // one of the program's own sets
  bool read_only = false;  // content not for the user to edit
  bool enabled = true;
  std::vector<DnsRule> dns_rules;
  std::vector<HostsEntry> hosts;

  bool operator==(const DnsRuleSet&) const = default;
};

// A value-initialised DnsSettings is what an empty stored object reads as.
struct DnsSettings {
  bool enabled = true;
  DnsMode mode = DnsMode::Local;  // read only: never written
  bool rules_enabled = false;     // `rules` are in force (settings without rule sets)
  std::vector<DnsRule> rules;
  FakeIpConfig fake_ip = default_fake_ip_config();
  HostsConfig hosts;
  std::vector<DnsRuleSet> rule_sets;
  bool unified_rules = false;
  bool hijack = true;
  bool cache = true;
  std::string dns_final = "remote";     // resolver group for queries no rule matches
  std::vector<std::string> remote_dns;  // DoH resolver URLs, in the user's order

  bool operator==(const DnsSettings&) const = default;
};

// The domestic resolver pair (plain DNS, reached directly), in the order
// every configuration builder and the DNS diagnosis use them.
inline constexpr std::array<std::string_view, 2> k_domestic_dns_servers{"223.5.5.5", "119.29.29.29"};
// The DoH resolvers that stand in for an empty `remote_dns`, in order.
inline constexpr std::array<std::string_view, 2> k_fallback_doh_servers{"https://1.1.1.1/dns-query",
                                                                        "https://8.8.8.8/dns-query"};

// The names the JSON forms use ("domain_suffix", "remote", "hosts").
std::string_view domain_matcher_name(DomainMatcher matcher);
std::string_view dns_action_name(DnsAction action);
std::string_view dns_rule_set_kind_name(DnsRuleSetKind kind);

}  // namespace brevanto
