// The smart switch: keeps the core's selected node, and the selectors of the
// smart pools, on a fast working node. Its background jobs (bootstrap after a
// core start, the patrol of the current node, the smart-pool evaluation) and
// the switch-now command share one engine: the phase, the per-node failure
// counts and cool-downs that keep failing nodes out of the candidate lists,
// and the per-pool records.
//
// The engine reaches the application only through SmartHost, measures only
// through SmartProber and reads time only from SmartClock, so its decisions
// run in tests with fakes of all three. Every engine, pool and notice mutex is
// held only for a short update and never together with an application lock.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "controller/client.hpp"
#include "domain/core_kind.hpp"
#include "domain/node.hpp"
#include "domain/rule.hpp"
#include "domain/settings.hpp"
#include "latency/latency_batch.hpp"
#include "latency/node_probe.hpp"
#include "log/app_log.hpp"

namespace brevanto::smart_switch {

using SmartInstant = std::chrono::steady_clock::time_point;

// Traffic seen over this window counts as the node being in use.
inline constexpr std::uint64_t k_traffic_window_ms = 20000;

// a + b, held at the largest value instead of wrapping.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b);
// A duration as the probe log lines print it.
std::string elapsed_text(SmartInstant::duration d);

enum class SmartPhase : std::uint8_t { Ok = 0, Suspect = 1, Probing = 2, Cooldown = 3 };
// "ok", "suspect", "probing", "cooldown".
std::string_view smart_phase_name(SmartPhase phase);

struct SmartEngineState {
  std::optional<SmartInstant> switched_at;  // last applied switch, or bootstrap confirming the current node
  std::optional<SmartInstant> verified_at;  // last verification of the current node
  std::map<std::string, SmartInstant> cooldown_until;  // ejected nodes, left out until then
  std::map<std::string, std::uint32_t> failure_counts;  // failures since the last cool-down ended
  SmartPhase phase = SmartPhase::Ok;
};

struct SmartPoolRecord {
  std::optional<std::string> kept_node_id;
  std::optional<std::uint32_t> kept_latency_ms;
  SmartInstant evaluated_at{};
  std::optional<SmartInstant> pool_switched_at;
  std::uint32_t evaluations = 0;  // evaluations without a usable result since the last good one
};

// The report of one bootstrap (and of `smart_switch_now`).
struct SmartSwitchResult {
  std::string message;
  std::optional<std::string> from_id;
  std::optional<std::string> to_id;
  std::optional<std::string> to_name;
  std::optional<std::uint32_t> latency_ms;
  std::uint32_t probed = 0;
  bool switched = false;

  bool operator==(const SmartSwitchResult&) const = default;
};
// {"switched","from_id","to_id","to_name","latency_ms","probed","message"}; none as null.
std::string smart_switch_result_json(const SmartSwitchResult& result);

struct ScanCandidate {
  std::string id;
  std::string name;
  std::uint32_t latency_ms = 0;

  bool operator==(const ScanCandidate&) const = default;
};

struct ScanGoal {
  enum class Kind { FirstVerified, BetterThan, BestOverall };
  Kind kind = Kind::BestOverall;
  std::uint32_t latency_ms = 0;  // BetterThan: the current node's latency

  static ScanGoal first_verified() { return {Kind::FirstVerified, 0}; }
  static ScanGoal better_than(std::uint32_t ms) { return {Kind::BetterThan, ms}; }
  static ScanGoal best_overall() { return {Kind::BestOverall, 0}; }
};

struct ScanOutcome {
  std::optional<ScanCandidate> candidate;  // the switched-to node, or the best for BestOverall
  std::uint32_t probed = 0;
};

// A smart pool: an explicit list of node ids, or include/exclude keywords.
struct SmartPool {
  std::string key;    // rule-set or rule id; key of its record
  std::string label;  // set name or rule payload, for the log
  std::optional<std::vector<std::string>> node_ids;  // present: explicit members
  std::vector<std::string> include;
  std::vector<std::string> exclude;

