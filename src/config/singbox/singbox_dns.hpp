// The DNS section of the sing-box document: servers, rules, final server and
// address strategy from the DNS settings, and the static host pairs merged
// into it. Nothing here fails or logs; the hosts file is the only outside input.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/singbox/singbox_parts.hpp"
#include "domain/dns.hpp"
#include "domain/dns_builtin.hpp"

namespace brevanto::config {

struct SingboxDnsBuild {
  std::string resolver_tag;  // resolves proxy server names: "dns-cn" with TUN, else "dns-local"
  Json dns_section;          // always holds "servers" and "rules" arrays
  bool hijack_dns = false;   // DNS queries are answered by the core
};

SingboxDnsBuild build_singbox_dns(const DnsSettings& settings, bool tun_enabled,
                                  const std::filesystem::path& hosts_file);

// The static hosts every core's document carries: the enabled entries with a
// usable name (trimmed, trailing dots dropped, lower case, IDNA ASCII form)
// and an IP literal address, one pair per name at its first place with the
// address of its last entry (a later entry wins). The Xray, mihomo and
// sing-box builders all take their user hosts from here.
std::vector<HostsPair> user_hosts_pairs(const HostsConfig& hosts);
// user_hosts_pairs, then the pairs of the hosts file when `include_system` is
// set, each only when its name is not yet present.
std::vector<HostsPair> build_hosts_predefined(const HostsConfig& hosts, const std::filesystem::path& hosts_file);

// Adds pairs to the hosts server and the hosts rule, creating either when
// missing; a domain already present keeps its first address.
void merge_hosts_into_dns(Json& dns, const std::vector<HostsPair>& pairs);

std::vector<std::string> strip_wildcard_prefixes(const std::vector<std::string>& patterns);

// The static addresses of `name` when the hosts are enabled.
std::vector<std::string> hosts_addresses_for_domain(const HostsConfig& hosts, std::string_view name,
                                                    const std::filesystem::path& hosts_file);

}  // namespace brevanto::config
