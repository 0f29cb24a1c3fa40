/*
 * Turns probe results into switching decisions and keeps the state behind them. Probe rows flow
 * three ways: failed ones raise a node's failure count and cooldown, measured ones are ranked by
 * latency, and the rows passed to the host are written as stored latencies. The free functions
 * work on the state or lists they are handed and take no lock; the engine methods wrap them,
 * guarding the state, the pool records and the lock-busy notice with a mutex each. A switch goes
 * through the host first and is recorded in the state only after the host reports success.
 */
#include <algorithm>
#include <limits>

#include "domain/node_delegation.hpp"
#include "json/text_writer.hpp"
#include "latency/latency_batch.hpp"
#include "smart_switch/smart_engine.hpp"

namespace brevanto::smart_switch {
namespace {

// Seconds of cooldown for failure counts 1, 2 and 3; a count of 4 or more gets the 1800 s below.
constexpr std::uint16_t k_cooldown_table[] = {30, 120, 600};
constexpr std::uint32_t k_cooldown_beyond_table = 1800;
constexpr auto k_lock_busy_notice_gap = std::chrono::seconds(60);

// Cooldowns are measured on the steady clock, so a change of the system time neither shortens nor
// stretches them. Wall time is given out separately as Unix milliseconds.
class SteadyClock final : public SmartClock {
 public:
  SmartInstant now() const override { return std::chrono::steady_clock::now(); }
  std::uint64_t unix_ms() const override {
    // A time before 1970 is raised to 0, because casting a negative number to unsigned would give
    // a huge one.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, system_clock().now_ms()));
  }
};

// Adapts the latency module's two entry points to the prober interface, handing the same
// `core_serves_` callback to both.
class BatchProber final : public SmartProber {
 public:
  explicit BatchProber(latency::CoreServesFn core_serves)
      : core_serves_(std::move(core_serves)) {}

  std::vector<latency::LatencyProgress> ordered(const std::optional<controller::ClashApiClient>& client,
                                       std::span<const ProxyNode> nodes, std::string_view probe_url,
                                       std::uint64_t timeout_ms, std::size_t concurrency) override {
    return latency::probe_nodes_ordered(client, nodes, probe_url, timeout_ms, concurrency, {}, core_serves_);
  }
  std::vector<latency::LatencyProgress> batch(const std::optional<controller::ClashApiClient>& client,
                                     std::span<const ProxyNode> nodes, std::string_view probe_url,
                                     std::uint64_t timeout_ms, std::size_t concurrency) override {
    // The options hold their own string, so the URL view is copied here.
    return latency::run_latency_batch(nodes, latency::BatchOptions{.timeout_ms = timeout_ms,
                                                 .concurrency = concurrency,
                                                 .probe_url = std::string(probe_url),
                                                 .controller = client,
                                                 .core_serves = core_serves_});
  }

