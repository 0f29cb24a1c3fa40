/*
 * Splits resolver address text into kind, host, port and path, and tests texts for IP literals.
 * The parser narrows one view step by step: remark off, scheme off, https path off, then host from
 * port, with the host check last. The kind must be settled before the path step, since only https
 * addresses have a path cut away. Any step that fails ends the parse with nothing, and the list
 * form leaves that text out.
 */
#include "domain/dns_server_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "base/port_text.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"

namespace brevanto {
namespace {

// inet_pton needs a terminated string and a view has no terminator, so the text is copied into a
// zeroed buffer. The 63-byte limit keeps the last of the 64 bytes zero.
bool literal(int family, std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  std::array<char, 64> buffer{};
  text.copy(buffer.data(), text.size());
  std::array<unsigned char, 16> out{};
  return inet_pton(family, buffer.data(), out.data()) == 1;
}

std::optional<DnsServerKind> kind_of_scheme(std::string_view scheme) {
  struct Entry {
    std::string_view scheme;
    DnsServerKind kind;
  };
  // Several spellings share a kind, so the spelling is not kept: "h3" becomes Https and is written
  // back as "https".
  static constexpr Entry k_schemes[] = {{"udp", DnsServerKind::Udp},   {"tcp", DnsServerKind::Tcp},
                                        {"tls", DnsServerKind::Tls},   {"tcp+tls", DnsServerKind::Tls},
                                        {"quic", DnsServerKind::Quic}, {"https", DnsServerKind::Https},
                                        {"h3", DnsServerKind::Https}};
  for (const auto& entry : k_schemes)
    if (equals_ignore_ascii_case(entry.scheme, scheme)) return entry.kind;
  return std::nullopt;
}

std::optional<std::uint16_t> read_port(std::string_view text) {
  auto port = parse_port_text(text);
  // An empty optional is not equal to 0, so a failed parse passes through to the return below as
  // empty.
  if (port == 0) return std::nullopt;
  return port;
}

bool is_host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// IP literals are tried first because the colons of an IPv6 address would fail the character test.
// 253 is the longest DNS name in text form.
bool is_usable_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (is_ip_literal(host)) return true;
  for (char c : host)
    if (!is_host_name_char(c)) return false;
  return true;
}

bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Steps by whole UTF-8 sequences so that multi-byte spaces are seen too; the minimum of 1
    // keeps the loop advancing even on a length of 0.
    const std::size_t len = std::max<std::size_t>(1, utf8_sequence_length(text, i));
    if (trim_unicode_space(text.substr(i, len)).empty()) return true;
    i += len;
  }
  return false;
}

}  // namespace

std::string_view dns_server_kind_scheme(DnsServerKind kind) {
  switch (kind) {
    case DnsServerKind::Udp:
      return "udp";
    case DnsServerKind::Tcp:
      return "tcp";
    case DnsServerKind::Tls:
      return "tls";
    case DnsServerKind::Quic:
      return "quic";
    case DnsServerKind::Https:
      return "https";
  }
  return "udp";
}

bool is_ipv4_literal(std::string_view text) { return literal(AF_INET, text); }
bool is_ipv6_literal(std::string_view text) { return literal(AF_INET6, text); }
bool is_ip_literal(std::string_view text) { return is_ipv4_literal(text) || is_ipv6_literal(text); }

std::optional<DnsServerAddress> parse_dns_server_address(std::string_view text) {
  text = trim_unicode_space(text.substr(0, text.find('#')));
  if (text.empty() || equals_ignore_ascii_case(text, "system")) return std::nullopt;

  DnsServerAddress address;
  std::string_view server = text;
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    if (sep == 0) return std::nullopt;
    const auto kind = kind_of_scheme(text.substr(0, sep));
    if (!kind) return std::nullopt;
    address.kind = *kind;
    server = text.substr(sep + 3);
  }

  std::string_view host_part = server;
  if (address.kind == DnsServerKind::Https) {
    if (const auto cut = server.find_first_of("/?"); cut != std::string_view::npos) {
      host_part = server.substr(0, cut);
      std::string path(server.substr(cut));
      // Keeps the rule that a path starts with "/": "dns.example?x=1" is cut at 11, giving host
      // "dns.example" and path "/?x=1".
      if (path.front() == '?') path.insert(path.begin(), '/');
      if (has_white_space(std::string_view(path).substr(1))) return std::nullopt;
      address.path = std::move(path);
    }
  }

  std::string_view host;
  if (host_part.starts_with('[')) {
    const auto close = host_part.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:853", close is 4, so the host is the 3 characters "::1" and the rest is ":853".
    host = host_part.substr(1, close - 1);
    if (!is_ipv6_literal(host)) return std::nullopt;
    const auto rest = host_part.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      address.port = read_port(rest.substr(1));
      if (!address.port) return std::nullopt;
    }
  } else {
    const auto colon = host_part.rfind(':');
    // Only a single colon with text after it marks a port. "2001:db8::1" has several, so it is
    // taken whole as the host; "dns.example:" is also taken whole, and the host check then refuses
    // its colon.
    if (colon == std::string_view::npos || host_part.substr(0, colon).find(':') != std::string_view::npos ||
        colon + 1 == host_part.size()) {
      host = host_part;
    } else {
      host = host_part.substr(0, colon);
      address.port = read_port(host_part.substr(colon + 1));
      if (!address.port) return std::nullopt;
    }
  }
  if (!is_usable_host(host)) return std::nullopt;
  address.host = std::string(host);
  return address;
}

std::vector<DnsServerAddress> parse_dns_server_list(std::span<const std::string> texts) {
  std::vector<DnsServerAddress> out;
  for (const auto& text : texts)
    if (auto address = parse_dns_server_address(text)) out.push_back(std::move(*address));
  return out;
}

}  // namespace brevanto
