// Names of plain enumerations kept as a table indexed by the value: the name
// of a value, and the value of a name.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace brevanto {

// The name of `value`; a value past the table (only a cast can make one)
// gets the first name rather than reading outside it.
template <class E, std::size_t N>
constexpr std::string_view name_in(const std::array<std::string_view, N>& names, E value) {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? names[i] : names[0];
}

// The value whose name is exactly `name` (byte for byte), or nothing.
template <class E, std::size_t N>
constexpr std::optional<E> value_named(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace brevanto
