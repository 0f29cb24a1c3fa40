// The built-in content of the DNS settings and what every configuration
// builder derives from them: the shipped DNS rule list with its fallback, the
// two built-in rule sets and their repair, the default settings, the system
// hosts file, and the effective hosts, rules and final resolver role. Nothing
// here fails or logs: unreadable files give the fallback or nothing.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/dns.hpp"

namespace brevanto {

// A name from the hosts file and the address text it maps to.
using HostsPair = std::pair<std::string, std::string>;

// `dns/builtin-dns-rules.list` in the running program's resources folder
// (beside it, or `../share/brevanto/resources`); none without that folder.
std::optional<std::filesystem::path> builtin_dns_rules_path();

// The rules of a list text: "MATCHER,payload[,ACTION]" lines and bare
// domains (suffix rules), "#" comment lines; ids "bundled-builtin-<n>" count
// accepted lines only. May be empty.
std::vector<DnsRule> parse_builtin_dns_rules(std::string_view text);
// The rules of the list file at `path`, or the fallback rules when it cannot
// be read or yields none. Never empty.
std::vector<DnsRule> load_builtin_dns_rules_from(const std::filesystem::path& path);
std::vector<DnsRule> load_builtin_dns_rules();
// The list in `resource_dir`/dns first; then the running program's own
// resources folder; then the fallback rules.
std::vector<DnsRule> load_builtin_dns_rules_in(const std::optional<std::filesystem::path>& resource_dir);
// Where the repair and the reset take the built-in rules from when they need them.
using BuiltinDnsRulesSource = std::function<std::vector<DnsRule>()>;
// Suffix rules for "local", "lan", "internal", "corp" with ids "bypass-<payload>".
std::vector<DnsRule> fallback_dns_rules();

// "builtin-dns" ("内置 DNS 规则", kind dns) holding `rules`.
DnsRuleSet builtin_dns_rule_set(std::vector<DnsRule> rules, bool enabled);
// "system-hosts" ("系统 Hosts", kind hosts, read only), always without entries
// of its own: the system hosts file stands in for them.
DnsRuleSet builtin_system_hosts_rule_set(bool enabled);

// Built-in rules, default fake-IP pool, no rule sets, final role remote.
DnsSettings default_dns_settings();

// Keeps the built-in sets present and their fixed fields as shipped; turns the
// legacy mode custom into local with rules enabled. With unified rules only
// hosts sets stay and the system hosts set is ensured.
void ensure_builtin_dns_rule_sets(DnsSettings& settings);
void ensure_builtin_dns_rule_sets(DnsSettings& settings, const BuiltinDnsRulesSource& builtin_rules);
// Refills the built-in DNS rules set from the list, keeping its enabled flag
// (inserting an enabled one first when missing).
void reset_builtin_dns_rules(DnsSettings& settings);
void reset_builtin_dns_rules(DnsSettings& settings, std::vector<DnsRule> builtin_rules);

// /etc/hosts on this system.
std::filesystem::path system_hosts_path();
// The pairs of a hosts text: per line, comments from "#" dropped, the first
// word an IP address, each further word a name in ASCII lower case.
std::vector<HostsPair> parse_hosts_text(std::string_view text);
// The pairs of the hosts file at `path`; empty when it cannot be read.
std::vector<HostsPair> read_hosts_file(const std::filesystem::path& path);
std::vector<HostsPair> read_system_hosts_file();
// Enabled entries "system-<n>", n counting from `first`.
std::vector<HostsEntry> system_hosts_to_entries(const std::vector<HostsPair>& pairs, std::size_t first);

// The hosts in force: the stored `hosts` while there are no rule sets;
// otherwise the entries of the enabled hosts sets in order, the system hosts
// set standing for the file at `hosts_file`.
HostsConfig effective_hosts_config(const DnsSettings& settings,
                                   const std::filesystem::path& hosts_file = system_hosts_path());
// Every rule of the enabled DNS sets, disabled rules included.
std::vector<DnsRule> collect_rule_set_dns_rules(const std::vector<DnsRuleSet>& sets);
// The rules of the rule sets when there are any; else the top-level rules when
// they are enabled; else none.
std::vector<DnsRule> effective_dns_rules(const DnsSettings& settings);
// "domestic" for cn/domestic, "local" for local, "remote" for anything else.
std::string_view dns_final_role(const DnsSettings& settings);
// Trims the remote resolvers, drops empty and repeated ones, keeps eight.
void dedupe_remote_dns(DnsSettings& settings);

}  // namespace brevanto
