#include "config/probe_cache.hpp"

#include <algorithm>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

namespace brevanto::config {

namespace {

using Instant = std::chrono::steady_clock::time_point;

constexpr std::chrono::seconds k_ttl_measured{30};
constexpr std::chrono::seconds k_ttl_failed{15};
constexpr std::chrono::seconds k_prune_interval{15};

// FNV-1a over a per-process random seed: keys are not chosen by us, so the
// bucket layout must not be predictable from outside.
struct SeededHash {
  std::uint64_t seed;
  std::size_t operator()(const std::string& key) const {
    std::uint64_t h = 1469598103934665603ULL ^ seed;
    for (unsigned char c : key) {
      h ^= c;
      h *= 1099511628211ULL;
    }
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

std::uint64_t random_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

struct Entry {
  Instant stored_at;
  ProbeRow row;
};

std::chrono::seconds age_secs(Instant now, Instant then) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then);
}

bool fresh(const Entry& e, Instant now) {
  return age_secs(now, e.stored_at) < (e.row.latency_ms ? k_ttl_measured : k_ttl_failed);
}

}  // namespace

struct ProbeResultCache::Impl {
  Now now;
  mutable std::mutex mutex;
  std::unordered_map<std::string, Entry, SeededHash> entries{16, SeededHash{random_seed()}};
  Instant last_prune;
};

ProbeResultCache::ProbeResultCache(Now now) : impl_(std::make_unique<Impl>()) {
  impl_->now = std::move(now);
  impl_->last_prune = impl_->now();
}

ProbeResultCache::~ProbeResultCache() = default;

std::optional<ProbeRow> ProbeResultCache::lookup(std::string_view key) {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->entries.find(std::string(key));
  if (it == impl_->entries.end()) return std::nullopt;
  if (fresh(it->second, impl_->now())) return it->second.row;
  impl_->entries.erase(it);
  return std::nullopt;
}

void ProbeResultCache::store(std::string_view key_view, ProbeRow row) {
  std::lock_guard lock(impl_->mutex);
  auto& entries = impl_->entries;
  const Instant now = impl_->now();
  std::string key(key_view);
  const bool present = entries.contains(key);
  const bool recently_pruned = now - impl_->last_prune < k_prune_interval;
  bool prune = !recently_pruned;
  bool trim = false;
  if (recently_pruned && entries.size() >= k_max_entries) {
    if (present) trim = true;  // goes straight to the trim test, which a present key passes
    else prune = true;
  }
  if (prune) {
    std::erase_if(entries, [&](const auto& item) { return !fresh(item.second, now); });
    impl_->last_prune = now;
    trim = true;
  }
  if (trim && entries.size() > k_max_entries - 1 && !present) {
    std::vector<std::pair<Instant, const std::string*>> by_age;
    by_age.reserve(entries.size());
    for (const auto& [k, e] : entries) by_age.emplace_back(e.stored_at, &k);
    std::stable_sort(by_age.begin(), by_age.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t remove = entries.size() - k_trimmed_entries;
    std::vector<std::string> doomed;
    doomed.reserve(remove);
    for (std::size_t i = 0; i < remove; ++i) doomed.push_back(*by_age[i].second);
    for (const auto& k : doomed) entries.erase(k);
  }
  entries.insert_or_assign(std::move(key), Entry{now, std::move(row)});
}

std::size_t ProbeResultCache::size() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->entries.size();
}

namespace {
ProbeResultCache& process_cache() {
  static ProbeResultCache cache;
  return cache;
}
}  // namespace

std::optional<ProbeRow> probe_cache_lookup(std::string_view key) { return process_cache().lookup(key); }
void probe_cache_store(std::string_view key, ProbeRow row) { process_cache().store(key, std::move(row)); }

}  // namespace brevanto::config
