// Measured latencies written onto the stored nodes. A result of the core's
// controller ("clash_api") is never replaced by a plain TCP one ("tcp"). The
// smart switch's batches are written only when both store locks are free at
// once: a probe round never waits behind a user's command.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/shared_store.hpp"
#include "storage/store_data.hpp"

namespace brevanto::storage {

// One node's measured latency; also the change entry of a written result.
struct LatencyResult {
  std::string id;
  std::string name;
  std::optional<std::uint32_t> latency_ms;  // none: the test failed
  std::int64_t latency_at = 0;              // seconds since the Unix epoch
  std::string method;                       // "tcp" or "clash_api"

  bool operator==(const LatencyResult&) const = default;
};

inline constexpr std::string_view k_node_latency_changed_event = "node-latency-changed";

// The event's payload: [{"id","name","latency_ms","latency_at","method"}].
std::string latency_changes_json(std::span<const LatencyResult> changes);

// Writes onto the first stored node with `node_id`: latency (none included),
// time and method. False, with nothing written, for a method other than
// exactly "tcp" or "clash_api", an unknown id, or a "tcp" result over a stored
// "clash_api" one.
bool write_node_latency(StoreData& store, std::string_view node_id, std::optional<std::uint32_t> latency_ms,
                        std::int64_t latency_at, std::string_view method);

// write_node_latency for each result in order; the results that were written.
std::vector<LatencyResult> apply_latency_results(StoreData& store, std::span<const LatencyResult> results);

// The smart switch's write-back. Only try-takes `store_persistence` (silently)
// and `store` (a poisoned one logged with the short line): none when either is
// held, and nothing changes. Otherwise applies the results and saves, even
// when nothing was written: the written results, or an empty list when the
// save failed (the latencies then stay in memory for the next save).
std::optional<std::vector<LatencyResult>> persist_smart_probe_latencies(SharedStore shared,
                                                                        std::span<const LatencyResult> results);

}  // namespace brevanto::storage
