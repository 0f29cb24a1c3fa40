// Whole numbers written as decimal text: ports in configuration files and
// addresses, versions and counts in links.
#pragma once
#include <cstdint>
#include <optional>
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

}  // namespace brevanto
