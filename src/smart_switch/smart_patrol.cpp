// The patrol: one look per engine tick at the node the core uses in smart
// mode. A two-stage probe (a fast bar, then a generous confirm bar) and the
// passive figures of the node's recent connections decide between nothing,
// waiting out a cool-down, and a recovery scan. It never waits for the store
// or the runtime: a held lock skips the tick.
#include <algorithm>
#include <limits>

#include "latency/latency_batch.hpp"
#include "smart_switch/smart_engine.hpp"

namespace brevanto::smart_switch {
namespace {

constexpr std::uint64_t k_fast_bar_ms = 2500;
constexpr std::uint64_t k_confirm_bar_ms = 5000;
// These two limits split the time after a switch. Below 120 s a node that answers its probe is
// left alone; from 120 s to 210 s only a hard passive signal leads to a scan; after that a soft
// signal or a due health check does too. A dead exit is scanned for at any time.
constexpr auto k_fresh_switch = std::chrono::seconds(120);
constexpr auto k_cooldown_end = std::chrono::seconds(210);
constexpr auto k_health_interval = std::chrono::seconds(600);

const char* bool_text(bool b) { return b ? "true" : "false"; }

bool health_due(const SmartEngineState& state, SmartInstant now) {
  // A node never verified counts as due, so the first undisturbed tick with no verified_at leads
  // to a scan even if the node looks healthy.
  return !state.verified_at || now - *state.verified_at >= k_health_interval;
}

}  // namespace

PassiveSignals passive_signals(const SmartTraffic& t) {
  PassiveSignals s;
  // With 20 connections, 3 failures make exactly 0.15 and count as soft if they hit two
  // destinations; 3 failures to one destination do not, since that site may itself be down. The
  // count test comes first and keeps the division away from zero.
  s.soft = t.connections >= 5 &&
           static_cast<double>(t.failed_connections) / static_cast<double>(t.connections) >= 0.15 &&
           t.failed_destinations >= 2;
  // Needs no minimum of connections: five failures in a row are enough, or three in a row when at
  // least two destinations are affected.
  s.hard = t.failure_streak >= 5 || (t.failed_destinations >= 2 && t.failure_streak >= 3);
  return s;
}

std::optional<std::uint64_t> peer_median_band(std::vector<std::uint32_t> peers) {
  if (peers.size() < 2) return std::nullopt;
  std::ranges::sort(peers);
  // With an even count this takes the upper of the two middle values: 100 and 300 give 300, and so
  // a band of 750 ms.
  const std::uint64_t median = peers[peers.size() / 2];
  // Worked out in 64 bits, so doubling a large 32-bit latency cannot wrap before the cap below is
  // applied.
  const std::uint64_t band = 2 * median + 150;
  return std::min<std::uint64_t>(band, std::numeric_limits<std::uint32_t>::max());
}

// Cheap gates come first, then the probes, then the decision. An empty success covers both a
// skipped tick and a finished one; an error means that the round was aborted or that the scan
// failed. Phase changes are made under state_mutex_, which is not held while probing or scanning.
SmartJobResult SmartEngine::smart_patrol_tick(std::stop_token stop) {
  const auto tick_start = clock_.now();
  auto store = host_.try_read_store();
  if (!store) {
    note_round_skipped_lock_busy("store");
    return {};
  }
  const auto& settings = store->settings;
  if (parse_runtime_source(settings.runtime_source) || settings.auto_select != AutoSelectMode::Smart ||
      !host_.core_running()) {
    return {};
  }
  auto runtime = host_.try_read_runtime();
  if (!runtime) {
    note_round_skipped_lock_busy("runtime");
    return {};
  }
  const auto candidates = servable_candidates(store->nodes, runtime->kind, settings);
  if (!settings.current_node_id) return {};
  const std::string current_id = *settings.current_node_id;
  auto found = std::ranges::find_if(candidates, [&](const ProxyNode& n) { return n.id == current_id; });
  // A current node that is not among the servable candidates is neither probed nor replaced by the
  // patrol.
  if (found == candidates.end()) return {};
  const ProxyNode current = *found;
  const std::string tag = latency::probe_node_tag(current.id);

  auto traffic_map = host_.try_traffic({tag}, k_traffic_window_ms);
  if (!traffic_map) {
    note_round_skipped_lock_busy("runtime");
    return {};
  }
  SmartTraffic traffic;
  if (auto t = traffic_map->find(tag); t != traffic_map->end()) traffic = t->second;
  const auto signals = passive_signals(traffic);
  if (!runtime->client) return {};
  const auto& client = runtime->client;
  const std::span<const ProxyNode> only(&current, 1);

  // The fast bar, then the confirm bar after a failure.
  const auto patrol_start = clock_.now();
  auto rows = prober_.batch(client, only, settings.probe_url, k_fast_bar_ms, 1);
  // Checked straight after the probe, so a round that was told to stop neither stores a latency
  // nor counts a failure against the node.
  if (stop.stop_requested()) return std::unexpected("aborted");
  // No row: the core went away under the probe (a restart of ours), which
  // says nothing of the node; the next tick measures it again.
  if (rows.empty()) return {};
  if (clock_.now() - patrol_start > std::chrono::milliseconds(k_fast_bar_ms)) {
    log_(LogLevel::Debug, "patrol: fast bar took " + elapsed_text(clock_.now() - patrol_start) + " (budget " +
                              std::to_string(k_fast_bar_ms) + "ms) — probe layer queuing");
  }
  // Stays empty only if both bars fail, which is what exit_dead means below. A node that answers
  // in 3200 ms misses the fast bar but passes the confirm bar and is kept.
  std::optional<std::uint32_t> exit_ms;
  bool confirmed = false;
  if (!rows.empty() && rows.front().latency_ms) {
    exit_ms = rows.front().latency_ms;
  } else {
    const auto confirm_start = clock_.now();
    rows = prober_.batch(client, only, settings.probe_url, k_confirm_bar_ms, 1);
    if (stop.stop_requested()) return std::unexpected("aborted");
    if (rows.empty()) return {};
    if (clock_.now() - confirm_start > std::chrono::milliseconds(k_confirm_bar_ms)) {
      log_(LogLevel::Debug, "patrol: confirm bar took " + elapsed_text(clock_.now() - confirm_start) + " (budget " +
                                std::to_string(k_confirm_bar_ms) + "ms) — probe layer queuing");
    }
    if (!rows.empty() && rows.front().latency_ms) {
      exit_ms = rows.front().latency_ms;
      confirmed = true;
    }
  }
  log_(LogLevel::Debug, "tick timing: gates=" + elapsed_text(patrol_start - tick_start) +
                            " patrol=" + elapsed_text(clock_.now() - patrol_start));
  if (exit_ms && confirmed) {
    log_(LogLevel::Info, "patrol: " + current.name + " failed the fast bar, generous confirm " +
                             std::to_string(*exit_ms) + "ms — alive, keeping");
  } else if (exit_ms) {
    log_(LogLevel::Trace, "patrol: " + current.name + " " + std::to_string(*exit_ms) + "ms ok");
  }
  log_(LogLevel::Debug, "stage: post-trace");
  if (exit_ms) {
    // Only a measured latency is written here; a dead exit adds no row of its own.
    const latency::LatencyProgress row{.id = current.id, .name = current.name, .method = "clash_api",
                              .latency_ms = exit_ms, .tested = clock_.unix_ms()};
    write_smart_probe_latencies(std::span(&row, 1));
  }
  log_(LogLevel::Debug, "stage: latency written");
  const bool exit_dead = !exit_ms;

  SmartPhase phase;
  bool due;
  {
    std::lock_guard lock(state_mutex_);
    phase = state_.phase;
  }
  log_(LogLevel::Debug, "stage: ctrl phase read (" + std::string(smart_phase_name(phase)) + ")");
  {
    std::lock_guard lock(state_mutex_);
    due = health_due(state_, clock_.now());
  }
  log_(LogLevel::Debug, "stage: ctrl health read");
  log_(LogLevel::Debug,
       "signal phase=" + std::string(smart_phase_name(phase)) + " exit_dead=" + bool_text(exit_dead) +
           " exit_ms=" + (exit_ms ? "Some(" + std::to_string(*exit_ms) + ")" : std::string("None")) +
           " passive_soft=" + bool_text(signals.soft) + " passive_hard=" + bool_text(signals.hard) +
           " sus=" + std::to_string(traffic.failed_connections) + "/" + std::to_string(traffic.connections) +
           " dests=" + std::to_string(traffic.failed_destinations) + "/" + std::to_string(traffic.destinations) +
           " health_due=" + bool_text(due));
  log_(LogLevel::Debug, "tick timing: through signal line, total=" + elapsed_text(clock_.now() - tick_start));

  // A dead exit goes straight to the scan, before the cool-down checks and whatever the passive
  // figures say.
  if (exit_dead) {
    std::pair<std::uint32_t, std::uint32_t> failure;
    {
      std::lock_guard lock(state_mutex_);
      const auto now = clock_.now();
      purge_expired_cooldowns(state_, now);
      set_smart_phase(state_, SmartPhase::Probing, log_);
      failure = record_probe_failure(state_, current.id, now);
    }
    log_(LogLevel::Warn, "exit probe failed on " + current.name + " (eject " + std::to_string(failure.first) + "x " +
                             std::to_string(failure.second) + "s) — recovery scan");
    // Any verified node is better than a dead one, so the goal takes the first it finds and asks
    // for no margin. The scan locks state_mutex_ itself and is therefore called after the block
    // above has ended.
    auto scan = smart_recovery_scan(ScanGoal::first_verified(), candidates, current_id, client, settings.probe_url,
                                    "recovery", stop);
    if (!scan) return std::unexpected(scan.error());
    if (!scan->candidate) {
      log_(LogLevel::Warn, "recovery scan: no verified candidate this round");
      set_phase(SmartPhase::Suspect);
    }
    return {};
  }

  {
    std::lock_guard lock(state_mutex_);
    const auto now = clock_.now();
    purge_expired_cooldowns(state_, now);
    // Right after a switch even a hard signal is passed over, which gives the new node time to
    // show figures of its own.
    if (state_.switched_at && now - *state_.switched_at < k_fresh_switch) {
      set_smart_phase(state_, SmartPhase::Cooldown, log_);
      return {};
    }
    // A Cooldown phase with no recorded switch has nothing to wait for and ends at once.
    if (state_.phase == SmartPhase::Cooldown && (!state_.switched_at || now - *state_.switched_at >= k_cooldown_end)) {
      set_smart_phase(state_, SmartPhase::Ok, log_);
    }
  }
  bool recent_switch;
  {
    std::lock_guard lock(state_mutex_);
    const auto now = clock_.now();
    // Read afresh with the current time; the earlier value served the log line only.
    due = health_due(state_, now);
    recent_switch = state_.switched_at && now - *state_.switched_at < k_cooldown_end;
  }
  // A quiet node reaches Ok here as soon as the first 120 s are over, without waiting for the 210
  // s mark.
  if (!signals.suspect() && !due) {
    set_phase(SmartPhase::Ok);
    return {};
  }
  if (recent_switch && !signals.hard) {
    set_phase(SmartPhase::Cooldown);
    return {};
  }
  if (signals.suspect()) set_phase(SmartPhase::Suspect);
  if (signals.soft && !signals.hard) {
    std::vector<std::uint32_t> peers;
    // Peers are judged by their stored latencies, not by new probes, and those never measured are
    // left out.
    for (const auto& node : candidates)
      if (node.id != current_id && node.latency_ms) peers.push_back(*node.latency_ms);
    // With a peer median of 200 ms the band is 550 ms, so a current node at 400 ms is kept in
    // spite of its soft signal. exit_ms is set here, as a dead exit has already returned.
    // verified_at is not touched, so a health check that was due stays due.
    if (auto band = peer_median_band(std::move(peers)); band && *exit_ms <= *band) {
      log_(LogLevel::Info, "passive soft but " + current.name + " " + std::to_string(*exit_ms) +
                               "ms within peer median band — skip scan");
      set_phase(SmartPhase::Suspect);
      return {};
    }
  }
  set_phase(SmartPhase::Probing);
  // Hard is named first because both signals can be set at once.
  const char* reason = signals.hard ? "passive hard degrade" : signals.soft ? "passive soft degrade" : "drift re-probe";
  auto scan = smart_recovery_scan(ScanGoal::better_than(*exit_ms), candidates, current_id, client, settings.probe_url,
                                  reason, stop);
  // Renewed before the scan's error is looked at, so a failed re-probe also waits out the full
  // interval. A scan started by passive signals alone does not move it.
  if (due) {
    std::lock_guard lock(state_mutex_);
    state_.verified_at = clock_.now();
  }
  if (!scan) return std::unexpected(scan.error());
  // With nothing better found the current node stays: under suspicion if passive signals led to
  // the scan, in order if it was only the periodic check.
  if (!scan->candidate) set_phase(signals.suspect() ? SmartPhase::Suspect : SmartPhase::Ok);
  return {};
}

}  // namespace brevanto::smart_switch
