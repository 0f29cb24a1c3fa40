/*
 * Decides whether a name passes lists of include and exclude keywords, and cleans or compares such
 * lists. Keywords are trimmed and lowercased before they are compared, and blank ones are dropped.
 * Matching looks for a keyword anywhere in the lowercased name, whereas the list functions compare
 * whole keywords.
 */
#include "domain/pool_keywords.hpp"

#include <algorithm>
#include <unordered_set>

#include "domain/unicode_text.hpp"

namespace brevanto {

namespace {

// Dropping blanks matters for matching: an empty string is found in every name, so one blank
// exclude keyword would reject them all.
std::vector<std::string> lowered_non_empty(std::span<const std::string> keywords) {
  std::vector<std::string> out;
  out.reserve(keywords.size());
  for (const auto& k : keywords) {
    auto trimmed = trim_unicode_space(k);
    if (!trimmed.empty()) out.push_back(unicode_lower(trimmed));
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

PreparedKeywords prepare_pool_keywords(std::span<const std::string> include, std::span<const std::string> exclude) {
  return {lowered_non_empty(include), lowered_non_empty(exclude)};
}

bool pool_keyword_matches(std::string_view name, const PreparedKeywords& keywords) {
  const auto lowered = unicode_lower(name);
  // Excludes are tested first and win: with include "hk" and exclude "test", "HK Test" is
  // rejected.
  for (const auto& k : keywords.exclude)
    if (contains(lowered, k)) return false;
  // A list of nothing but blanks also counts as empty here, since preparation removed them.
  if (keywords.include.empty()) return true;
  return std::any_of(keywords.include.begin(), keywords.include.end(),
                     [&](const std::string& k) { return contains(lowered, k); });
}

bool pool_keyword_matches(std::string_view name, std::span<const std::string> include,
                          std::span<const std::string> exclude) {
  // Prepares both lists on each call; to test many names, prepare once and use the other overload.
  return pool_keyword_matches(name, prepare_pool_keywords(include, exclude));
}

std::vector<std::string> conflicting_keywords(std::span<const std::string> include,
                                              std::span<const std::string> exclude) {
  // Hash sets over the folded keys: both lists can hold tens of thousands of
  // keywords, and this runs under the store locks.
  const auto black_list = lowered_non_empty(exclude);
  // The set holds views into black_list, which must outlive it unchanged.
  const std::unordered_set<std::string_view> black(black_list.begin(), black_list.end());
  std::vector<std::string> out;
  std::unordered_set<std::string> reported;
  for (const auto& k : include) {
    const auto trimmed = trim_unicode_space(k);
    if (trimmed.empty()) continue;
    auto lowered = unicode_lower(trimmed);
    if (!black.contains(lowered)) continue;
    // Include " HK " and "hk" against exclude "Hk" yields a single "HK", the first spelling,
    // trimmed.
    if (!reported.insert(std::move(lowered)).second) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

// The result views the caller's strings, so they must outlive it. Duplicates stay.
std::vector<std::string_view> trimmed_non_empty(std::span<const std::string> keywords) {
  std::vector<std::string_view> out;
  out.reserve(keywords.size());
  for (const auto& k : keywords) {
    auto trimmed = trim_unicode_space(k);
    if (!trimmed.empty()) out.push_back(trimmed);
  }
  return out;
}

std::vector<std::string> normalize_keyword_list(std::span<const std::string> keywords) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& k : keywords) {
    const auto trimmed = trim_unicode_space(k);
    if (trimmed.empty()) continue;
    // Only the comparison ignores case: " US", "us", "JP" becomes "US", "JP".
    if (!seen.insert(unicode_lower(trimmed)).second) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

}  // namespace brevanto
