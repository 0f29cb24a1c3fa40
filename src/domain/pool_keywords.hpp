// Keyword rules of keyword pools and smart rules: which node names a white
// list and a black list admit, and which keywords stand in both lists. All
// comparisons are plain substring tests on Unicode lower-cased text, after
// trimming each keyword of Unicode white space; the black list always wins.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto {

// True when no black-list keyword occurs in `name` and either the white list
// has no usable keyword or at least one of them occurs. The name is not
// trimmed; empty keywords are skipped.
bool pool_keyword_matches(std::string_view name, std::span<const std::string> include,
                          std::span<const std::string> exclude);

// The two lists trimmed, lower-cased and freed of empty entries, for testing
// many names against one pool without preparing its keywords each time.
struct PreparedKeywords {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
};
PreparedKeywords prepare_pool_keywords(std::span<const std::string> include, std::span<const std::string> exclude);
bool pool_keyword_matches(std::string_view name, const PreparedKeywords& keywords);

// The white-list keywords that also stand in the black list (equal after
// trimming and lower-casing), each once, in white-list order and as written
// there (trimmed). Empty: no conflict.
std::vector<std::string> conflicting_keywords(std::span<const std::string> include,
                                              std::span<const std::string> exclude);

// The entries trimmed, empty ones left out, order kept; views into `keywords`.
std::vector<std::string_view> trimmed_non_empty(std::span<const std::string> keywords);

// The trimmed, non-empty entries in order of first appearance, dropping
// entries equal to an earlier one after lower-casing (the first form stays).
std::vector<std::string> normalize_keyword_list(std::span<const std::string> keywords);

}  // namespace brevanto
