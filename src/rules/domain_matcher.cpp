/*
 * Checks the serialized name trie of an SRS rule set and turns it back into names or AdGuard
 * lines. read_srs_domain_matcher comes first: it accepts only a bitmap whose bit counts fit the
 * labels, and the later walk still tests its own indexes. Both list functions take the reversed
 * names from expand_srs_domain_set, turn them round with reverse_chars and then read the marker
 * bytes at their ends.
 */
#include "rules/domain_matcher.hpp"

#include "base/utf8.hpp"

#include <bit>
#include <cstring>
#include <utility>

namespace brevanto::rules {
namespace {

constexpr std::string_view k_matcher_corrupt = "SRS 域名匹配器数据损坏";
// Markers at the front of a name's forward form: the name with its
// subdomains (0x0A) or any name that ends with the text (0x0D).
constexpr char k_root_marker = '\n';
constexpr char k_prefix_marker = '\r';
constexpr char k_no_anchor_end = '\b';

// A bit past the stored words reads as 0, so with a leaf list shorter than the node count no name
// ends at the remaining nodes.
bool bit_at(const std::vector<std::uint64_t>& words, std::uint64_t i) {
  const std::uint64_t w = i / 64;
  return w < words.size() && ((words[w] >> (i % 64)) & 1) != 0;
}

// Writes the characters of `stored` in reverse order (names are stored back
// to front), each invalid byte as U+FFFD.
std::string reverse_chars(const std::string& stored) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  // The first pass only measures, because an invalid byte grows from one byte to three. The second
  // fills from the back and keeps the byte order inside each character.
  std::size_t size = 0;
  for (std::size_t i = 0; i < stored.size();) {
    const std::size_t len = utf8_sequence_length(stored, i);
    size += len == 0 ? replacement.size() : len;
    i += len == 0 ? 1 : len;
  }
  std::string out(size, '\0');
  std::size_t end = size;
  for (std::size_t i = 0; i < stored.size();) {
    const std::size_t len = utf8_sequence_length(stored, i);
    if (len == 0) {
      end -= replacement.size();
      std::memcpy(out.data() + end, replacement.data(), replacement.size());
      ++i;
    } else {
      end -= len;
      std::memcpy(out.data() + end, stored.data() + i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace

std::expected<SrsDomainMatcher, std::string> read_srs_domain_matcher(SrsCursor& cursor) {
  auto version = cursor.read_byte();
  if (!version) return std::unexpected(version.error());
  // Older cores wrote 1 here for the same layout.
  if (*version > 1) return std::unexpected("不支持的域名匹配器版本: " + std::to_string(*version));
  SrsDomainMatcher m;
  auto leaves = cursor.read_u64_list();
  if (!leaves) return std::unexpected(leaves.error());
  m.leaves = std::move(*leaves);
  auto bitmap = cursor.read_u64_list();
  if (!bitmap) return std::unexpected(bitmap.error());
  m.label_bitmap = std::move(*bitmap);
  auto labels = cursor.read_bytes();
  if (!labels) return std::unexpected(labels.error());
  m.labels = std::string(*labels);

  std::uint64_t ones = 0;
  std::uint64_t highest_plus_one = 0;
  for (std::size_t w = 0; w < m.label_bitmap.size(); ++w) {
    const std::uint64_t word = m.label_bitmap[w];
    // A trailing zero word would otherwise move the end to w * 64, past the last 1 bit.
    if (word == 0) continue;
    ones += static_cast<std::uint64_t>(std::popcount(word));
    highest_plus_one = w * 64 + (64 - static_cast<std::uint64_t>(std::countl_zero(word)));
  }
  // A tree of n nodes has n - 1 edges, so it takes n ones, n - 1 zeros and n - 1 labels. A root
  // with two leaves is 0 0 1 1 1: 3 ones, and the end 5 equals both 2 * 3 - 1 and 3 + 2 labels.
  if (ones == 0 || highest_plus_one != 2 * ones - 1 || highest_plus_one != ones + m.labels.size()) {
    return std::unexpected(std::string(k_matcher_corrupt));
  }
  m.node_count = ones;
  return m;
}

std::uint64_t srs_matcher_name_count(const SrsDomainMatcher& m) {
  std::uint64_t count = 0;
  const std::uint64_t full_words = m.node_count / 64;
  for (std::uint64_t w = 0; w < m.leaves.size() && w <= full_words; ++w) {
    std::uint64_t word = m.leaves[w];
    // With 70 nodes word 1 keeps its low 6 bits; with 64 it keeps none.
    if (w == full_words) word &= (std::uint64_t{1} << (m.node_count % 64)) - 1;
    count += static_cast<std::uint64_t>(std::popcount(word));
  }
  return count;
}

std::vector<std::string> expand_srs_domain_set(const SrsDomainMatcher& m, std::uint64_t budget) {
  std::vector<std::string> names;
  std::uint64_t spent = 0;
  const std::uint64_t bits = m.label_bitmap.size() * 64;
  // rank1 per word and the positions of all 1 bits, for select1.
  std::vector<std::uint64_t> rank_before(m.label_bitmap.size() + 1, 0);
  std::vector<std::uint64_t> ones;
  ones.reserve(m.node_count);
  for (std::size_t w = 0; w < m.label_bitmap.size(); ++w) {
    const std::uint64_t word = m.label_bitmap[w];
    rank_before[w + 1] = rank_before[w] + static_cast<std::uint64_t>(std::popcount(word));
    for (std::uint64_t rest = word; rest != 0; rest &= rest - 1) {
      ones.push_back(w * 64 + static_cast<std::uint64_t>(std::countr_zero(rest)));
    }
  }
  auto rank1 = [&](std::uint64_t x) {  // 1 bits at positions below x
    const std::uint64_t w = x / 64;
    if (w >= m.label_bitmap.size()) return rank_before.back();
    const std::uint64_t r = x % 64;
    const std::uint64_t mask = r == 0 ? 0 : (~std::uint64_t{0} >> (64 - r));
    return rank_before[w] + static_cast<std::uint64_t>(std::popcount(m.label_bitmap[w] & mask));
  };

  if (bit_at(m.leaves, 0)) names.emplace_back();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stack{{0, 0}};  // (node, position)
  std::string current;
  while (!stack.empty()) {
    auto [n, p] = stack.back();
    // Past the end bit_at gives 0, which would pass for a child edge, so the bound is tested
    // first. A 1 ends the node, and its parent moves on to its next edge.
    if (p >= bits || bit_at(m.label_bitmap, p)) {
      stack.pop_back();
      if (stack.empty()) break;
      if (!current.empty()) current.pop_back();
      ++stack.back().second;
      continue;
    }
    if (p < n || p - n >= m.labels.size()) break;
    current += m.labels[p - n];
    // The zeros up to and including p number the child, whose own bits start after the c-th 1. In
    // 0 0 1 1 1 the root's second edge, p = 1, gives c = 2 and the start ones[1] + 1 = 4.
    const std::uint64_t c = (p + 1) - rank1(p + 1);
    if (c == 0 || c - 1 >= m.node_count || c - 1 >= ones.size()) break;
    if (bit_at(m.leaves, c)) {
      // The name that takes the sum past the budget is not kept: with a budget of 10, names of 4,
      // 4 and 3 bytes give two.
      spent += current.size();
      if (spent > budget) break;
      names.push_back(current);
    }
    stack.emplace_back(c, ones[c - 1] + 1);
  }
  return names;
}

SrsDomainLists srs_domain_matcher_lists(const SrsDomainMatcher& m) {
  SrsDomainLists lists;
  for (const auto& stored : expand_srs_domain_set(m)) {
    if (stored.empty()) continue;
    std::string name = reverse_chars(stored);
    // A stored "moc.a\n" has become "\na.com" here and is listed as the suffix "a.com"; both
    // markers lead to the same list.
    if (name.front() == k_prefix_marker || name.front() == k_root_marker) {
      lists.domain_suffix.push_back(name.substr(1));
    } else {
      lists.domain.push_back(std::move(name));
    }
  }
  return lists;
}

std::vector<std::string> srs_ad_guard_lines(const SrsDomainMatcher& m) {
  std::vector<std::string> lines;
  for (const auto& stored : expand_srs_domain_set(m)) {
    if (stored.empty()) continue;
    std::string name = reverse_chars(stored);
    // Forward "\nads.com" becomes "||ads.com^", and "\rads\b" loses both ends and becomes a bare
    // "ads".
    std::string_view prefix = "|";
    std::string_view rest = name;
    if (rest.front() == k_root_marker) {
      prefix = "||";
      rest.remove_prefix(1);
    } else if (rest.front() == k_prefix_marker) {
      prefix = "";
      rest.remove_prefix(1);
    }
    std::string_view suffix = "^";
    if (!rest.empty() && rest.back() == k_no_anchor_end) {
      suffix = "";
      rest.remove_suffix(1);
    }
    std::string line;
    line.reserve(prefix.size() + rest.size() + suffix.size());
    line.append(prefix).append(rest).append(suffix);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace brevanto::rules