  bool operator==(const SmartPool&) const = default;
};

// The passive figures of one node's outbound over a recent window.
struct SmartTraffic {
  std::uint32_t connections = 0;
  std::uint32_t failed_connections = 0;
  std::uint32_t destinations = 0;
  std::uint32_t failed_destinations = 0;
  std::uint32_t failure_streak = 0;
};

// What the engine copies of the store, under one lock.
struct SmartStoreCopy {
  AppSettings settings;           // auto_select, runtime_source, core_type, current_node_id, probe_url
  std::vector<ProxyNode> nodes;   // the enabled subscriptions' nodes, stored order
};

// What the engine copies of the runtime.
struct SmartRuntimeCopy {
  std::optional<controller::ClashApiClient> client;
  CoreKind kind = CoreKind::Singbox;
};

// The application as the engine sees it.
class SmartHost {
 public:
  virtual ~SmartHost() = default;
  // Waits for the store lock.
  virtual SmartStoreCopy read_store() = 0;
  // None when the store lock is held at the moment.
  virtual std::optional<SmartStoreCopy> try_read_store() = 0;
  virtual AutoSelectMode read_auto_select() = 0;
  virtual std::vector<RuleSet> read_rule_sets() = 0;
  // The stored node's name, none when no stored node has the id.
  virtual std::optional<std::string> stored_node_name(const std::string& id) = 0;
  virtual bool core_running() = 0;
  virtual bool core_transitioning() = 0;
  // Waits for the runtime lock.
  virtual SmartRuntimeCopy read_runtime() = 0;
  // None when the runtime lock is held at the moment.
  virtual std::optional<SmartRuntimeCopy> try_read_runtime() = 0;
  // Figures per outbound tag; none when the runtime lock is held.
  virtual std::optional<std::unordered_map<std::string, SmartTraffic>> try_traffic(
      const std::vector<std::string>& tags, std::uint64_t window_ms) = 0;
  // The runtime's node selection as a choice that is not the user's:
  // whether the node was switched live, or the refusal's message text.
  virtual std::expected<bool, std::string> select_node(const std::string& id, bool hard_failure) = 0;
  // Selects `node_tag` in the selector `selector`: false without a controller.
  virtual std::expected<bool, std::string> live_switch(const std::string& selector, const std::string& node_tag,
                                                       bool close_connections) = 0;
  // Writes the rows' latencies onto the stored nodes and announces the
  // changes; false, writing nothing, when a store lock is held.
  virtual bool write_latencies(std::span<const latency::LatencyProgress> rows) = 0;
};

// How the engine measures: the ordered probing and the plain batch.
class SmartProber {
 public:
  virtual ~SmartProber() = default;
  virtual std::vector<latency::LatencyProgress> ordered(const std::optional<controller::ClashApiClient>& client,
                                               std::span<const ProxyNode> nodes, std::string_view probe_url,
                                               std::uint64_t timeout_ms, std::size_t concurrency) = 0;
  virtual std::vector<latency::LatencyProgress> batch(const std::optional<controller::ClashApiClient>& client,
                                             std::span<const ProxyNode> nodes, std::string_view probe_url,
                                             std::uint64_t timeout_ms, std::size_t concurrency) = 0;
};
// The real one: probe_nodes_ordered and run_latency_batch with the cache.
// `core_serves` tells whether the core behind a controller still runs and
// answers it: a failure through a core that went away is no row, as in the
// page's own batches (none: the controller's alive flag alone tells).
std::unique_ptr<SmartProber> make_latency_batch_prober(
    latency::CoreServesFn core_serves = {});

class SmartClock {
 public:
  virtual ~SmartClock() = default;
  virtual SmartInstant now() const = 0;
  virtual std::uint64_t unix_ms() const = 0;
};
const SmartClock& steady_smart_clock();

using SmartLogFn = std::function<void(LogLevel, std::string)>;
// append_app_log with the target "smart_switch".
SmartLogFn smart_switch_log();

// Failure counts beyond the table keep the last cool-down.
std::uint32_t smart_cooldown_secs(std::uint32_t failures);
void purge_expired_cooldowns(SmartEngineState& state, SmartInstant now);
// (count, cool-down seconds) after counting one more failure.
std::pair<std::uint32_t, std::uint32_t> record_probe_failure(SmartEngineState& state, const std::string& id,
                                                             SmartInstant now);
void set_smart_phase(SmartEngineState& state, SmartPhase phase, const SmartLogFn& log);

std::vector<std::string> keys_with_time_after(const std::map<std::string, SmartInstant>& map, SmartInstant t);
std::vector<std::string> keys_with_time_not_after(const std::map<std::string, SmartInstant>& map, SmartInstant t);

// At most n nodes whose rows have a latency, fastest first; ties keep row order.
std::vector<ProxyNode> fastest_probed_nodes(std::span<const latency::LatencyProgress> rows, std::span<const ProxyNode> nodes,
                                            std::size_t n);

// The nodes the running core can serve, itself or through a sidecar.
std::vector<ProxyNode> servable_candidates(std::span<const ProxyNode> nodes, CoreKind kind,
                                           const AppSettings& settings);

// The pools of the enabled rule sets, in stored order.
std::vector<SmartPool> collect_smart_pools(std::span<const RuleSet> rule_sets);
// "smart-" followed by the first 16 characters of the key.
std::string smart_selector_tag(std::string_view key);
std::vector<ProxyNode> pool_members(std::span<const ProxyNode> candidates, const SmartPool& pool);
// Seconds a pool waits after an evaluation: 600 after a good one, else
// 60 × 2^(n−1) up to 600.
std::uint32_t smart_pool_due_secs(std::uint32_t evaluations);

// The patrol's reading of the passive figures.
struct PassiveSignals {
  bool soft = false;
  bool hard = false;
  bool suspect() const { return soft || hard; }
};
PassiveSignals passive_signals(const SmartTraffic& traffic);
// Twice the median of at least two peer latencies plus 150 ms; none with
// fewer peers.
std::optional<std::uint64_t> peer_median_band(std::vector<std::uint32_t> peers);
// Whether `ms` beats `cur` by the tolerance (50 ms absolute, factor 0.75).
bool beats_by_tolerance(std::uint32_t ms, std::uint32_t cur);

using SmartJobResult = std::expected<void, std::string>;

class SmartEngine {
 public:
  SmartEngine(SmartHost& host, SmartProber& prober, const SmartClock& clock = steady_smart_clock(),
              SmartLogFn log = smart_switch_log());

