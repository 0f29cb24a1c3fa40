// How the traffic of the last moments went per node, for the smart switch:
// requests and failures from the request journal, errors the core log
// reported for a node, distinct targets, and the current run of failures.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/traffic_view.hpp"

namespace brevanto::runtime {

inline constexpr std::size_t k_node_error_capacity = 512;
inline constexpr std::int64_t k_node_error_max_age_ms = 120000;

struct NodeTrafficStat {
  std::uint32_t events = 0;
  std::uint32_t failures = 0;
  std::uint32_t targets = 0;
  std::uint32_t failed_targets = 0;
  std::uint32_t failure_streak = 0;  // failed events at the end, by time

  bool operator==(const NodeTrafficStat&) const = default;
};

// Appends to the node error ring: at most 512 entries, none older than 120 s.
void record_node_log_error(TrafficView& view, std::string node_tag, std::string text, std::int64_t now_ms);

// One figure for every distinct non-empty tag asked for, over the closed
// requests and node errors of the last `window_ms`.
std::unordered_map<std::string, NodeTrafficStat> node_traffic_stats(const TrafficView& view,
                                                                    const std::vector<std::string>& tags,
                                                                    std::uint64_t window_ms, std::int64_t now_ms);
NodeTrafficStat node_traffic_stat(const TrafficView& view, const std::string& tag, std::uint64_t window_ms,
                                  std::int64_t now_ms);

}  // namespace brevanto::runtime
