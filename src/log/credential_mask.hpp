// Masking a fixed set of secret values wherever they stand in a text: the
// credentials of the document a core runs (nodes' passwords, UUIDs, keys, the
// controller secret) in the lines that core prints and in the log views.
// Built once per set of values; each text is then read in one pass, whatever
// the number of values (an Aho–Corasick automaton over the values' bytes).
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
  // repeated values count once.
  explicit CredentialMask(std::span<const std::string> values);

  // `text` with every stretch covered by an occurrence of any value as one
  // "***" (overlapping and touching occurrences together).
  std::string mask(std::string_view text) const;
  bool empty() const { return value_count_ == 0; }
  std::size_t value_count() const { return value_count_; }

 private:
  struct State {
    std::uint32_t fail = 0;
    std::uint32_t first_edge = 0;  // into edges_, sorted by byte
    std::uint16_t edge_count = 0;
    std::uint32_t match = 0;  // the longest value ending here (itself or by its fail chain); 0: none
  };
  struct Edge {
    unsigned char byte;
    std::uint32_t to;
  };
  std::uint32_t step(std::uint32_t state, unsigned char byte) const;

  std::vector<State> states_;
  std::vector<Edge> edges_;
  std::size_t value_count_ = 0;
};

// The mask of the document the main core runs now, for every log line the
// program keeps or shows (set at each start; none before the first).
void set_running_credentials(std::shared_ptr<const CredentialMask> mask);
std::shared_ptr<const CredentialMask> running_credentials();
// `text` masked by the running credentials, when there are any.
std::string mask_running_credentials(std::string_view text);

}  // namespace brevanto
