/*
 * Compares, trims and splits text byte by byte, with no locale involved. The comparisons lower
 * both sides one character at a time and so allocate nothing. Trimming returns a view into the
 * caller's text, while lowering and splitting return strings of their own.
 */
#include "base/ascii.hpp"

#include <algorithm>

#include "base/unicode_space.hpp"

namespace brevanto {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::string_view trim_ascii(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string> known_lower_name(std::string_view text, std::span<const std::string_view> names) {
  auto lowered = ascii_lower(trim_unicode_space(text));
  // An exact match on bytes: a name listed with a capital letter would never be found.
  if (std::ranges::find(names, std::string_view(lowered)) == names.end()) return std::nullopt;
  return lowered;
}

std::vector<std::string> split_trimmed(std::string_view text, std::string_view separators,
                                       std::string_view (*trim)(std::string_view)) {
  std::vector<std::string> pieces;
  while (true) {
    const auto cut = text.find_first_of(separators);
    const auto piece = trim(text.substr(0, cut));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    // Drops the piece and its separator. After a trailing separator the text is empty, so the next
    // search finds no cut and ends the loop: "a,,b," gives a and b.
    text.remove_prefix(cut + 1);
  }
  return pieces;
}

}  // namespace brevanto
