#include "config/probe_cache.hpp"

#include "base/allocator.hpp"
#include "domain/digest.hpp"

#include <algorithm>
#include <array>
#include <memory_resource>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace brevanto::config {

namespace {

using Instant = std::chrono::steady_clock::time_point;

constexpr std::chrono::seconds k_ttl_measured{30};
constexpr std::chrono::seconds k_ttl_failed{15};
constexpr std::chrono::seconds k_prune_interval{15};

// A probe's key names everything its outcome depends on (the controller's
// address and secret, the node, the page, the timeout): a couple of hundred
// bytes. The cache holds the first half of its SHA-256 instead, which keeps
// the secret out of it and a full cache a megabyte smaller.
using Key = std::array<unsigned char, 16>;

Key key_of(std::string_view text) {
  const auto digest = sha256(text);
  Key key{};
  std::copy_n(digest.begin(), key.size(), key.begin());
  return key;
}

// FNV-1a over a per-process random seed: keys are not chosen by us, so the
// bucket layout must not be predictable from outside.
struct SeededHash {
  std::uint64_t seed;
  std::size_t operator()(const Key& key) const {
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

// A row as the cache holds it, its texts in the cache's memory.
struct Entry {
  using Text = std::pmr::string;

  Entry(Instant at, const ProbeRow& r, std::pmr::memory_resource* memory)
      : stored_at(at),
        id(r.id, memory),
        name(r.name, memory),
        method(r.method, memory),
        error(r.error.value_or(std::string()), memory),
        has_error(r.error.has_value()),
        latency_ms(r.latency_ms),
        tested(r.tested) {}

  ProbeRow row() const {
    return ProbeRow{.id = std::string(id),
                    .name = std::string(name),
                    .method = std::string(method),
                    .error = has_error ? std::optional<std::string>(std::string(error)) : std::nullopt,
                    .latency_ms = latency_ms,
                    .tested = tested};
  }

  Instant stored_at;
  Text id;
  Text name;
  Text method;
  Text error;
  bool has_error;
  std::optional<std::uint32_t> latency_ms;
  std::uint64_t tested;
};

std::chrono::seconds age_secs(Instant now, Instant then) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then);
}

bool fresh(const Entry& e, Instant now) {
  return age_secs(now, e.stored_at) < (e.latency_ms ? k_ttl_measured : k_ttl_failed);
}

using Entries = std::pmr::unordered_map<Key, Entry, SeededHash>;

}  // namespace

// The entries are made on the probes' threads, among each probe's own
// short-lived blocks, and outlive them: from the general heap they held on
// to the pages the probes freed around them, megabytes after a batch of
// thousands.
struct ProbeResultCache::Impl {
  Now now;
  mutable std::mutex mutex;
  Entries entries{16, SeededHash{random_seed()}, std::equal_to<Key>{}, kept_memory()};
  Instant last_prune;
};

ProbeResultCache::ProbeResultCache(Now now) : impl_(std::make_unique<Impl>()) {
  impl_->now = std::move(now);
  impl_->last_prune = impl_->now();
}

ProbeResultCache::~ProbeResultCache() = default;

std::optional<ProbeRow> ProbeResultCache::lookup(std::string_view key_text) {
  const Key key = key_of(key_text);
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->entries.find(key);
  if (it == impl_->entries.end()) return std::nullopt;
  if (fresh(it->second, impl_->now())) return it->second.row();
  impl_->entries.erase(it);
  return std::nullopt;
}

void ProbeResultCache::store(std::string_view key_text, ProbeRow row) {
  const Key key = key_of(key_text);
  std::lock_guard lock(impl_->mutex);
  auto& entries = impl_->entries;
  const Instant now = impl_->now();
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
    std::vector<Entries::iterator> by_age;
    by_age.reserve(entries.size());
    for (auto it = entries.begin(); it != entries.end(); ++it) by_age.push_back(it);
    std::stable_sort(by_age.begin(), by_age.end(),
                     [](const auto& a, const auto& b) { return a->second.stored_at < b->second.stored_at; });
    const std::size_t remove = entries.size() - k_trimmed_entries;
    for (std::size_t i = 0; i < remove; ++i) entries.erase(by_age[i]);  // erasing leaves the others' iterators valid
  }
  entries.insert_or_assign(key, Entry(now, row, entries.get_allocator().resource()));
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