 private:
  latency::CoreServesFn core_serves_;
};

std::string fmt_phase_change(SmartPhase from, SmartPhase to) {
  return "phase " + std::string(smart_phase_name(from)) + " → " + std::string(smart_phase_name(to));
}

void optional_string(json::TextWriter& w, const std::optional<std::string>& v) {
  if (v) w.string(*v);
  else w.null();
}

}  // namespace

std::string_view smart_phase_name(SmartPhase phase) {
  switch (phase) {
    case SmartPhase::Ok: return "ok";
    case SmartPhase::Suspect: return "suspect";
    case SmartPhase::Probing: return "probing";
    case SmartPhase::Cooldown: return "cooldown";
  }
  // Reached only by a value that has no case above. Leaving out a `default` lets the compiler warn
  // when a new phase lacks a name.
  return "ok";
}

// Absent values are written as null instead of being left out, so a reader finds the same seven
// keys in each result.
std::string smart_switch_result_json(const SmartSwitchResult& r) {
  json::TextWriter w;
  w.begin_object();
  w.key("switched");
  w.boolean(r.switched);
  w.key("from_id");
  optional_string(w, r.from_id);
  w.key("to_id");
  optional_string(w, r.to_id);
  w.key("to_name");
  optional_string(w, r.to_name);
  w.key("latency_ms");
  if (r.latency_ms) w.unsigned_int(*r.latency_ms);
  else w.null();
  w.key("probed");
  w.unsigned_int(r.probed);
  w.key("message");
  w.string(r.message);
  w.end_object();
  return w.take();
}

std::unique_ptr<SmartProber> make_latency_batch_prober(
    latency::CoreServesFn core_serves) {
  return std::make_unique<BatchProber>(std::move(core_serves));
}

// The clock is built on the first call, which C++ makes thread-safe, and the reference stays good
// until the program's static objects are destroyed.
const SmartClock& steady_smart_clock() {
  static const SteadyClock clock;
  return clock;
}

SmartLogFn smart_switch_log() {
  return [](LogLevel level, std::string text) { append_app_log(level, "smart_switch", std::move(text)); };
}

std::uint32_t smart_cooldown_secs(std::uint32_t failures) {
  // Without this case, `failures - 1` would wrap round and index far outside the table. Counts 0
  // and 1 thus both give 30 s, 3 gives 600 s and 4 gives 1800 s.
  if (failures == 0) return k_cooldown_table[0];
  if (failures <= std::size(k_cooldown_table)) return k_cooldown_table[failures - 1];
  return k_cooldown_beyond_table;
}

// Strictly later: an entry exactly at `t` is left to keys_with_time_not_after, so the two
// functions split the map without overlap.
std::vector<std::string> keys_with_time_after(const std::map<std::string, SmartInstant>& map, SmartInstant t) {
  std::vector<std::string> out;
  for (const auto& [id, at] : map)
    if (at > t) out.push_back(id);
  return out;
}

std::vector<std::string> keys_with_time_not_after(const std::map<std::string, SmartInstant>& map, SmartInstant t) {
  std::vector<std::string> out;
  for (const auto& [id, at] : map)
    if (at <= t) out.push_back(id);
  return out;
}

// A cooldown that ends exactly at `now` counts as over. The failure count goes with it, so the
// node's next failure counts as its first again and costs 30 s. The ids are collected beforehand,
// because erasing from a map while looping over it would invalidate the loop's iterator.
void purge_expired_cooldowns(SmartEngineState& state, SmartInstant now) {
  for (const auto& id : keys_with_time_not_after(state.cooldown_until, now)) {
    state.cooldown_until.erase(id);
    state.failure_counts.erase(id);
  }
}

// Returns the new count and the cooldown in seconds. The cooldown restarts from `now` and is not
// added to what was left: a third failure sets the end to `now` plus 600 s. An id not seen before
// starts from a count of 0.
std::pair<std::uint32_t, std::uint32_t> record_probe_failure(SmartEngineState& state, const std::string& id,
                                                             SmartInstant now) {
  auto& count = state.failure_counts[id];
  // Stops at the maximum, since wrapping to 0 would drop a constantly failing node back to the
  // shortest cooldown.
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  const auto secs = smart_cooldown_secs(count);
  state.cooldown_until[id] = now + std::chrono::seconds(secs);
  return {count, secs};
}

// Staying in the same phase logs nothing. The message is built before the assignment because it
// needs the old phase.
void set_smart_phase(SmartEngineState& state, SmartPhase phase, const SmartLogFn& log) {
  if (state.phase == phase) return;
  log(LogLevel::Debug, fmt_phase_change(state.phase, phase));
  state.phase = phase;
}

// Matches rows to nodes by id and returns copies of at most `n` nodes, fastest first. Rows without
// a latency or without a matching node are skipped.
std::vector<ProxyNode> fastest_probed_nodes(std::span<const latency::LatencyProgress> rows, std::span<const ProxyNode> nodes,
                                            std::size_t n) {
  std::vector<std::pair<std::uint32_t, const ProxyNode*>> pairs;
  for (const auto& row : rows) {
    if (!row.latency_ms) continue;
    auto found = std::ranges::find_if(nodes, [&](const ProxyNode& node) { return node.id == row.id; });
    // Pointers into `nodes` spare copying whole nodes during the sort; they are used only within
    // this call.
    if (found != nodes.end()) pairs.emplace_back(*row.latency_ms, &*found);
  }
  // The sort is stable, so equal latencies keep row order: 80, 40, 80 with `n` = 2 gives the 40
  // and then the first 80.
  std::ranges::stable_sort(pairs, {}, &std::pair<std::uint32_t, const ProxyNode*>::first);
  std::vector<ProxyNode> out;
  for (std::size_t i = 0; i < pairs.size() && i < n; ++i) out.push_back(*pairs[i].second);
  return out;
}

std::vector<ProxyNode> servable_candidates(std::span<const ProxyNode> nodes, CoreKind kind,
                                           const AppSettings& settings) {
  std::vector<ProxyNode> out;
  // A node the core cannot run still counts when the settings delegate it to the sidecar.
  for (const auto& node : nodes)
    if (!unsupported_reason(kind, node) || node_delegated_to_sidecar(settings, node)) out.push_back(node);
  return out;
}

SmartEngine::SmartEngine(SmartHost& host, SmartProber& prober, const SmartClock& clock, SmartLogFn log)
    : host_(host), prober_(prober), clock_(clock), log_(std::move(log)) {}

// Hands out a snapshot, so callers can read it without holding the lock; the live state may move
// on meanwhile.
SmartEngineState SmartEngine::state_copy() {
  std::lock_guard lock(state_mutex_);
  return state_;
}

std::map<std::string, SmartPoolRecord> SmartEngine::pool_records_copy() {
  std::lock_guard lock(pools_mutex_);
  return pool_records_;
}

void SmartEngine::set_pool_record(const std::string& key, SmartPoolRecord record) {
  std::lock_guard lock(pools_mutex_);
  pool_records_[key] = std::move(record);
}

void SmartEngine::set_phase(SmartPhase phase) {
  std::lock_guard lock(state_mutex_);
  set_smart_phase(state_, phase, log_);
}

// Rows with a latency or an empty id are passed over. The whole batch is recorded under one lock
// and with one time, so readers see all of its failures or none, and equal counts end their
// cooldowns together.
void SmartEngine::eject_failed_nodes(std::span<const latency::LatencyProgress> rows) {
  std::lock_guard lock(state_mutex_);
  const auto now = clock_.now();
  for (const auto& row : rows) {
    if (row.latency_ms || row.id.empty()) continue;
    const auto [count, secs] = record_probe_failure(state_, row.id, now);
    log_(LogLevel::Info, "eject " + row.name + " (" + std::to_string(count) + "x, " + std::to_string(secs) +
                             "s): " + row.error.value_or("probe failed"));
  }
}

// The name is looked up first, so an unknown id fails before the host is asked to select anything.
// Each failure returns before the engine's state is touched, leaving the phase and times as they
// were.
std::expected<void, std::string> SmartEngine::commit_smart_switch(const std::string& id, bool hard_failure) {
  const auto name = host_.stored_node_name(id);
  if (!name) return std::unexpected("node " + id + " missing");
  const auto tag = latency::probe_node_tag(id);
  auto selected = host_.select_node(id, hard_failure);
  if (!selected) {
    log_(LogLevel::Error, "select_node_live failed for " + *name + " (" + tag + "): " + selected.error());
    return std::unexpected(selected.error());
  }
  // The host has two ways to say no: an error, handled above, and a successful call that returns
  // false, which becomes an error text here.
  if (!*selected) return std::unexpected("core not running");
  log_(LogLevel::Debug, "applied switch → " + *name + " (hard_fail=" + (hard_failure ? "true" : "false") + ")");
  // Locked only now, so the host call does not hold up other users of the state.
  std::lock_guard lock(state_mutex_);
  const auto now = clock_.now();
  state_.switched_at = now;
  set_smart_phase(state_, SmartPhase::Cooldown, log_);
  state_.verified_at = now;
  return {};
}

// One timestamp serves all labels, so a notice for one also silences the others. After a notice at
// 0 s, a busy lock at 30 s is silent and one at 60 s is logged again. Silent calls leave the
// timestamp alone and so do not extend the gap.
void SmartEngine::note_round_skipped_lock_busy(std::string_view label) {
  std::lock_guard lock(notice_mutex_);
  const auto now = clock_.now();
  if (lock_busy_noticed_at_ && now - *lock_busy_noticed_at_ < k_lock_busy_notice_gap) return;
  log_(LogLevel::Info, "round skipped: " + std::string(label) + " lock busy — will retry next tick");
  lock_busy_noticed_at_ = now;
}

// A false result from the host is only noted; these latencies are not kept for another attempt
// here.
void SmartEngine::write_smart_probe_latencies(std::span<const latency::LatencyProgress> rows) {
  if (!host_.write_latencies(rows)) note_round_skipped_lock_busy("store (latency write)");
}

// The first touch creates the record with one evaluation; later ones renew the time and raise the
// count, which stops at its maximum. Other fields of an existing record stay as they are, unlike
// with set_pool_record, which replaces it whole.
void SmartEngine::touch_smart_pool_record(const std::string& key) {
  std::lock_guard lock(pools_mutex_);
  const auto now = clock_.now();
  auto found = pool_records_.find(key);
  if (found == pool_records_.end()) {
    pool_records_.emplace(key, SmartPoolRecord{.evaluated_at = now, .evaluations = 1});
    return;
  }
  found->second.evaluated_at = now;
  if (found->second.evaluations < std::numeric_limits<std::uint32_t>::max()) ++found->second.evaluations;
}

std::string elapsed_text(SmartInstant::duration d) {
  return latency::format_probe_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // Adding in 64 bits keeps the carry, so 4294967295 + 1 is cut to 4294967295 instead of wrapping
  // to 0.
  const std::uint64_t sum = std::uint64_t{a} + b;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace brevanto::smart_switch
