// The bootstrap: after a core start in smart mode (and on the user's
// switch-now), probe every node the core can serve and move to the best
// verified one, or confirm that the current node already is it.
#include "smart_switch/smart_engine.hpp"

namespace brevanto::smart_switch {

// Runs the probe-and-switch pass in a fixed order: cheap refusals, cool-down purge and phase
// Probing, the scan, a second mode check, then the commit. Ordinary refusals return a result whose
// message names the reason; the error channel carries only scan and commit failures. The start job
// logs such an error as a warning and still reports success.
SmartJobResult SmartEngine::on_core_started_smart(std::stop_token stop) {
  if (host_.read_auto_select() != AutoSelectMode::Smart) return {};
  log_(LogLevel::Info, "core started with smart mode on — bootstrap");
  if (auto result = smart_bootstrap(stop); !result) log_(LogLevel::Warn, "start bootstrap: " + result.error());
  return {};
}

std::expected<SmartSwitchResult, std::string> SmartEngine::smart_bootstrap(std::stop_token stop) {
  log_(LogLevel::Info, "bootstrap probe started");
  SmartSwitchResult result;
  if (!host_.core_running()) {
    log_(LogLevel::Warn, "bootstrap skipped: core not running");
    result.message = "core not running";
    return result;
  }
  // One copy serves the three early checks and the scan, so they cannot
  // disagree about the settings.
  auto store = host_.read_store();
  const auto& settings = store.settings;
  // Like the core-running check, these refusals return before the phase is touched, so the phase
  // already set stays.
  if (parse_runtime_source(settings.runtime_source)) {
    log_(LogLevel::Warn, "bootstrap skipped: custom runtime mode");
    result.message = "custom runtime mode";
    return result;
  }
  if (parse_core_kind(settings.core_type) == CoreKind::Xray) {
    log_(LogLevel::Warn, "bootstrap skipped: Xray core (no connection journal)");
    result.message = "smart switch requires the sing-box core";
    return result;
  }
  {
    // The braces release the mutex before read_runtime waits for the runtime lock. Once Probing is
    // set, an early return with a message must put the phase back to Ok itself.
    std::lock_guard lock(state_mutex_);
    purge_expired_cooldowns(state_, clock_.now());
    set_smart_phase(state_, SmartPhase::Probing, log_);
  }
  // Filled before the remaining exits, so their results name the starting node too.
  result.from_id = settings.current_node_id;
  const auto runtime = host_.read_runtime();
  // Filters by the kind the runtime reports, not by settings.core_type.
  const auto candidates = servable_candidates(store.nodes, runtime.kind, settings);
  if (candidates.empty()) {
    set_phase(SmartPhase::Ok);
    log_(LogLevel::Warn, "bootstrap: no nodes");
    result.message = "no nodes";
    return result;
  }
  if (!runtime.client) {
    set_phase(SmartPhase::Ok);
    log_(LogLevel::Warn, "bootstrap: clash api unavailable");
    result.message = "clash api unavailable";
    return result;
  }
  const std::string current = settings.current_node_id.value_or("");
  // With this goal the scan only names the best node; switching is left to the commit below.
  auto scan = smart_recovery_scan(ScanGoal::best_overall(), candidates, current, runtime.client, settings.probe_url,
                                  "bootstrap", stop);
  if (!scan) return std::unexpected(scan.error());
  result.probed = scan->probed;
  // Read afresh, because the mode may have changed during the scan and the copied settings would
  // not show it.
  if (host_.read_auto_select() != AutoSelectMode::Smart) {
    set_phase(SmartPhase::Ok);
    log_(LogLevel::Info, "bootstrap cancelled before apply");
    result.message = "cancelled";
    return result;
  }
  if (!scan->candidate) {
    set_phase(SmartPhase::Ok);
    log_(LogLevel::Warn, "bootstrap: no verified node (probed=" + std::to_string(scan->probed) + ")");
    result.message = "all probes failed";
    return result;
  }
  const auto& best = *scan->candidate;
  result.to_id = best.id;
  result.to_name = best.name;
  result.latency_ms = best.latency_ms;
  // The to_ fields are already filled: if node "a" is current and best, from_id and to_id are both
  // "a" and switched stays false.
  if (best.id == current) {
    {
      std::lock_guard lock(state_mutex_);
      // One clock reading gives both stamps the same instant; switched_at moves although no switch
      // happened.
      const auto now = clock_.now();
      state_.switched_at = now;
      state_.verified_at = now;
      set_smart_phase(state_, SmartPhase::Ok, log_);
    }
    log_(LogLevel::Info, "bootstrap: already best " + best.name + " (" + std::to_string(best.latency_ms) +
                             "ms, verified)");
    result.message = "already best";
    return result;
  }
  // Passes false for hard_failure, since this move seeks a better node. On error the filled result
  // is dropped.
  if (auto committed = commit_smart_switch(best.id, false); !committed) return std::unexpected(committed.error());
  log_(LogLevel::Info, "bootstrap: " + (current.empty() ? std::string("—") : current) + " → " + best.name + " (" +
                           std::to_string(best.latency_ms) + "ms, probed=" + std::to_string(scan->probed) + ")");
  result.message = "switched";
  result.switched = true;
  return result;
}

}  // namespace brevanto::smart_switch
