// The traffic pages' queries: request history pages, failures, the live
// connection diff and the whole live list. A query never waits for the
// runtime or the store: when either is busy, or a core transition runs, it
// answers from the cache its last fresh answers left, so the pages keep
// updating while a core starts or stops.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/entry.hpp"
#include "domain/app_error.hpp"
#include "json/value.hpp"
#include "storage/named_lock.hpp"

namespace brevanto::controller {

inline constexpr std::uint64_t k_request_page_default = 800;
inline constexpr std::uint64_t k_request_page_max = 3000;

struct RequestHistoryPage {
  std::vector<ConnectionRecord> entries;
  std::uint64_t cursor = 0;  // passed back as afterSeq for what finished later
};

struct ConnectionChanges {
  std::vector<ConnectionRecord> rows;
  std::vector<std::string> removed_ids;
  std::optional<std::vector<std::string>> order_ids;
  std::uint64_t order_revision = 0;
  std::uint64_t revision = 0;
  bool unchanged = false;
  bool full = false;
};

struct CachedRequestPage {
  std::optional<std::uint64_t> limit;  // as the caller passed it
  std::string query;                   // trimmed
  std::vector<ConnectionRecord> entries;
  std::uint64_t cursor = 0;
};

struct TrafficViewCache {
  CachedRequestPage requests_slot;
  CachedRequestPage failures_slot;
  std::vector<ConnectionRecord> rows;
  std::uint64_t revision = 0;
  std::uint64_t order_revision = 0;
};

// Fresh answers from the runtime's traffic view; called only while the
// runtime and store locks are held.
class TrafficViewReader {
 public:
  virtual ~TrafficViewReader() = default;
  virtual RequestHistoryPage filter_request_journal(std::string_view trimmed_query, std::optional<std::uint64_t> limit,
                                                    std::optional<std::uint64_t> after_seq, bool failures_only) = 0;
  virtual ConnectionChanges diff_connection_rows(std::optional<std::uint64_t> since_revision,
                                                 std::optional<std::uint64_t> last_order_revision) = 0;
  virtual std::vector<ConnectionRecord> connection_rows() = 0;
};

// What the queries need of the runtime; the runtime implements it.
class TrafficViewAccess {
 public:
  virtual ~TrafficViewAccess() = default;
  // Tries the runtime lock, then the store lock, never waiting; with both
  // held runs `fresh` and answers true. False (without running it) when
  // either was busy.
  virtual bool try_fresh(const std::function<void(TrafficViewReader&)>& fresh) = 0;
  // Tries the runtime lock; with it held forgets the finished requests, then
  // runs `then`, and answers true. False when the lock was busy.
  virtual bool try_clear_request_journal(const std::function<void()>& then) = 0;
};

// No core has run: empty history, no connections.
std::unique_ptr<TrafficViewAccess> make_idle_traffic_view_access();

using QueryInstant = std::optional<std::chrono::steady_clock::time_point>;

struct TrafficQueryState {
  const std::atomic<bool>& core_transition;  // a core start, stop or restart runs
  TrafficViewAccess& access;
  storage::NamedLock<QueryInstant>& last_conn_query;
  storage::NamedLock<TrafficViewCache>& cache;
};

void stamp_connection_query(storage::NamedLock<QueryInstant>& last_conn_query);

RequestHistoryPage query_request_journal(TrafficQueryState& state, std::optional<std::string_view> query,
                                         std::optional<std::uint64_t> limit, bool failures_only,
                                         std::optional<std::uint64_t> after_seq);
ConnectionChanges connection_changes_since(TrafficQueryState& state, std::optional<std::uint64_t> since_revision,
                                           std::optional<std::uint64_t> last_order_revision);
std::vector<ConnectionRecord> list_connections_view(TrafficQueryState& state);
std::expected<void, AppError> clear_request_history_impl(TrafficQueryState& state);

RequestHistoryPage cached_request_page(const TrafficViewCache& cache, std::string_view trimmed_query,
                                       std::optional<std::uint64_t> limit, bool failures_only,
                                       std::optional<std::uint64_t> after_seq);
ConnectionChanges cached_connection_changes(const TrafficViewCache& cache, std::optional<std::uint64_t> since_revision);
// Applies a fresh answer to the cached rows as a client applies it to its list.
void apply_connection_changes(TrafficViewCache& cache, const ConnectionChanges& changes);

std::vector<std::string> connection_row_ids(const std::vector<ConnectionRecord>& rows);

json::Value request_page_json(const RequestHistoryPage& page);
json::Value connection_changes_json(const ConnectionChanges& changes);

// The journal's tests for a failed request and for a query match.
bool is_failed_request(const RequestRecord& record);
bool request_matches(const RequestRecord& record, std::string_view trimmed_query);

}  // namespace brevanto::controller
