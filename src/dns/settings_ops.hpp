// What the DNS commands do to settings before they are stored: the repair and
// check of settings the page sends, the reset of one section, and the system
// hosts as the page lists them. Values in, values out; the commands hold the
// store locks.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_error.hpp"
#include "domain/dns.hpp"
#include "domain/dns_builtin.hpp"

namespace brevanto::dns {

// Repairs the built-in rule sets, cleans `remote_dns` (trimmed, no blanks or
// repeats, at most eight) and refuses the first entry that is not a DoH URL:
// "invalid remote DNS entry '…': only https:// (DoH) URLs are supported".
std::expected<void, std::string> prepare_dns_settings(DnsSettings& settings,
                                                      const BuiltinDnsRulesSource& builtin_rules);

// The section text trimmed and with ASCII letters made small.
std::string normalize_reset_section(std::string_view section);

// Resets the `section` (already normalised); only "rules" exists: it refills
// the built-in DNS rules set and keeps its switch. Anything else fails with
// Config "unknown DNS reset section: … (use rules)" and changes nothing.
std::expected<void, AppError> reset_dns_section(DnsSettings& settings, std::string_view section,
                                                const BuiltinDnsRulesSource& builtin_rules);

// The entries of the hosts file at `hosts_file`, as the page lists them:
// ids "sys-0", "sys-1", … in file order, all enabled. Empty when unreadable.
std::vector<HostsEntry> list_system_hosts(const std::filesystem::path& hosts_file);

}  // namespace brevanto::dns
