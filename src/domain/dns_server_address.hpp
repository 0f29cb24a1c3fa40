// Resolver addresses as users and subscriptions write them ("1.1.1.1",
// "tls://dns.example:853", "https://dns.example/dns-query#remark"), and the
// IP-literal tests that go with them. Pure functions.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto {

// How a resolver is reached; written back as "udp", "tcp", "tls", "quic", "https".
enum class DnsServerKind : std::uint8_t { Udp, Tcp, Tls, Quic, Https };

std::string_view dns_server_kind_scheme(DnsServerKind kind);

struct DnsServerAddress {
  std::string host;                   // an IP address (IPv6 without brackets) or an ASCII host name
  std::optional<std::string> path;    // https only; starts with "/"
  std::optional<std::uint16_t> port;  // 1..65535; absent when the text has none
  DnsServerKind kind = DnsServerKind::Udp;

  bool operator==(const DnsServerAddress&) const = default;
};

// One address text: a "#" remark is dropped, "system" and blank text give
// nothing, as does any text that is not a usable resolver address. Schemes:
// none or "udp", "tcp", "tls" or "tcp+tls", "quic", "https" or "h3".
std::optional<DnsServerAddress> parse_dns_server_address(std::string_view text);

// The addresses of the texts that parse, in order.
std::vector<DnsServerAddress> parse_dns_server_list(std::span<const std::string> texts);

// Whole-text tests for IP literals (no brackets, no zone, no surrounding space).
bool is_ipv4_literal(std::string_view text);
bool is_ipv6_literal(std::string_view text);
bool is_ip_literal(std::string_view text);

}  // namespace brevanto
