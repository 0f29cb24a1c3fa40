/*
 * Turns closed requests and logged node errors into one set of figures per node tag. Errors are
 * collected in a bounded ring as they occur; a query merges those inside its window with the
 * journal's closed entries, sorts each node's events by time and folds them into counts and a
 * failure streak. The events hold string views into the TrafficView, so it must not change while a
 * query runs.
 */
#include "runtime/node_activity.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace brevanto::runtime {
namespace {

struct Event {
  std::int64_t at = 0;
  bool failed = false;
  std::string_view target;
};

// Stops at the largest value instead of wrapping to 0.
void count(std::uint32_t& n) {
  if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
}

// now - then without overflow; the largest value when it would overflow.
std::int64_t age(std::int64_t now, std::int64_t then) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now, then, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

bool within(std::int64_t now, std::int64_t at, std::uint64_t window) {
  const auto a = age(now, at);
  // A time in the future counts as inside the window, and testing for it first keeps a negative
  // age from becoming a huge unsigned one. The edge is included: with now 10000 and a window of
  // 3000, 7000 counts and 6999 does not.
  return a <= 0 || static_cast<std::uint64_t>(a) <= window;
}

}  // namespace

void record_node_log_error(TrafficView& view, std::string node_tag, std::string text, std::int64_t now_ms) {
  auto& ring = view.node_errors;
  // Makes room before the append: a ring of 512 drops to 511 and ends at 512 again. Only the front
  // is examined, which relies on entries arriving in time order.
  while (!ring.empty() &&
         (ring.size() >= k_node_error_capacity || age(now_ms, ring.front().at_ms) > k_node_error_max_age_ms)) {
    ring.pop_front();
  }
  ring.push_back({std::move(node_tag), std::move(text), now_ms});
}

std::unordered_map<std::string, NodeTrafficStat> node_traffic_stats(const TrafficView& view,
                                                                    const std::vector<std::string>& tags,
                                                                    std::uint64_t window_ms, std::int64_t now_ms) {
  std::unordered_map<std::string, std::vector<Event>> events;
  // Every tag gets its list up front, so a node without traffic still appears with zeros, and
  // repeated tags share one list.
  for (const auto& tag : tags) {
    if (!tag.empty()) events.try_emplace(tag);
  }
  std::vector<std::vector<Event>*> touched;
  for (const auto& [key, entry] : view.entries) {
    if (!entry.closed) continue;
    const std::int64_t at = entry.closed_at.value_or(entry.last_seen);
    if (!within(now_ms, at, window_ms)) continue;
    touched.clear();
    auto touch = [&](const std::string& tag) {
      auto it = events.find(tag);
      if (it == events.end()) return;
      // A node named both as the entry's tag and in its chain gets the request once. Different
      // requested tags in one chain each get it.
      if (std::find(touched.begin(), touched.end(), &it->second) == touched.end()) touched.push_back(&it->second);
    };
    touch(entry.node_tag);
    for (const auto& element : entry.chains) touch(element);
    if (touched.empty()) continue;
    const bool failed = is_failed_request(entry);
    std::string_view target = !entry.host.empty()                                     ? std::string_view(entry.host)
                              : !entry.destination.empty() && entry.destination != "—" ? std::string_view(entry.destination)
                                                                                        : std::string_view("unknown");
    for (auto* list : touched) list->push_back({at, failed, target});
  }
  if (!events.empty()) {
    for (const auto& error : view.node_errors) {
      if (!within(now_ms, error.at_ms, window_ms)) continue;
      // A logged error is always a failure and its text serves as the target, so the same text
      // twice adds two failures but one failed target.
      if (auto it = events.find(error.node_tag); it != events.end()) it->second.push_back({error.at_ms, true, error.text});
    }
  }

  std::unordered_map<std::string, NodeTrafficStat> out;
  for (auto& [tag, list] : events) {
    NodeTrafficStat stat;
    // Errors were appended after requests, and the stable sort keeps that order for equal times,
    // so an error in the same millisecond as a success leaves a streak of 1.
    std::stable_sort(list.begin(), list.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    std::unordered_set<std::string_view> targets, failed_targets;
    // Any success resets the streak: failed, ok, failed, failed gives 4 events, 3 failures and a
    // streak of 2.
    for (const auto& e : list) {
      count(stat.events);
      targets.insert(e.target);
      if (e.failed) {
        count(stat.failures);
        failed_targets.insert(e.target);
        count(stat.failure_streak);
      } else {
        stat.failure_streak = 0;
      }
    }
    stat.targets = static_cast<std::uint32_t>(std::min<std::size_t>(targets.size(), UINT32_MAX));
    stat.failed_targets = static_cast<std::uint32_t>(std::min<std::size_t>(failed_targets.size(), UINT32_MAX));
    out.emplace(tag, stat);
  }
  return out;
}

NodeTrafficStat node_traffic_stat(const TrafficView& view, const std::string& tag, std::uint64_t window_ms,
                                  std::int64_t now_ms) {
  // The general query leaves out empty tags, so the zero result is given here; any other tag is
  // sure to be in the map.
  if (tag.empty()) return {};
  auto stats = node_traffic_stats(view, {tag}, window_ms, now_ms);
  return stats[tag];
}

}  // namespace brevanto::runtime
