#include "log/credential_mask.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>

#include "json/text_writer.hpp"
#include "log/redact.hpp"

namespace brevanto {
namespace {

constexpr std::string_view k_masked_credential = "***";

std::mutex running_credentials_mutex;
std::shared_ptr<const CredentialMask> running_credentials_now;

// Orders the prefix table by its grams alone.
struct Compare {
  bool operator()(const std::pair<std::uint32_t, std::uint32_t>& a, std::uint32_t b) const { return a.first < b; }
  bool operator()(std::uint32_t a, const std::pair<std::uint32_t, std::uint32_t>& b) const { return a < b.first; }
};

std::uint32_t gram_at(const char* at) {
  std::uint32_t gram;
  std::memcpy(&gram, at, sizeof gram);
  return gram;
}

constexpr char k_hex_digits[] = "0123456789ABCDEF";

// The value inside a JSON string, as the program's own writer (and
// nlohmann's) writes it.
std::string json_spelling(std::string_view value) {
  std::string quoted;
  json::append_json_string(quoted, value);
  return quoted.substr(1, quoted.size() - 2);
}

// The same with "<", ">" and "&" escaped too, as Go's encoder (the cores')
// writes them by default.
std::string go_json_spelling(std::string_view value) {
  std::string out;
  for (const char c : json_spelling(value)) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

// Every byte but the unreserved ones of a URL as %XX, in upper-case hex
// digits or (as some encoders write them) lower-case; in form encoding
// (`form`) a space is "+".
std::string percent_spelling(std::string_view value, bool lower_hex, bool form) {
  constexpr std::string_view lower_digits = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() * 3);
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else if (form && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += lower_hex ? lower_digits[byte >> 4] : k_hex_digits[byte >> 4];
      out += lower_hex ? lower_digits[byte & 15] : k_hex_digits[byte & 15];
    }
  }
  return out;
}

}  // namespace

CredentialMask::CredentialMask(std::span<const std::string> values) {
  static_assert(k_shortest_masked_value >= 4, "every value must hold a whole prefix gram");
  std::vector<std::string_view> kept;
  for (const auto& v : values)
    if (v.size() >= k_shortest_masked_value) kept.push_back(v);
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  value_count_ = kept.size();
  values_.reserve(kept.size());
  for (const auto v : kept) {
    values_.emplace_back(v);
    // Most values are plain letters and digits: their spellings are the value.
    for (auto spelling : {json_spelling(v), go_json_spelling(v), percent_spelling(v, false, false),
                          percent_spelling(v, true, false), percent_spelling(v, false, true),
                          percent_spelling(v, true, true)})
      if (spelling != v) values_.push_back(std::move(spelling));
  }
  std::sort(values_.begin(), values_.end());
  values_.erase(std::unique(values_.begin(), values_.end()), values_.end());

  // About 64 bits per value: a text's gram hits a bit of no value rarely.
  unsigned bits = 12;
  while (bits < 26 && (std::size_t{1} << bits) < values_.size() * 64) ++bits;
  hash_shift_ = 32 - bits;
  prefix_bits_.assign((std::size_t{1} << bits) / 64, 0);
  by_prefix_.reserve(values_.size());
  for (std::uint32_t i = 0; i < values_.size(); ++i) {
    const auto gram = gram_at(values_[i].data());
    const auto hash = (gram * 0x9E3779B1u) >> hash_shift_;
    prefix_bits_[hash >> 6] |= std::uint64_t{1} << (hash & 63);
    by_prefix_.emplace_back(gram, i);
  }
  std::sort(by_prefix_.begin(), by_prefix_.end());
}

std::size_t CredentialMask::longest_value_at(std::uint32_t gram, std::string_view rest) const {
  const auto [first, last] = std::equal_range(by_prefix_.begin(), by_prefix_.end(), gram, Compare{});
  // The values that begin so are sorted: the longest one that begins `rest`
  // is the greatest one not above it that is a prefix of it. When the
  // greatest is no prefix, any prefix is no longer than their common part.
  auto limit = rest;
  while (first != last) {
    const auto it = std::upper_bound(first, last, limit, [&](std::string_view text, const auto& entry) {
      return text < std::string_view(values_[entry.second]);
    });
    if (it == first) return 0;
    const std::string_view value = values_[std::prev(it)->second];
    std::size_t common = 0;
    while (common < value.size() && common < limit.size() && value[common] == limit[common]) ++common;
    if (common == value.size()) return common;
    if (common < k_shortest_masked_value) return 0;
    limit = limit.substr(0, common);
  }
  return 0;
}

std::string CredentialMask::mask(std::string_view text) const {
  if (value_count_ == 0 || text.size() < k_shortest_masked_value) return std::string(text);
  // Covered stretches [begin, end), in the order of their beginnings;
  // overlapping and touching ones are merged as they come.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  const char* data = text.data();
  for (std::size_t at = 0; at + k_shortest_masked_value <= text.size(); ++at) {
    const auto gram = gram_at(data + at);
    const auto hash = (gram * 0x9E3779B1u) >> hash_shift_;
    if (!((prefix_bits_[hash >> 6] >> (hash & 63)) & 1)) continue;
    const auto longest = longest_value_at(gram, text.substr(at));
    if (longest == 0) continue;
    if (!spans.empty() && at <= spans.back().second) {
      spans.back().second = std::max(spans.back().second, at + longest);
    } else {
      spans.emplace_back(at, at + longest);
    }
  }
  if (spans.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& [begin, end] : spans) {
    out.append(text.substr(copied, begin - copied)).append(k_masked_credential);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

void set_running_credentials(std::shared_ptr<const CredentialMask> mask) {
  std::lock_guard lock(running_credentials_mutex);
  running_credentials_now = std::move(mask);
}

std::shared_ptr<const CredentialMask> running_credentials() {
  std::lock_guard lock(running_credentials_mutex);
  return running_credentials_now;
}

std::string mask_running_credentials(std::string text) {
  const auto credentials = running_credentials();
  if (!credentials || credentials->empty()) return text;
  return credentials->mask(text);
}

}  // namespace brevanto
