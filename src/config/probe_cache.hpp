// Recent latency-probe results, kept a short while so that a batch started
// again within seconds reuses them: 30 s for a measured latency, 15 s for a
// failure, at most 4,096 entries. One cache per process, safe from any thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brevanto::config {

// One probe's outcome as the latency batch reports it.
struct ProbeRow {
  std::string id;
  std::string name;
  std::string method;
  std::optional<std::string> error;
  std::optional<std::uint32_t> latency_ms;  // absent: the probe failed
  std::uint64_t tested = 0;                 // milliseconds since the Unix epoch

  bool operator==(const ProbeRow&) const = default;
};

class ProbeResultCache {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t k_max_entries = 4096;
  static constexpr std::size_t k_trimmed_entries = 3071;  // kept when a full cache takes a new key

  explicit ProbeResultCache(Now now = [] { return std::chrono::steady_clock::now(); });
  ~ProbeResultCache();
  ProbeResultCache(const ProbeResultCache&) = delete;
  ProbeResultCache& operator=(const ProbeResultCache&) = delete;

  // A copy of the fresh row under `key`; a stale one is dropped.
  std::optional<ProbeRow> lookup(std::string_view key);
  void store(std::string_view key, ProbeRow row);
  std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::optional<ProbeRow> probe_cache_lookup(std::string_view key);
void probe_cache_store(std::string_view key, ProbeRow row);

}  // namespace brevanto::config
