/*
 * Tests URLs and schemes against fixed lists, ignoring ASCII case.
 */
#include "app_context.hpp"

#include <string>

namespace brevanto {
namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Changes only A to Z, so 'M' matches 'm', while other bytes, such as those of accented UTF-8
    // letters, must be equal.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// Unlike opener_allows, which tests a prefix, this needs the whole string to equal an entry.
bool is_registered_scheme(std::string_view scheme) {
  for (auto s : k_url_schemes) {
    if (iequals_ascii(s, scheme)) return true;
  }
  return false;
}

bool opener_allows(std::string_view url) {
  // Scheme comparison ignores case, as URL schemes do.
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (starts_with_ci(url, prefix)) return true;
  }
  return false;
}

}  // namespace brevanto
