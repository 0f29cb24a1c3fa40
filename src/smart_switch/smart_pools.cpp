// Smart pools: rule sets and rules that send traffic to the fastest of a
// group of nodes. Each pool has a selector in the running core; an evaluation
// probes the pool's best-ranked members and keeps, or switches the selector
// to, the fastest one. Pools are evaluated whatever `auto_select` says.
#include <algorithm>
#include <limits>
#include <set>

#include "domain/pool_keywords.hpp"
#include "smart_switch/smart_engine.hpp"

namespace brevanto::smart_switch {
namespace {

constexpr auto k_pool_quiet_after_switch = std::chrono::seconds(210);
constexpr std::size_t k_members_probed = 8;
constexpr std::uint64_t k_pool_probe_timeout_ms = 2500;
constexpr std::size_t k_pool_probe_concurrency = 4;
constexpr std::uint32_t k_keep_tolerance_ms = 50;
constexpr double k_keep_factor = 0.75;
// Puts a member with no stored latency behind those measured below 8 s, so it gets one of the
// probe places only when these leave room.
constexpr std::uint32_t k_unmeasured_rank_ms = 8000;

// The kept node stays while the best member does not beat it by the tolerance.
bool keeps(std::uint32_t cur, std::uint32_t best) {
  // A gain above 50 ms switches and one below 50 ms does not. At exactly 50 ms the factor decides:
  // from 200 to 150 switches, since 150 is not above 0.75 of 200, while from 300 to 250 stays.
  if (saturating_add(best, k_keep_tolerance_ms) < cur) return false;
  // Taken as zero when the best member is slower than the kept one, since the unsigned subtraction
  // would wrap to a huge gain.
  const std::uint32_t gain = best > cur ? 0 : cur - best;
  return gain < k_keep_tolerance_ms || static_cast<double>(best) > k_keep_factor * static_cast<double>(cur);
}

}  // namespace

std::vector<SmartPool> collect_smart_pools(std::span<const RuleSet> rule_sets) {
  std::vector<SmartPool> pools;
  for (const auto& set : rule_sets) {
    if (!set.enabled) continue;
    switch (set.strategy) {
      case RuleSetStrategy::Node:
        // With fewer than two nodes there is nothing to choose between, so no pool is made.
        if (set.node_ids.size() >= 2) pools.push_back({.key = set.id, .label = set.name, .node_ids = set.node_ids});
        break;
      case RuleSetStrategy::Filter:
        pools.push_back(
            {.key = set.id, .label = set.name, .include = set.smart_include, .exclude = set.smart_exclude});
        break;
      case RuleSetStrategy::Smart:
        // Such a set gives one pool for each enabled smart rule, keyed by the rule and not by the
        // set, so each rule has its own record and selector.
        for (const auto& rule : set.rules) {
          if (!rule.enabled || rule.target != RuleTarget::Smart) continue;
          pools.push_back(
              {.key = rule.id, .label = rule.payload, .include = rule.smart_include, .exclude = rule.smart_exclude});
        }
        break;
      default: break;
    }
  }
  return pools;
}

// Only the first 16 characters of the key are used, so keys must differ within them to get
// selectors of their own. A shorter key goes in whole.
std::string smart_selector_tag(std::string_view key) { return "smart-" + std::string(key.substr(0, 16)); }

std::vector<ProxyNode> pool_members(std::span<const ProxyNode> candidates, const SmartPool& pool) {
  std::vector<ProxyNode> out;
  // A fixed list of ids takes the place of the keywords. Ids that are not among the candidates
  // drop out silently, so the result can be shorter than the list or empty.
  if (pool.node_ids) {
    const std::set<std::string> ids(pool.node_ids->begin(), pool.node_ids->end());
    for (const auto& node : candidates)
      if (ids.contains(node.id)) out.push_back(node);
    return out;
  }
  const auto keywords = prepare_pool_keywords(pool.include, pool.exclude);
  for (const auto& node : candidates)
    if (pool_keyword_matches(node.name, keywords)) out.push_back(node);
  return out;
}

std::uint32_t smart_pool_due_secs(std::uint32_t evaluations) {
  if (evaluations == 0) return 600;
  // Counts 1 to 4 give 60, 120, 240 and 480 s; from 5 on the shift gives 960, which is cut to 600.
  // The limit on the exponent also keeps the shift within the width of the type. A count of 0,
  // which a round that keeps or switches a node writes, waits the full 600 s.
  const std::uint32_t exponent = std::min<std::uint32_t>(evaluations - 1, 4);
  return std::min<std::uint32_t>(60u << exponent, 600);
}

// Checks whether the pool is due, probes its best-ranked members, then keeps the present node or
// moves the selector. Success also covers a pool that is not due, has no members or whose members
// all failed; an error means an abort or a switch that was not made. pools_mutex_ is released
// during the probes and the switch, so other pool work is not held up by the network.
SmartJobResult SmartEngine::evaluate_smart_rules(const SmartPool& pool, std::span<const ProxyNode> candidates,
                                                 const std::string& probe_url,
                                                 const std::optional<controller::ClashApiClient>& client,
                                                 std::stop_token stop) {
  const auto selector = smart_selector_tag(pool.key);
  {
    std::lock_guard lock(pools_mutex_);
    // A pool without a record is due at once.
    if (auto found = pool_records_.find(pool.key); found != pool_records_.end()) {
      const auto& record = found->second;
      const auto now = clock_.now();
      if (record.pool_switched_at && now - *record.pool_switched_at < k_pool_quiet_after_switch) return {};
      if (now - record.evaluated_at < std::chrono::seconds(smart_pool_due_secs(record.evaluations))) return {};
    }
  }
  std::vector<std::string> ejected;
  {
    std::lock_guard lock(state_mutex_);
    // The same cool-downs that the recovery scan reads, so a node put aside there is not offered
    // to a pool either.
    ejected = keys_with_time_after(state_.cooldown_until, clock_.now());
  }
  auto members = pool_members(candidates, pool);
  if (members.empty()) return {};
  // Done after the test for an empty pool on purpose of order: a pool whose members are all
  // ejected goes on with an empty list, is not probed, and ends as a failed round that touches its
  // record.
  std::erase_if(members, [&](const ProxyNode& n) { return std::ranges::find(ejected, n.id) != ejected.end(); });
  // Ranked by stored latency, with the name settling ties, so the cut to eight members picks the
  // same ones whatever order the candidates came in.
  std::ranges::stable_sort(members, [](const ProxyNode& a, const ProxyNode& b) {
    const auto la = a.latency_ms.value_or(k_unmeasured_rank_ms), lb = b.latency_ms.value_or(k_unmeasured_rank_ms);
    if (la != lb) return la < lb;
    return a.name < b.name;
  });
  if (members.size() > k_members_probed) members.resize(k_members_probed);

  const auto rows = members.empty() ? std::vector<latency::LatencyProgress>{}
                                    : prober_.ordered(client, members, probe_url, k_pool_probe_timeout_ms,
                                                      k_pool_probe_concurrency);
  if (stop.stop_requested()) return std::unexpected("aborted");
  if (!rows.empty()) write_smart_probe_latencies(rows);

  const latency::LatencyProgress* best = nullptr;
  for (const auto& row : rows)
    if (row.latency_ms && (!best || *row.latency_ms < *best->latency_ms)) best = &row;
  // A member without a row was left unmeasured (the core went away under
  // its probe): the round gives no verdict and counts as no failure.
  if (!best && rows.size() < members.size()) return {};
  if (!best) {
    touch_smart_pool_record(pool.key);
    log_(LogLevel::Info, "smart pool " + pool.label + ": all " + std::to_string(members.size()) +
                             " probed members failed");
    return {};
  }
  const std::string best_id = best->id, best_name = best->name;
  const std::uint32_t best_ms = *best->latency_ms;

  {
    std::lock_guard lock(pools_mutex_);
    const auto now = clock_.now();
    // Looked up again because the lock was released during the probes, and evaluate_saved_rule()
    // may have erased the record meanwhile.
    auto found = pool_records_.find(pool.key);
    if (found != pool_records_.end()) {
      auto& record = found->second;
      if (record.kept_node_id == best_id) {
        // The record is rebuilt with the new latency and a cleared count, but keeps the time of
        // the last switch, as no switch takes place.
        record = SmartPoolRecord{.kept_node_id = best_id, .kept_latency_ms = best_ms, .evaluated_at = now,
                                 .pool_switched_at = record.pool_switched_at, .evaluations = 0};
        log_(LogLevel::Info, "smart pool " + pool.label + ": " + best_name + " still best (" +
                                 std::to_string(best_ms) + "ms)");
        return {};
      }
      // A record with no kept node or no latency has nothing to compare with and falls through to
      // the switch.
      if (record.kept_node_id && record.kept_latency_ms && keeps(*record.kept_latency_ms, best_ms)) {
        const auto cur = *record.kept_latency_ms;
        record.evaluated_at = now;
        record.evaluations = 0;
        std::string kept_name = "?";
        for (const auto& node : candidates)
          if (node.id == *record.kept_node_id) {
            kept_name = node.name;
            break;
          }
        log_(LogLevel::Info, "smart pool " + pool.label + " keep " + kept_name + " (cur=" + std::to_string(cur) +
                                 "ms best=" + std::to_string(best_ms) + "ms tol=" +
                                 std::to_string(k_keep_tolerance_ms) + ")");
        return {};
      }
    }
  }

  // The node may have been removed from the store while it was being probed, so it is looked up
  // once more before traffic is sent to it.
  if (!host_.stored_node_name(best_id)) return std::unexpected("node " + best_id + " missing");
  auto switched = host_.live_switch(selector, latency::probe_node_tag(best_id), false);
  if (!switched) {
    touch_smart_pool_record(pool.key);
    return std::unexpected(switched.error());
  }
  // The call has three outcomes: an error, false when no core took the switch, and true when it
  // was made. Both failures touch the record, so the pool is not tried again at every tick.
  if (!*switched) {
    touch_smart_pool_record(pool.key);
    return std::unexpected("core not running");
  }
  {
    std::lock_guard lock(pools_mutex_);
    const auto now = clock_.now();
    // Written only after the core has accepted the switch, so a failed attempt never appears as
    // the kept node.
    pool_records_[pool.key] = SmartPoolRecord{.kept_node_id = best_id, .kept_latency_ms = best_ms,
                                              .evaluated_at = now, .pool_switched_at = now, .evaluations = 0};
  }
  log_(LogLevel::Info, "smart rule " + pool.label + " → " + best_name + " (" + std::to_string(best_ms) +
                           "ms, group=" + selector + ")");
  return {};
}

SmartJobResult SmartEngine::evaluate_smart_pools(std::stop_token stop) {
  if (!host_.core_running()) return {};
  const auto rule_sets = host_.read_rule_sets();
  const auto pools = collect_smart_pools(rule_sets);
  {
    std::set<std::string> keys;
    for (const auto& pool : pools) keys.insert(pool.key);
    std::lock_guard lock(pools_mutex_);
    // Done before the return for an empty list, so records also go when the last pool does. A pool
    // that was disabled for a round and comes back has no record and is due at once.
    std::erase_if(pool_records_, [&](const auto& entry) { return !keys.contains(entry.first); });
  }
  if (pools.empty()) return {};
  const auto store = host_.read_store();
  const auto runtime = host_.read_runtime();
  if (!runtime.client) return {};
  const auto candidates = servable_candidates(store.nodes, runtime.kind, store.settings);
  for (const auto& pool : pools) {
    if (stop.stop_requested()) return std::unexpected("aborted");
    // An error in one pool is logged and the next pool still gets its turn. An abort lands here as
    // well, and the check at the head of the loop then ends the round if pools remain.
    if (auto done = evaluate_smart_rules(pool, candidates, store.settings.probe_url, runtime.client, stop); !done) {
      log_(LogLevel::Info, "smart pool " + pool.label + ": " + done.error());
    }
  }
  return {};
}

void SmartEngine::evaluate_saved_rule(const Rule& rule) {
  if (!rule.enabled || rule.target != RuleTarget::Smart) return;
  // Built with the same key and fields as collect_smart_pools() uses for a rule, so both paths
  // share one record and one selector.
  const SmartPool pool{.key = rule.id, .label = rule.payload, .include = rule.smart_include,
                       .exclude = rule.smart_exclude};
  if (!host_.core_running()) return;
  const auto store = host_.read_store();
  const auto runtime = host_.read_runtime();
  if (!runtime.client) return;
  const auto candidates = servable_candidates(store.nodes, runtime.kind, store.settings);
  {
    std::lock_guard lock(pools_mutex_);
    // Without its record the pool is due at once, whatever time was left to wait. The kept node is
    // forgotten too, so the fastest member is taken with no tolerance applied.
    pool_records_.erase(pool.key);
  }
  (void)evaluate_smart_rules(pool, candidates, store.settings.probe_url, runtime.client);
}

}  // namespace brevanto::smart_switch
