// The compact domain trie of SRS rule sets: names stored back to front in a
// succinct (LOUDS) tree, read, checked, counted and expanded back into the
// "domain", "domain_suffix" and "ad_guard_domain" lists of the source form.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "rules/srs_cursor.hpp"

namespace brevanto::rules {

struct SrsDomainMatcher {
  std::vector<std::uint64_t> leaves;        // bit n: node n ends a stored name
  std::vector<std::uint64_t> label_bitmap;  // per node: a 0 per child edge, then a 1
  std::string labels;                       // one byte per edge, in bitmap order
  std::uint64_t node_count = 0;             // the 1 bits of label_bitmap
};

// Reads and checks the matcher's shape; fails with the reader's texts,
// "不支持的域名匹配器版本: N" or "SRS 域名匹配器数据损坏".
std::expected<SrsDomainMatcher, std::string> read_srs_domain_matcher(SrsCursor& cursor);

// Nodes below node_count whose leaves bit is set: the names the matcher holds.
std::uint64_t srs_matcher_name_count(const SrsDomainMatcher& matcher);

// Bytes of expanded names one matcher may produce. A trie shares the ends of
// its names, so a small forged file could otherwise expand to names whose
// total length grows with the square of the trie's depth.
inline constexpr std::uint64_t k_max_expanded_name_bytes = 512ull * 1024 * 1024;

// The stored (reversed) names in depth-first order. Never fails: on indexes
// out of range, or once the names reach `budget` bytes, it stops and keeps
// what it found.
std::vector<std::string> expand_srs_domain_set(const SrsDomainMatcher& matcher,
                                               std::uint64_t budget = k_max_expanded_name_bytes);

struct SrsDomainLists {
  std::vector<std::string> domain;         // exact names
  std::vector<std::string> domain_suffix;  // names with their subdomains
};
SrsDomainLists srs_domain_matcher_lists(const SrsDomainMatcher& matcher);

// AdGuard rule lines: "||name^" for a name and its subdomains, "|name^" for
// an exact name, unanchored names bare; a trailing 0x08 drops the "^".
std::vector<std::string> srs_ad_guard_lines(const SrsDomainMatcher& matcher);

}  // namespace brevanto::rules
