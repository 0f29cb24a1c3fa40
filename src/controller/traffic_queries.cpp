/*
 * Answers request-history, failure and live-connection queries, and turns the answers into JSON.
 * Each query stamps last_conn_query, skips the runtime while core_transition is set, and otherwise
 * gives try_fresh a callback that copies the reader's answer out and, where it can be reused, into
 * TrafficViewCache. If `fresh` is still unset afterwards, the callback did not run and the reply
 * comes from the cache. The callback takes the cache lock after the runtime and store locks, so
 * code holding the cache lock must not call into TrafficViewAccess.
 */
#include "controller/traffic_queries.hpp"

#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"

namespace brevanto::controller {
namespace {

constexpr std::string_view k_transition_text = "\u5185\u6838\u6b63\u5728\u5207\u6362\uff0c\u8bf7\u7a0d\u5019";
constexpr std::string_view k_busy_text = "\u5185\u6838\u6b63\u5fd9\uff0c\u8bf7\u7a0d\u5019";

class IdleReader : public TrafficViewReader {
 public:
  RequestHistoryPage filter_request_journal(std::string_view, std::optional<std::uint64_t>,
                                            std::optional<std::uint64_t>, bool) override {
    return {};
  }
  ConnectionChanges diff_connection_rows(std::optional<std::uint64_t> since, std::optional<std::uint64_t>) override {
    // With no core the revision stays 0. A client at 0 is already up to date; one with no
    // revision, or with 7 from an earlier core, gets a full empty list at revision 0, which clears
    // its rows, and its next call is then unchanged.
    if (since == 0) return {.unchanged = true};
    return {.order_ids = std::vector<std::string>{}, .full = true};
  }
  std::vector<ConnectionRecord> connection_rows() override { return {}; }
};

class IdleAccess : public TrafficViewAccess {
 public:
  // There is nothing to lock, so the callback runs at once and the queries take their fresh path,
  // which also overwrites cached rows with the idle answers.
  bool try_fresh(const std::function<void(TrafficViewReader&)>& fresh) override {
    IdleReader reader;
    fresh(reader);
    return true;
  }
  bool try_clear_request_journal(const std::function<void()>& then) override {
    then();
    return true;
  }
};

// An absent query and a blank one both become empty text, so they share a cache entry and, in
// request_matches, match everything.
std::string trimmed(std::optional<std::string_view> query) {
  return query ? std::string(trim_unicode_space(*query)) : std::string();
}

}  // namespace

std::unique_ptr<TrafficViewAccess> make_idle_traffic_view_access() { return std::make_unique<IdleAccess>(); }

void stamp_connection_query(storage::NamedLock<QueryInstant>& last_conn_query) {
  *last_conn_query.lock() = std::chrono::steady_clock::now();
}

RequestHistoryPage cached_request_page(const TrafficViewCache& cache, std::string_view trimmed_query,
                                       std::optional<std::uint64_t> limit, bool failures_only,
                                       std::optional<std::uint64_t> after_seq) {
  // The cache cannot tell what finished after a given point. Handing the cursor back unchanged
  // with no entries makes the client ask again from the same place, so it skips nothing.
  if (after_seq) return {.cursor = *after_seq};
  const auto& slot = failures_only ? cache.failures_slot : cache.requests_slot;
  // Both parts must match, or a page for another search would be shown. An absent limit and an
  // explicit 800 count as different; a miss gives an empty page with cursor 0.
  if (slot.query == trimmed_query && slot.limit == limit) return {.entries = slot.entries, .cursor = slot.cursor};
  return {};
}

RequestHistoryPage query_request_journal(TrafficQueryState& state, std::optional<std::string_view> query,
                                         std::optional<std::uint64_t> limit, bool failures_only,
                                         std::optional<std::uint64_t> after_seq) {
  stamp_connection_query(state.last_conn_query);
  const auto q = trimmed(query);
  std::optional<RequestHistoryPage> fresh;
  if (!state.core_transition.load()) {
    state.access.try_fresh([&](TrafficViewReader& reader) {
      fresh = reader.filter_request_journal(q, limit, after_seq, failures_only);
      // An incremental page holds only the entries after after_seq. Storing it would replace the
      // whole page that the fallback serves.
      if (after_seq) return;
      auto cache = state.cache.lock();
      auto& slot = failures_only ? cache->failures_slot : cache->requests_slot;
      slot = {.limit = limit, .query = q, .entries = fresh->entries, .cursor = fresh->cursor};
    });
  }
  if (fresh) return std::move(*fresh);
  // The temporary lock lasts until the page has been copied, so the slot cannot change halfway.
  return cached_request_page(*state.cache.lock(), q, limit, failures_only, after_seq);
}

std::vector<std::string> connection_row_ids(const std::vector<ConnectionRecord>& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

ConnectionChanges cached_connection_changes(const TrafficViewCache& cache, std::optional<std::uint64_t> since) {
  // The cache keeps rows but no past differences, so it has two answers: unchanged for a client at
  // exactly its revision, or the full list. With the cache at 12, a client at 12 gets unchanged;
  // one at 11, or with no revision, gets all rows.
  if (since && *since == cache.revision)
    return {.order_revision = cache.order_revision, .revision = *since, .unchanged = true};
  return {.rows = cache.rows,
          .order_ids = connection_row_ids(cache.rows),
          .order_revision = cache.order_revision,
          .revision = cache.revision,
          .full = true};
}

void apply_connection_changes(TrafficViewCache& cache, const ConnectionChanges& changes) {
  if (changes.full) {
    cache.rows = changes.rows;
  } else {
    const std::unordered_set<std::string> removed(changes.removed_ids.begin(), changes.removed_ids.end());
    std::erase_if(cache.rows, [&](const ConnectionRecord& r) { return removed.contains(r.id); });
    // No order list means the order stands: rows are replaced where they are, and a changed row
    // whose id is not cached is ignored.
    if (!changes.order_ids) {
      std::unordered_map<std::string, const ConnectionRecord*> by_id;
      for (const auto& r : changes.rows) by_id[r.id] = &r;
      for (auto& r : cache.rows)
        if (const auto it = by_id.find(r.id); it != by_id.end()) r = *it->second;
    } else {
      // The order list decides which rows remain. With A and B cached, B removed, C in rows and
      // order C, A, the index holds A and C and the result is C, A. Changed rows go in after
      // cached ones so that the newer copy wins.
      std::unordered_map<std::string, ConnectionRecord> index;
      for (auto& r : cache.rows) index.insert_or_assign(r.id, std::move(r));
      for (const auto& r : changes.rows) index.insert_or_assign(r.id, r);
      std::vector<ConnectionRecord> ordered;
      ordered.reserve(changes.order_ids->size());
      for (const auto& id : *changes.order_ids)
        if (auto node = index.extract(id)) ordered.push_back(std::move(node.mapped()));
      cache.rows = std::move(ordered);
    }
  }
  cache.revision = changes.revision;
  cache.order_revision = changes.order_revision;
}

ConnectionChanges connection_changes_since(TrafficQueryState& state, std::optional<std::uint64_t> since_revision,
                                           std::optional<std::uint64_t> last_order_revision) {
  stamp_connection_query(state.last_conn_query);
  std::optional<ConnectionChanges> fresh;
  if (!state.core_transition.load()) {
    state.access.try_fresh([&](TrafficViewReader& reader) {
      fresh = reader.diff_connection_rows(since_revision, last_order_revision);
      // An unchanged answer carries no rows to apply, so the cache is left as it is.
      if (fresh->unchanged) return;
      apply_connection_changes(*state.cache.lock(), *fresh);
    });
  }
  if (fresh) return std::move(*fresh);
  return cached_connection_changes(*state.cache.lock(), since_revision);
}

std::vector<ConnectionRecord> list_connections_view(TrafficQueryState& state) {
  stamp_connection_query(state.last_conn_query);
  std::optional<std::vector<ConnectionRecord>> fresh;
  if (!state.core_transition.load()) {
    state.access.try_fresh([&](TrafficViewReader& reader) {
      fresh = reader.connection_rows();
      state.cache.lock()->rows = *fresh;
    });
  }
  if (fresh) return std::move(*fresh);
  return state.cache.lock()->rows;
}

std::expected<void, AppError> clear_request_history_impl(TrafficQueryState& state) {
  if (state.core_transition.load()) return std::unexpected(AppError::core(std::string(k_transition_text)));
  // The slots are emptied in the callback, while the runtime lock is held. A fresh query needs
  // that lock too, so it cannot refill a slot between the two clears. Each slot keeps its query,
  // limit and cursor, so a matching cached lookup then returns an empty page with the old cursor.
  const bool cleared = state.access.try_clear_request_journal([&] {
    auto cache = state.cache.lock();
    cache->requests_slot.entries.clear();
    cache->failures_slot.entries.clear();
  });
  if (!cleared) return std::unexpected(AppError::core(std::string(k_busy_text)));
  return {};
}

json::Value request_page_json(const RequestHistoryPage& page) {
  json::Value entries = json::Value::array();
  for (const auto& e : page.entries) entries.push_back(connection_record_json(e));
  return {{"entries", std::move(entries)}, {"cursor", page.cursor}};
}

json::Value connection_changes_json(const ConnectionChanges& c) {
  json::Value rows = json::Value::array();
  for (const auto& r : c.rows) rows.push_back(connection_record_json(r));
  return {{"rows", std::move(rows)},
          {"removed_ids", c.removed_ids},
          {"order_ids", c.order_ids ? json::Value(*c.order_ids) : json::Value(nullptr)},
          {"order_revision", c.order_revision},
          {"revision", c.revision},
          {"unchanged", c.unchanged},
          {"full", c.full}};
}

// Judges by size and duration alone. Either direction reaching 1024 rules failure out. With 500
// bytes up, a duration of 2000 is a failure and 10000 is not; with no bytes at all 10000 still is,
// up to 15000. A record not yet closed is measured to last_seen, and an end before the start
// counts as duration 0.
bool is_failed_request(const RequestRecord& r) {
  if (r.upload >= 1024 || r.download >= 1024) return false;
  const auto end = r.closed_at.value_or(r.last_seen);
  const std::int64_t duration = end >= r.first_seen ? end - r.first_seen : 0;
  return duration <= 3000 || (r.upload == 0 && r.download == 0 && duration <= 15000);
}

bool request_matches(const RequestRecord& r, std::string_view trimmed_query) {
  if (trimmed_query.empty()) return true;
  const auto q = ascii_lower(trimmed_query);
  auto has = [&](std::string_view field) { return ascii_lower(field).find(q) != std::string::npos; };
  if (has(r.destination) || has(r.host) || has(r.node_tag) || has(r.rule) || has(r.rule_payload) || has(r.process) ||
      has(r.network) || has(r.conn_type) || has(r.source))
    return true;
  // Built only when no single field matched. Joining the hops lets a query span them: chains A and
  // B become "A > B", which "a > b" finds.
  std::string chain;
  for (std::size_t i = 0; i < r.chains.size(); ++i) chain += (i ? " > " : "") + r.chains[i];
  return has(chain);
}

}  // namespace brevanto::controller
