/*
 * Folds periodic connection snapshots into a TrafficView and answers queries on it.
 * update_traffic_view computes speeds, keeps the journal and stamps changed and removed rows with
 * the current revision; diff_connections later compares those stamps with the revision a caller
 * already holds. The journal is separate from the live snapshot: entries and journal_order hold
 * the same keys, while close_counter numbers closings so that filter_request_journal can page
 * through them. The functions take no lock themselves, and the pointers they return point into the
 * view.
 */
#include "runtime/traffic_view.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/ascii.hpp"
#include "domain/node_id.hpp"
#include "storage/store_data.hpp"

namespace brevanto::runtime {
namespace {

constexpr std::uint64_t k_max_u64 = std::numeric_limits<std::uint64_t>::max();

// Counters stop at their largest value instead of wrapping.
void bump(std::uint64_t& counter) {
  if (counter != k_max_u64) ++counter;
}

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Equal or lower totals, as after a counter restart, give 0 rather than an unsigned wrap.
// 3,000,000 bytes more in 1.5 seconds gives 2,000,000. Callers must pass a positive duration.
std::uint64_t speed(std::uint64_t now_total, std::uint64_t last_total, double seconds) {
  if (now_total <= last_total) return 0;
  const double rate = static_cast<double>(now_total - last_total) / seconds;
  // Converting a double beyond the integer's range is undefined, so such a rate is capped first.
  if (rate >= static_cast<double>(k_max_u64)) return k_max_u64;
  return static_cast<std::uint64_t>(rate);
}

JournalEntry new_journal_entry(const std::string& key, const ConnectionSample& s, std::int64_t now_ms) {
  JournalEntry e;
  e.key = key;
  e.destination = s.destination;
  e.host = s.host;
  e.network = s.network;
  e.conn_type = s.conn_type;
  e.node_tag = s.node_tag;
  e.chains = s.chains;
  e.rule = s.rule;
  e.rule_payload = s.rule_payload;
  e.process = s.process;
  e.source = s.source;
  e.upload = s.upload;
  e.download = s.download;
  e.first_seen = e.last_seen = now_ms;
  return e;
}

// Also reopens a closed entry whose key is seen again. Node tag and chains follow the latest
// non-empty value, whereas destination, host, rule and process are only filled in while still
// missing, with "—" counting as a missing destination or tag.
void refresh_entry(JournalEntry& e, const ConnectionSample& s, std::int64_t now_ms) {
  e.last_seen = now_ms;
  e.closed = false;
  e.closed_at.reset();
  e.upload = std::max(e.upload, s.upload);
  e.download = std::max(e.download, s.download);
  if (!s.node_tag.empty() && s.node_tag != "—") e.node_tag = s.node_tag;
  if (!s.chains.empty()) e.chains = s.chains;
  if (e.destination == "—" && s.destination != "—") e.destination = s.destination;
  if (e.host.empty() && !s.host.empty()) e.host = s.host;
  // Rule and payload are taken from the same sample, so the payload belongs to the rule beside it.
  if (e.rule.empty() && !s.rule.empty()) {
    e.rule = s.rule;
    e.rule_payload = s.rule_payload;
  }
  if (e.process.empty() && !s.process.empty()) e.process = s.process;
}

void trim_removal_log(TrafficView& view) {
  while (view.removal_log.size() > k_removal_log_capacity) {
    // The floor becomes the revision of the newest removal dropped. A caller at or past it misses
    // nothing; an older one must get a full answer.
    view.removal_floor = view.removal_log.front().first;
    view.removal_log.pop_front();
  }
}

std::int64_t activity_time(const JournalEntry& e) { return e.closed_at.value_or(e.last_seen); }

bool contains_lower(std::string_view text, std::string_view lower_query) {
  return ascii_lower(text).find(lower_query) != std::string::npos;
}

}  // namespace

std::unordered_map<std::string, NodeNames> build_node_name_index(const StoreData& store) {
  // The views and pointers refer into the store, which stays unchanged during the call. Should two
  // enabled subscriptions share an id, emplace keeps the first.
  std::unordered_map<std::string_view, const std::string*> enabled;
  for (const auto& subscription : store.subscriptions) {
    if (subscription.enabled) enabled.emplace(subscription.id, &subscription.name);
  }
  std::unordered_map<std::string, NodeNames> index;
  for (const auto& stored : store.nodes) {
    auto it = enabled.find(stored.subscription_id);
    if (it == enabled.end()) continue;
    index[node_outbound_tag(stored.node.id)] = NodeNames{stored.node.name, *it->second};
  }
  return index;
}

std::string connection_key(const ConnectionSample& s) {
  if (!is_blank(s.id)) return s.id;
  return s.network + "|" + s.destination + "|" + s.source + "|" + s.process + "|" + s.start;
}

void update_traffic_view(TrafficView& view, SampleBatch batch, std::int64_t now_ms,
                         std::chrono::steady_clock::time_point now) {
  if (view.last_sample) {
    const double elapsed = std::chrono::duration<double>(now - view.last_sample->at).count();
    // After 50 ms or less the former speeds stand, which also keeps a zero or tiny divisor out of
    // speed(). The sample below is replaced either way.
    if (elapsed > 0.05) {
      view.upload_speed = speed(batch.upload_total, view.last_sample->upload_total, elapsed);
      view.download_speed = speed(batch.download_total, view.last_sample->download_total, elapsed);
    }
  }
  view.last_sample = TrafficSample{now, batch.upload_total, batch.download_total, batch.samples.size()};

  std::vector<std::string> new_keys;
  new_keys.reserve(batch.samples.size());
  std::unordered_set<std::string> present;
  for (const auto& sample : batch.samples) {
    auto key = connection_key(sample);
    present.insert(key);
    if (auto it = view.entries.find(key); it != view.entries.end()) {
      refresh_entry(it->second, sample, now_ms);
    } else {
      view.entries.emplace(key, new_journal_entry(key, sample, now_ms));
      view.journal_order.push_front(key);
      // The oldest is forgotten even while still open; should it show up
      // again it returns as a new entry.
      while (view.journal_order.size() > k_journal_capacity) {
        // The entry is erased first because its key is read from the deque's last element.
        view.entries.erase(view.journal_order.back());
        view.journal_order.pop_back();
      }
    }
    new_keys.push_back(std::move(key));
  }

  // Closes what the previous snapshot had and this batch lacks. Entries already pushed out of the
  // journal are skipped. The counter rises before it is assigned, so the first closing gets 1 and
  // 0 keeps meaning never closed.
  for (const auto& key : view.keys) {
    if (present.contains(key)) continue;
    auto it = view.entries.find(key);
    if (it == view.entries.end() || it->second.closed) continue;
    bump(view.close_counter);
    it->second.sequence = view.close_counter;
    it->second.closed = true;
    it->second.closed_at = now_ms;
    it->second.last_seen = now_ms;
  }

  // Equal rows give equal keys, so snapshot and keys can stay; the journal's times were already
  // refreshed above.
  if (batch.samples == view.snapshot) return;

  bump(view.revision);
  // Holds views into view.keys and pointers into view.snapshot, so both may be replaced only after
  // the last use of this map.
  std::unordered_map<std::string_view, const ConnectionSample*> previous;
  const auto known = std::min(view.keys.size(), view.snapshot.size());
  for (std::size_t i = 0; i < known; ++i) previous.emplace(view.keys[i], &view.snapshot[i]);
  bool order_changed = false;
  const auto count = std::min(batch.samples.size(), new_keys.size());
  for (std::size_t i = 0; i < count; ++i) {
    auto it = previous.find(new_keys[i]);
    if (it != previous.end() && *it->second == batch.samples[i]) continue;
    // Records the revision of a row's last change. If only one row differs at revision 8, it gets
    // 8 and the others keep their older numbers, so a caller at 7 receives just that row.
    view.key_revisions[new_keys[i]] = view.revision;
    if (it == previous.end()) order_changed = true;
  }
  for (const auto& [key, sample] : previous) {
    if (present.contains(std::string(key))) continue;
    view.key_revisions.erase(std::string(key));
    view.removal_log.emplace_back(view.revision, std::string(key));
    order_changed = true;
  }
  if (order_changed) bump(view.order_revision);
  trim_removal_log(view);
  view.snapshot = std::move(batch.samples);
  view.keys = std::move(new_keys);
}

// All rows leave under one new revision, so the next diff reports them as removed. An already
// empty snapshot leaves the revision alone.
void clear_connection_snapshot(TrafficView& view) {
  if (view.snapshot.empty()) return;
  bump(view.revision);
  for (const auto& key : view.keys) {
    view.key_revisions.erase(key);
    view.removal_log.emplace_back(view.revision, key);
  }
  view.keys.clear();
  view.snapshot.clear();
  trim_removal_log(view);
}

void clear_request_journal(TrafficView& view) {
  // Entries go first, since the order list is then filtered by what is left in the map.
  std::erase_if(view.entries, [](const auto& item) { return item.second.closed; });
  std::erase_if(view.journal_order, [&](const std::string& key) { return !view.entries.contains(key); });
}

void forget_traffic_sample(TrafficView& view) {
  // Without a baseline the next batch only sets one; speeds can rise from 0 with the batch after
  // it.
  view.last_sample.reset();
  view.upload_speed = 0;
  view.download_speed = 0;
}

bool is_failed_request(const JournalEntry& e) {
  // A clock set back could make the span negative, hence the floor of 0. 500 bytes up within 2
  // seconds counts as failed, and so does no traffic for 10 seconds, but not no traffic for 20.
  // Whether the entry is closed is left to the caller.
  const std::int64_t duration = std::max<std::int64_t>(activity_time(e) - e.first_seen, 0);
  if (e.upload < 1024 && e.download < 1024 && duration <= 3000) return true;
  return e.upload == 0 && e.download == 0 && duration <= 15000;
}

bool journal_entry_matches(const JournalEntry& e, std::string_view query) {
  const auto trimmed = trim_ascii(query);
  if (trimmed.empty()) return true;
  const auto q = ascii_lower(trimmed);
  for (const std::string* text : {&e.destination, &e.host, &e.node_tag, &e.rule, &e.rule_payload, &e.process,
                                  &e.network, &e.conn_type, &e.source}) {
    if (contains_lower(*text, q)) return true;
  }
  std::string chain;
  // Joined as "a > b", so a query can span neighbouring hops.
  for (std::size_t i = 0; i < e.chains.size(); ++i) chain += (i ? " > " : "") + e.chains[i];
  return contains_lower(chain, q);
}

RequestPage filter_request_journal(const TrafficView& view, std::optional<std::string_view> query,
                                   std::optional<std::uint64_t> limit, std::optional<std::uint64_t> after,
                                   bool failures_only) {
  const std::string_view q = query ? trim_ascii(*query) : std::string_view{};
  const std::uint64_t cap = limit ? std::min<std::uint64_t>(*limit, k_journal_capacity) : k_request_page_default;
  auto wanted = [&](const JournalEntry& e) {
    return (!failures_only || is_failed_request(e)) && journal_entry_matches(e, q);
  };
  RequestPage page;
  if (!after) {
    for (const auto& key : view.journal_order) {
      if (page.entries.size() >= cap) break;
      auto it = view.entries.find(key);
      if (it == view.entries.end() || !it->second.closed || !wanted(it->second)) continue;
      page.entries.push_back(&it->second);
    }
    page.cursor = view.close_counter;
    return page;
  }
  std::vector<const JournalEntry*> closed;
  for (const auto& [key, e] : view.entries) {
    if (e.closed && e.sequence > *after) closed.push_back(&e);
  }
  // The map has no useful order, and the cursor is only right if entries are visited by rising
  // sequence.
  std::sort(closed.begin(), closed.end(), [](auto* a, auto* b) { return a->sequence < b->sequence; });
  for (const auto* e : closed) {
    if (page.entries.size() >= cap) return page;
    // The cursor also moves past entries the filter rejects, so they are not examined again. With
    // `after` 5, a limit of 2 and closings 6 to 9 of which 7 is unwanted, the page holds 6 and 8
    // and the cursor is 8.
    page.cursor = e->sequence;
    if (wanted(*e)) page.entries.push_back(e);
  }
  page.cursor = view.close_counter;
  return page;
}

ConnectionDiff diff_connections(const TrafficView& view, std::optional<std::uint64_t> since,
                                std::optional<std::uint64_t> order_since) {
  ConnectionDiff diff;
  diff.order_revision = view.order_revision;
  if (since && *since == view.revision) {
    diff.revision = *since;
    diff.unchanged = true;
    return diff;
  }
  diff.revision = view.revision;
  diff.full = !since || *since < view.removal_floor;
  const auto count = std::min(view.snapshot.size(), view.keys.size());
  // With 1,200 rows this is 200, so the last 1,000 are considered.
  const auto first = count > k_diff_window ? count - k_diff_window : 0;
  if (diff.full || !order_since || *order_since != view.order_revision) {
    diff.order_ids.emplace(view.keys.begin() + static_cast<std::ptrdiff_t>(first),
                           view.keys.begin() + static_cast<std::ptrdiff_t>(count));
  }
  for (std::size_t i = first; i < count; ++i) {
    if (diff.full) {
      diff.changed.push_back(&view.snapshot[i]);
      continue;
    }
    auto it = view.key_revisions.find(view.keys[i]);
    // Reached only when not full, which implies that `since` has a value.
    if (it != view.key_revisions.end() && it->second > *since) diff.changed.push_back(&view.snapshot[i]);
  }
  if (!diff.full) {
    for (const auto& [revision, key] : view.removal_log) {
      if (revision > *since) diff.removed_ids.push_back(key);
    }
  }
  return diff;
}

}  // namespace brevanto::runtime
