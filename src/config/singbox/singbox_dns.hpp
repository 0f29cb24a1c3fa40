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

// The enabled entries with usable names and literal addresses (first per
// domain wins), then those of the hosts file when `include_system` is set.
std::vector<HostsPair> build_hosts_predefined(const HostsConfig& hosts, const std::filesystem::path& hosts_file);

// Adds pairs to the hosts server and the hosts rule, creating either when
// missing; a domain already present keeps its first address.
void merge_hosts_into_dns(Json& dns, const std::vector<HostsPair>& pairs);

std::vector<std::string> strip_wildcard_prefixes(const std::vector<std::string>& patterns);

// The static addresses of `name` when the hosts are enabled.
std::vector<std::string> hosts_addresses_for_domain(const HostsConfig& hosts, std::string_view name,
                                                    const std::filesystem::path& hosts_file);

}  // namespace brevanto::config