  // The engine state under its mutex.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(state_mutex_);
    return f(state_);
  }
  SmartEngineState state_copy();
  std::map<std::string, SmartPoolRecord> pool_records_copy();
  void set_pool_record(const std::string& key, SmartPoolRecord record);

  void eject_failed_nodes(std::span<const latency::LatencyProgress> rows);
  std::expected<void, std::string> commit_smart_switch(const std::string& id, bool hard_failure);
  void note_round_skipped_lock_busy(std::string_view label);
  void write_smart_probe_latencies(std::span<const latency::LatencyProgress> rows);
  void touch_smart_pool_record(const std::string& key);

  std::expected<ScanOutcome, std::string> smart_recovery_scan(ScanGoal goal, std::span<const ProxyNode> candidates,
                                                              const std::string& current_id,
                                                              const std::optional<controller::ClashApiClient>& client,
                                                              const std::string& probe_url, std::string_view reason,
                                                              std::stop_token stop = {});

  std::expected<SmartSwitchResult, std::string> smart_bootstrap(std::stop_token stop = {});
  // The engine job "bootstrap": only in smart mode; errors are logged.
  SmartJobResult on_core_started_smart(std::stop_token stop = {});

  // The engine job "tick".
  SmartJobResult smart_patrol_tick(std::stop_token stop = {});

  SmartJobResult evaluate_smart_rules(const SmartPool& pool, std::span<const ProxyNode> candidates,
                                      const std::string& probe_url,
                                      const std::optional<controller::ClashApiClient>& client,
                                      std::stop_token stop = {});
  // The engine job "smart rules".
  SmartJobResult evaluate_smart_pools(std::stop_token stop = {});
  // A just-saved smart rule's pool, evaluated at once whatever its record says.
  void evaluate_saved_rule(const Rule& rule);

  const SmartClock& clock() const { return clock_; }
  void log(LogLevel level, std::string text) const { log_(level, std::move(text)); }

 private:
  void set_phase(SmartPhase phase);

  SmartHost& host_;
  SmartProber& prober_;
  const SmartClock& clock_;
  SmartLogFn log_;

  std::mutex state_mutex_;
  SmartEngineState state_;
  std::mutex pools_mutex_;
  std::map<std::string, SmartPoolRecord> pool_records_;
  std::mutex notice_mutex_;
  std::optional<SmartInstant> lock_busy_noticed_at_;
};

}  // namespace brevanto::smart_switch
