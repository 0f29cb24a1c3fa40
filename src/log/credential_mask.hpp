// Masking a fixed set of secret values wherever they stand in a text: the
// credentials of the document a core runs (nodes' passwords, UUIDs, keys, the
// controller secret) in the lines that core prints and in the log views.
// A value is masked in the spellings a core or a page gives it too: JSON-
// escaped (also with "<", ">" and "&" as \u003c…, as Go writes JSON),
// percent-encoded (every byte but A-Z a-z 0-9 - . _ ~ as %XX, in upper- or
// lower-case hex) and form-encoded (the same with a space as "+").
// Built once per set of values; each text is then read in one pass, whatever
// the number of values: every value is at least 6 bytes long, so at each
// position the text's next 4 bytes are looked up in a bit table of the
// values' first 4 bytes, and only a hit is compared with the values that
// begin so.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto {

class CredentialMask {
 public:
  // Values shorter than k_shortest_masked_value (redact.hpp) are left out;
  // repeated values count once, with their other spellings.
  explicit CredentialMask(std::span<const std::string> values);

  // `text` with every stretch covered by an occurrence of any value as one
  // "***" (overlapping and touching occurrences together).
  std::string mask(std::string_view text) const;
  bool empty() const { return value_count_ == 0; }
  // The values kept, not counting their other spellings.
  std::size_t value_count() const { return value_count_; }

 private:
  // The length of the longest value that begins `rest` (whose first 4 bytes
  // are `gram`), or 0.
  std::size_t longest_value_at(std::uint32_t gram, std::string_view rest) const;

  std::vector<std::string> values_;  // every spelling, sorted, unique
  // The values' first 4 bytes (as one number, in the machine's order) with the value's
  // index, sorted: the values a hit may be.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> by_prefix_;
  // One bit per hash of a value's first 4 bytes.
  std::vector<std::uint64_t> prefix_bits_;
  unsigned hash_shift_ = 0;
  std::size_t value_count_ = 0;
};

// The mask of the document the main core runs now, for every log line the
// program keeps or shows (set at each start; none before the first).
void set_running_credentials(std::shared_ptr<const CredentialMask> mask);
std::shared_ptr<const CredentialMask> running_credentials();
// `text` masked with the running document's credentials: for every text that
// may carry a core's words out to the page (command errors, the status's
// error, events).
std::string mask_running_credentials(std::string text);

}  // namespace brevanto
