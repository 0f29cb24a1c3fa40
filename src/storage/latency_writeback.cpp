#include "storage/latency_writeback.hpp"

#include <algorithm>

namespace brevanto::storage {

bool write_node_latency(StoreData& store, std::string_view node_id, std::optional<std::uint32_t> latency_ms,
                        std::int64_t latency_at, std::string_view method) {
  if (method != "tcp" && method != "clash_api") return false;
  auto it = std::find_if(store.nodes.begin(), store.nodes.end(),
                         [&](const StoredNode& stored) { return stored.node.id == node_id; });
  if (it == store.nodes.end()) return false;
  if (method == "tcp" && it->latency_method == "clash_api") return false;
  it->node.latency_ms = latency_ms;
  it->node.latency_at = latency_at;
  it->latency_method = std::string(method);
  return true;
}

std::vector<LatencyResult> apply_latency_results(StoreData& store, std::span<const LatencyResult> results) {
  std::vector<LatencyResult> written;
  for (const auto& result : results)
    if (write_node_latency(store, result.id, result.latency_ms, result.latency_at, result.method))
      written.push_back(result);
  return written;
}

std::optional<std::vector<LatencyResult>> persist_smart_probe_latencies(SharedStore shared,
                                                                        std::span<const LatencyResult> results) {
  auto order = shared.persistence.try_lock(PoisonReport::Silent);
  if (!order) return std::nullopt;
  std::optional<StoreData> snapshot;
  std::vector<LatencyResult> written;
  {
    auto data = shared.data.try_lock(PoisonReport::Short);
    if (!data) return std::nullopt;
    written = apply_latency_results(**data, results);
    snapshot.emplace(**data);
  }
  if (!persist_store(*snapshot, shared.path)) return std::vector<LatencyResult>{};
  return written;
}

}  // namespace brevanto::storage
