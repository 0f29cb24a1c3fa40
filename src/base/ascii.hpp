// ASCII case for names that protocols and formats compare without regard to
// case (schemes, types, keywords): only A to Z change; every other byte,
// UTF-8 sequences included, stays as it is.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);

// Without the spaces, tabs, carriage returns and line feeds at either end.
std::string_view trim_ascii(std::string_view text);

// The pieces of `text` between any of `separators`, each passed through
// `trim`; the empty ones left out.
std::vector<std::string> split_trimmed(std::string_view text, std::string_view separators,
                                       std::string_view (*trim)(std::string_view) = trim_ascii);

// `text` without the blanks at either end (Unicode's too) and in lower case,
// when that is one of `names` (each written in lower case); nothing for any
// other text. For the fixed lists of names a core takes, where one it does
// not know stops the whole document.
std::optional<std::string> known_lower_name(std::string_view text, std::span<const std::string_view> names);

}  // namespace brevanto
