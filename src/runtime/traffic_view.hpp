// What the runtime knows about traffic: the totals and speeds the status
// shows, the live connections with revisions that let the UI fetch only what
// changed, the request journal (the last 3,000 connections, closed ones with
// their close order) and the ring of node errors the core log reported. All
// of it lives in the runtime record under the runtime lock; nothing here
// fails, and everything is bounded.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/connection_row.hpp"

namespace brevanto {
struct StoreData;
}

namespace brevanto::runtime {

inline constexpr std::size_t k_journal_capacity = 3000;
inline constexpr std::size_t k_removal_log_capacity = 10000;
inline constexpr std::size_t k_diff_window = 1000;
inline constexpr std::uint64_t k_request_page_default = 800;

// One connection of a controller snapshot: the controller's own row.
using ConnectionSample = brevanto::ConnectionRow;

struct SampleBatch {
  std::vector<ConnectionSample> samples;  // in the controller's order
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
};

// What the view remembers of one connection.
struct JournalEntry {
  std::optional<std::int64_t> closed_at;  // Unix ms when seen gone
  std::string key;
  std::string destination, host, network, conn_type, node_tag;
  std::vector<std::string> chains;
  std::string rule, rule_payload, process, source;
  std::uint64_t sequence = 0;  // close order; 0 while never closed
  std::uint64_t upload = 0;    // the largest figures seen
  std::uint64_t download = 0;
  std::int64_t first_seen = 0;  // Unix ms
  std::int64_t last_seen = 0;
  bool closed = false;
};

struct TrafficSample {
  std::chrono::steady_clock::time_point at;
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  std::uint64_t connections = 0;
};

// An error the core log reported for a node.
struct NodeLogError {
  std::string node_tag;
  std::string text;
  std::int64_t at_ms = 0;
};

struct TrafficView {
  std::optional<TrafficSample> last_sample;
  std::uint64_t upload_speed = 0;  // bytes per second
  std::uint64_t download_speed = 0;
  std::vector<ConnectionSample> snapshot;
  std::vector<std::string> keys;  // of `snapshot`, same order
  std::unordered_map<std::string, JournalEntry> entries;
  std::deque<std::string> journal_order;  // newest first
  std::unordered_map<std::string, std::uint64_t> key_revisions;
  std::deque<std::pair<std::uint64_t, std::string>> removal_log;  // oldest first
  std::uint64_t revision = 0;
  std::uint64_t order_revision = 0;
  std::uint64_t removal_floor = 0;
  std::uint64_t close_counter = 0;
  std::deque<NodeLogError> node_errors;  // oldest first
};

// What a row shows for a connection's node tag.
struct NodeNames {
  std::string node_name;
  std::string subscription_name;
};
// The outbound tag ("node-" and 16 id characters) of every node of an
// enabled subscription, in store order (a later node wins a shared tag).
std::unordered_map<std::string, NodeNames> build_node_name_index(const StoreData& store);

// The id when it is not blank, else network|destination|source|process|start.
std::string connection_key(const ConnectionSample& sample);

// Folds one batch in: speeds from the totals, journal entries opened,
// refreshed and closed, revisions bumped only when the snapshot changed.
void update_traffic_view(TrafficView& view, SampleBatch batch, std::int64_t now_ms,
                         std::chrono::steady_clock::time_point now);
// A core stop: the live connections are gone from the UI's view; the journal,
// counters, speeds and last totals stay.
void clear_connection_snapshot(TrafficView& view);
// Forgets the closed connections; open ones stay.
void clear_request_journal(TrafficView& view);
// The exit path: no last totals, speeds 0.
void forget_traffic_sample(TrafficView& view);

// A closed connection that moved almost nothing, quickly (or nothing at all
// for a while), counts as a failed request.
bool is_failed_request(const JournalEntry& entry);
// An empty or blank query matches everything; otherwise a case-insensitive
// (ASCII) substring of one of the entry's texts or its chain.
bool journal_entry_matches(const JournalEntry& entry, std::string_view query);

struct RequestPage {
  std::vector<const JournalEntry*> entries;
  std::uint64_t cursor = 0;  // pass back as `after` for the connections closed later
};
// Without `after`: closed connections newest first by first sighting; with
// it: those closed after it, in closing order. Limit 800 by default, 3,000 at
// most. Pointers stay valid until the view changes.
RequestPage filter_request_journal(const TrafficView& view, std::optional<std::string_view> query,
                                   std::optional<std::uint64_t> limit, std::optional<std::uint64_t> after,
                                   bool failures_only);

struct ConnectionDiff {
  std::vector<const ConnectionSample*> changed;  // rows to send, snapshot order
  std::vector<std::string> removed_ids;
  std::optional<std::vector<std::string>> order_ids;
  std::uint64_t order_revision = 0;
  std::uint64_t revision = 0;
  bool unchanged = false;
  bool full = false;
};
// The changes of the last 1,000 live connections since `since`; a full
// answer when `since` is absent or older than the removal log reaches.
ConnectionDiff diff_connections(const TrafficView& view, std::optional<std::uint64_t> since,
                                std::optional<std::uint64_t> order_since);

}  // namespace brevanto::runtime
