// Port numbers written as text in configuration files and addresses.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace brevanto {

// An optional "+", then decimal digits, at most 65535 (0 included).
inline std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace brevanto
