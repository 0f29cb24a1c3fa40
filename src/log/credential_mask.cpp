#include "log/credential_mask.hpp"

#include <algorithm>
#include <mutex>
#include <tuple>

#include "log/redact.hpp"

namespace brevanto {
namespace {

constexpr std::string_view k_masked_credential = "***";

std::mutex running_credentials_mutex;
std::shared_ptr<const CredentialMask> running_credentials_now;

}  // namespace

CredentialMask::CredentialMask(std::span<const std::string> values) {
  std::vector<std::string_view> sorted;
  sorted.reserve(values.size());
  for (const auto& v : values)
    if (v.size() >= k_shortest_masked_value) sorted.emplace_back(v);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  value_count_ = sorted.size();

  // The trie, built from the sorted values: each value shares the path of
  // its common prefix with the one before it.
  struct Built {
    std::uint32_t parent, state;
    unsigned char byte;
  };
  std::vector<Built> built;
  std::vector<std::uint32_t> depth{0};
  std::vector<std::uint32_t> path{0};  // the previous value's states, by depth
  states_.emplace_back();
  std::string_view previous;
  for (auto value : sorted) {
    std::size_t shared = 0;
    while (shared < previous.size() && shared < value.size() && previous[shared] == value[shared]) ++shared;
    path.resize(shared + 1);
    for (std::size_t i = shared; i < value.size(); ++i) {
      const auto state = static_cast<std::uint32_t>(states_.size());
      states_.emplace_back();
      depth.push_back(static_cast<std::uint32_t>(i + 1));
      built.push_back({path.back(), state, static_cast<unsigned char>(value[i])});
      path.push_back(state);
    }
    states_[path.back()].match = static_cast<std::uint32_t>(value.size());
    previous = value;
  }
  std::sort(built.begin(), built.end(),
            [](const Built& a, const Built& b) { return std::tie(a.parent, a.byte) < std::tie(b.parent, b.byte); });
  edges_.reserve(built.size());
  for (const auto& b : built) {
    auto& parent = states_[b.parent];
    if (parent.edge_count == 0) parent.first_edge = static_cast<std::uint32_t>(edges_.size());
    ++parent.edge_count;
    edges_.push_back({b.byte, b.state});
  }

  // Failure links breadth first, so a state's fail target (shallower) is
  // complete before it; a state's match is its own value or its fail's.
  std::vector<std::uint32_t> queue{0};
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const auto u = queue[head];
    const auto& su = states_[u];
    for (std::uint32_t e = su.first_edge; e < su.first_edge + su.edge_count; ++e) {
      const auto [byte, v] = edges_[e];
      std::uint32_t fail = 0;
      if (u != 0) {
        fail = step(states_[u].fail, byte);
      }
      states_[v].fail = fail;
      if (states_[v].match == 0) states_[v].match = states_[fail].match;
      queue.push_back(v);
    }
  }
}

std::uint32_t CredentialMask::step(std::uint32_t state, unsigned char byte) const {
  while (true) {
    const auto& s = states_[state];
    const auto begin = edges_.begin() + s.first_edge;
    const auto end = begin + s.edge_count;
    const auto it = std::lower_bound(begin, end, byte, [](const Edge& e, unsigned char b) { return e.byte < b; });
    if (it != end && it->byte == byte) return it->to;
    if (state == 0) return 0;
    state = s.fail;
  }
}

std::string CredentialMask::mask(std::string_view text) const {
  if (value_count_ == 0) return std::string(text);
  // Covered stretches [begin, end), merged as they are found: a longer value
  // ending later may begin before the stretch found last.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::uint32_t state = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    state = step(state, static_cast<unsigned char>(text[i]));
    const auto length = states_[state].match;
    if (length == 0) continue;
    std::size_t begin = i + 1 - length;
    while (!spans.empty() && begin <= spans.back().second) {
      begin = std::min(begin, spans.back().first);
      spans.pop_back();
    }
    spans.emplace_back(begin, i + 1);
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

std::string mask_running_credentials(std::string_view text) {
  const auto mask = running_credentials();
  return mask ? mask->mask(text) : std::string(text);
}

}  // namespace brevanto
