/*
 * Repairs and checks DNS settings in place, refills their built-in rules on request and turns the
 * pairs of a hosts file into list entries, keeping no state between calls.
 */
#include "dns/settings_ops.hpp"

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"

namespace brevanto::dns {

std::expected<void, std::string> prepare_dns_settings(DnsSettings& settings,
                                                      const BuiltinDnsRulesSource& builtin_rules) {
  ensure_builtin_dns_rule_sets(settings, builtin_rules);
  // Cleaning comes before the check so that padding around a valid URL does not get it refused. A
  // refusal does not undo these repairs.
  dedupe_remote_dns(settings);
  for (const auto& entry : settings.remote_dns) {
    if (!entry.starts_with("https://"))
      return std::unexpected("invalid remote DNS entry '" + entry + "': only https:// (DoH) URLs are supported");
  }
  return {};
}

std::string normalize_reset_section(std::string_view section) { return ascii_lower(trim_unicode_space(section)); }

std::expected<void, AppError> reset_dns_section(DnsSettings& settings, std::string_view section,
                                                const BuiltinDnsRulesSource& builtin_rules) {
  // The comparison is exact, so "Rules" fails unless normalize_reset_section ran first.
  if (section != "rules")
    return std::unexpected(AppError::config("unknown DNS reset section: " + std::string(section) + " (use rules)"));
  reset_builtin_dns_rules(settings, builtin_rules());
  return {};
}

std::vector<HostsEntry> list_system_hosts(const std::filesystem::path& hosts_file) {
  std::vector<HostsEntry> entries;
  const auto pairs = read_hosts_file(hosts_file);
  entries.reserve(pairs.size());
  // The size is read before the push, so the first id is "sys-0".
  for (const auto& [name, addr] : pairs)
    entries.push_back({.id = "sys-" + std::to_string(entries.size()), .enabled = true, .domain = name, .addr = addr});
  return entries;
}

}  // namespace brevanto::dns
