// Latency batches: many nodes probed at once, one row per node in input
// order. Under every batch sit two process-wide limits: at most 30 probes in
// flight in the whole process, and one probe at a time per probe key (a node
// with given settings). Finished rows refresh the probe cache, from which
// cached batches answer again within its freshness window.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "controller/client.hpp"
#include "domain/node.hpp"
#include "latency/node_probe.hpp"

namespace brevanto::latency {

inline constexpr std::uint64_t k_default_probe_timeout_ms = 5000;
inline constexpr std::size_t k_default_probe_concurrency = 30;
inline constexpr std::ptrdiff_t k_global_probe_permits = 30;

// The measurement of one node, replaceable in tests.
using ProbeFn = std::function<LatencyProgress(const ProbeArgs&)>;
// Whether the core behind a controller still runs and answers it.
using CoreServesFn = std::function<bool(const controller::ClashApiClient&)>;

// The main core's run as a batch through it sees it now: the controller of
// the core that runs (none while none does) and whether a start, stop or
// restart is under way.
struct CoreRun {
  std::optional<controller::ClashApiClient> controller;
  bool changing = false;
};

// How long a batch waits for its core to come back from a restart, from the
// first probe the restart met.
inline constexpr std::chrono::seconds k_core_return_wait{30};

struct BatchOptions {
  std::optional<std::uint64_t> timeout_ms;  // absent: 5000
  std::size_t concurrency = k_default_probe_concurrency;  // 0 counts as 1
  std::string probe_url;
  std::optional<controller::ClashApiClient> controller;
  bool use_cache = true;
  // Gets every row a task returned, in finishing order, one call at a time.
  std::function<void(const LatencyProgress&)> on_row;
  ProbeFn probe;  // empty: probe_node
  const Clock* clock = nullptr;  // null: the system clock
  // A batch through the core follows the core's runs: a probe whose core
  // went away under it (its controller no longer alive, or no longer served
  // by a running core) has measured the core's end, not the node, and is
  // neither answered nor cached. With `core_run` the node is measured again
  // through the core that runs once it is back; without it, or when no core
  // is back within k_core_return_wait, the node is left unmeasured (no row).
  // With `core_run` and no `controller`, the batch takes the core's
  // controller from it, and while a start, stop or restart is under way it
  // waits for the core that comes up; only when none runs does it measure
  // without one.
  std::function<CoreRun()> core_run;
  // Whether the core behind a controller still runs and answers it, asked of
  // a controller a probe failed through (and of one the batch would turn
  // to); none: its `alive` flag alone tells. A core killed in the middle of
  // a batch fails the probes through it before anything clears the flag.
  CoreServesFn core_serves;
  // Gets each node left unmeasured, one call at a time.
  std::function<void(const ProxyNode&)> on_unmeasured;
};

// One row per measured node, in input order; rows of tasks that failed follow.
std::vector<LatencyProgress> run_latency_batch(std::span<const ProxyNode> nodes, const BatchOptions& options);

// "clash|base|secret|id|tag|url|timeout" with a controller, else
// "tcp|id|server|port|timeout".
std::string probe_key(const ProxyNode& node, const std::optional<controller::ClashApiClient>& controller,
                      std::string_view probe_url, std::uint64_t timeout_ms);

// Rows of `first` then `second` by node id; a later row wins.
std::unordered_map<std::string, LatencyProgress> rows_by_node_id(std::span<const LatencyProgress> first,
                                                                 std::span<const LatencyProgress> second);

// The smart switch's driver: TCP-pingable nodes measured directly (even while
// a core runs), then the QUIC-only ones through the controller when there is
// one; one row per requested node, in request order, but none for a node the
// core's restart left unmeasured.
std::vector<LatencyProgress> probe_nodes_ordered(const std::optional<controller::ClashApiClient>& controller,
                                                 std::span<const ProxyNode> nodes, std::string_view probe_url,
                                                 std::uint64_t timeout_ms, std::size_t concurrency,
                                                 const ProbeFn& probe = {},
                                                 CoreServesFn core_serves = {});

// "none" without rows, the common method, or "mixed".
std::string batch_method_summary(std::span<const LatencyProgress> rows);

// {"id","name","latency_ms","error","tested_at","method"} in that order.
std::string latency_progress_json(const LatencyProgress& row);

// A duration in its largest unit of at least 1 (s, ms, µs, ns), trailing
// zeros of the fraction dropped: "5.2s", "850ms".
std::string format_probe_duration(std::chrono::nanoseconds d);

}  // namespace brevanto::latency
