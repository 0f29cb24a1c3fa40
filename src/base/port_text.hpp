// Whole numbers written as decimal text: ports in configuration files and
// addresses, versions and counts in links; and a host joined with its port.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevanto {

// An optional "+", then decimal digits, at most `max` (0 included).
inline std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// A port: parse_decimal up to 65535.
inline std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  const auto value = parse_decimal(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// A host as it stands before ":port": an IPv6 literal in brackets (added once;
// a host given with them keeps them), any other host as it is.
inline std::string bracketed_host(std::string_view host) {
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') return std::string(host);
  if (host.find(':') == std::string_view::npos) return std::string(host);
  std::string out = "[";
  out += host;
  out += ']';
  return out;
}

// "host:port", with an IPv6 host bracketed so the port stays apart from it.
inline std::string join_host_port(std::string_view host, std::uint16_t port) {
  return bracketed_host(host) + ":" + std::to_string(port);
}

}  // namespace brevanto
