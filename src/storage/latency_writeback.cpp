/*
 * Writes measured latencies onto stored nodes and reports which results were taken.
 * persist_smart_probe_latencies takes the persistence lock, then the data lock, passes the results
 * through write_node_latency one by one, saves the edited version and then commits it.
 * latency_changes_json turns a list of results into the event's text.
 */
#include "storage/latency_writeback.hpp"

#include <utility>

#include "json/text_writer.hpp"
#include "storage/store_queries.hpp"

namespace brevanto::storage {

std::string latency_changes_json(std::span<const LatencyResult> changes) {
  json::TextWriter w;
  w.begin_array();
  for (const auto& c : changes) {
    w.begin_object();
    w.key("id");
    w.string(c.id);
    w.key("name");
    w.string(c.name);
    w.key("latency_ms");
    if (c.latency_ms)
      w.unsigned_int(*c.latency_ms);
    else
      w.null();
    w.key("latency_at");
    w.signed_int(c.latency_at);
    w.key("method");
    w.string(c.method);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

bool write_node_latency(StoreData& store, std::string_view node_id, std::optional<std::uint32_t> latency_ms,
                        std::int64_t latency_at, std::string_view method) {
  if (method != "tcp" && method != "clash_api") return false;
  // Read first: a node the write leaves alone is not copied from the version
  // it is shared with.
  const auto* found = find_stored_node(std::as_const(store), node_id);
  if (!found) return false;
  if (method == "tcp" && found->latency_method == "clash_api") return false;
  auto* stored = find_stored_node(store, node_id);
  // A failed test's empty latency is written too: it clears the old figure, while latency_at still
  // records the time of the attempt.
  stored->node.latency_ms = latency_ms;
  stored->node.latency_at = latency_at;
  stored->latency_method = std::string(method);
  return true;
}

std::vector<LatencyResult> apply_latency_results(StoreData& store, std::span<const LatencyResult> results) {
  std::vector<LatencyResult> written;
  // Each result is judged against what the one before it left: for one node, "clash_api" followed
  // by "tcp" writes only the first.
  for (const auto& result : results)
    if (write_node_latency(store, result.id, result.latency_ms, result.latency_at, result.method))
      written.push_back(result);
  return written;
}

std::optional<std::vector<LatencyResult>> persist_smart_probe_latencies(SharedStore shared,
                                                                        std::span<const LatencyResult> results) {
  auto order = shared.persistence.try_lock(PoisonReport::Silent);
  if (!order) return std::nullopt;
  // When the data is busy, the return below also gives back the persistence lock, through the
  // guard's destructor.
  auto data = shared.data.try_lock(PoisonReport::Short);
  if (!data) return std::nullopt;
  auto written = apply_latency_results(**data, results);
  if (!save_edited_version(*data, shared.path)) return std::vector<LatencyResult>{};
  data->commit();
  return written;
}

}  // namespace brevanto::storage
