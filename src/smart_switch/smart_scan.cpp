// The recovery scan: candidates ranked by recent connection failures and
// stored latency, probed eight at a time with a quick ping pass and a
// verification of the fastest three, failing nodes ejected, and a switch
// made (or the best node reported) according to the goal.
#include <algorithm>
#include <limits>
#include <set>

#include "smart_switch/smart_engine.hpp"

namespace brevanto::smart_switch {
namespace {

// A node whose recent connections all failed ranks as if it were 200 ms slower. At a ratio of 0.5,
// a node of 100 ms scores 200 and falls behind a faultless one of 180 ms.
constexpr double k_failure_weight = 200.0;
constexpr double k_unmeasured_latency_ms = 8000.0;
// With batches of eight this limits a scan to three batches, however many nodes there are.
constexpr std::size_t k_ranked_kept = 24;
constexpr std::size_t k_batch_size = 8;
constexpr std::uint64_t k_ping_timeout_ms = 2500;
constexpr std::size_t k_ping_concurrency = 8;
constexpr std::size_t k_verified_per_batch = 3;
constexpr std::uint64_t k_verify_timeout_ms = 5000;
constexpr std::uint32_t k_tolerance_ms = 50;
constexpr double k_tolerance_factor = 0.75;

std::string goal_text(const ScanGoal& goal) {
  switch (goal.kind) {
    case ScanGoal::Kind::BestOverall: return "best-overall";
    case ScanGoal::Kind::BetterThan: return "better-than " + std::to_string(goal.latency_ms) + "ms";
    case ScanGoal::Kind::FirstVerified: return "first-verified";
  }
  return "";
}

std::optional<latency::LatencyProgress> fastest_row(std::span<const latency::LatencyProgress> rows) {
  std::optional<latency::LatencyProgress> best;
  for (const auto& row : rows)
    if (row.latency_ms && (!best || *row.latency_ms < *best->latency_ms)) best = row;
  return best;
}

}  // namespace

// Gives the opposite answer to keeps() in the pools for the same pair of numbers, so a change to
// one margin belongs in both. Against 400 ms, 349 wins and 350 does not; against 200 ms, 150 still
// wins because it is at most three quarters of it.
bool beats_by_tolerance(std::uint32_t ms, std::uint32_t cur) {
  if (saturating_add(ms, k_tolerance_ms) < cur) return true;
  const std::uint32_t gain = ms > cur ? 0 : cur - ms;
  return gain >= k_tolerance_ms && static_cast<double>(ms) <= k_tolerance_factor * static_cast<double>(cur);
}

// Returns an error when aborted or when a switch fails. Under FirstVerified and BetterThan a
// candidate in the outcome means the switch has been made, and an empty one means the current node
// stays. BestOverall only reports the fastest node and switches nothing.
std::expected<ScanOutcome, std::string> SmartEngine::smart_recovery_scan(
    ScanGoal goal, std::span<const ProxyNode> given, const std::string& current_id,
    const std::optional<controller::ClashApiClient>& client, const std::string& probe_url, std::string_view reason,
    std::stop_token stop) {
  std::vector<std::string> ejected;
  {
    std::lock_guard lock(state_mutex_);
    ejected = keys_with_time_after(state_.cooldown_until, clock_.now());
  }
  const std::set<std::string> ejected_set(ejected.begin(), ejected.end());
  std::vector<ProxyNode> candidates;
  for (const auto& node : given) {
    if (ejected_set.contains(node.id)) continue;
    // The other two goals look for a replacement, so the current node is no answer to them; for
    // the best overall it may well be the winner.
    if (goal.kind != ScanGoal::Kind::BestOverall && node.id == current_id) continue;
    candidates.push_back(node);
  }

  std::unordered_map<std::string, double> failure_ratio;
  if (!candidates.empty()) {
    std::vector<std::string> tags;
    for (const auto& node : candidates) tags.push_back(latency::probe_node_tag(node.id));
    // If the traffic figures cannot be had, the map stays empty, each ratio counts as zero and the
    // ranking rests on latency alone.
    if (auto traffic = host_.try_traffic(tags, k_traffic_window_ms)) {
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        double ratio = 0;
        if (auto found = traffic->find(tags[i]); found != traffic->end() && found->second.connections > 0) {
          ratio = static_cast<double>(found->second.failed_connections) / found->second.connections;
        }
        failure_ratio[candidates[i].id] = ratio;
      }
    }
  }
  const auto score = [&](const ProxyNode& node) {
    double ratio = 0;
    if (auto found = failure_ratio.find(node.id); found != failure_ratio.end()) ratio = std::clamp(found->second, 0.0, 1.0);
    const double latency = node.latency_ms ? static_cast<double>(*node.latency_ms) : k_unmeasured_latency_ms;
    return k_failure_weight * ratio + latency;
  };
  std::vector<std::pair<double, ProxyNode>> scored;
  // std::move is only a cast here: the node is moved from inside emplace_back, after score() has
  // read it.
  for (auto& node : candidates) scored.emplace_back(score(node), std::move(node));
  // Names settle equal scores, which are common among nodes never measured, so the order does not
  // hang on the order of the input.
  std::ranges::stable_sort(scored, [](const auto& a, const auto& b) {
    if (a.first < b.first) return true;
    if (b.first < a.first) return false;
    return a.second.name < b.second.name;
  });
  std::vector<ProxyNode> ranked;
  for (std::size_t i = 0; i < scored.size() && i < k_ranked_kept; ++i) ranked.push_back(std::move(scored[i].second));

  log_(LogLevel::Info, "scan start (" + std::string(reason) + "): goal=" + goal_text(goal) +
                           ", candidates=" + std::to_string(ranked.size()) + " (of " + std::to_string(given.size()) +
                           " nodes, " + std::to_string(ejected.size()) + " ejected)");

  ScanOutcome outcome;
  bool verified_any = false;
  for (std::size_t start = 0; start < ranked.size(); start += k_batch_size) {
    if (stop.stop_requested()) return std::unexpected("aborted");
    // Read again for each batch, since the setting can change during a long scan. The scan then
    // ends without a candidate, even if an earlier batch had found one.
    if (host_.read_auto_select() != AutoSelectMode::Smart) {
      set_phase(SmartPhase::Ok);
      return ScanOutcome{.candidate = std::nullopt, .probed = outcome.probed};
    }
    const std::span<const ProxyNode> batch(ranked.data() + start, std::min(k_batch_size, ranked.size() - start));
    outcome.probed = saturating_add(outcome.probed, static_cast<std::uint32_t>(batch.size()));

    const auto pings = prober_.ordered(client, batch, probe_url, k_ping_timeout_ms, k_ping_concurrency);
    // Comes before the results are used, so an interrupted pass neither stores latencies nor
    // ejects nodes.
    if (stop.stop_requested()) return std::unexpected("aborted");
    write_smart_probe_latencies(pings);
    eject_failed_nodes(pings);
    const auto passed = std::ranges::count_if(pings, [](const latency::LatencyProgress& r) { return r.latency_ms.has_value(); });
    // Only the fastest three that answered are verified, with twice the ping's time limit. A batch
    // in which none answered moves on to the next.
    const auto to_verify = fastest_probed_nodes(pings, batch, k_verified_per_batch);
    const std::string pass_text = std::to_string(passed) + "/" + std::to_string(batch.size());
    if (to_verify.empty()) {
      log_(LogLevel::Info, "scan batch: ping " + pass_text + " pass, none to verify");
      continue;
    }

    const auto verifies = prober_.batch(client, to_verify, probe_url, k_verify_timeout_ms, to_verify.size());
    if (stop.stop_requested()) return std::unexpected("aborted");
    write_smart_probe_latencies(verifies);
    eject_failed_nodes(verifies);
    const auto best_row = fastest_row(verifies);
    std::string names;
    for (const auto& node : to_verify) names += (names.empty() ? "" : ", ") + node.name;
    const std::string verdict =
        best_row ? best_row->name + ":" + std::to_string(*best_row->latency_ms) + "ms" : "none verified";
    log_(LogLevel::Info, "scan batch: ping " + pass_text + " pass, verify [" + names + "] → " + verdict);
    if (!best_row) continue;
    verified_any = true;
    ScanCandidate found{.id = best_row->id, .name = best_row->name, .latency_ms = *best_row->latency_ms};

    switch (goal.kind) {
      case ScanGoal::Kind::BestOverall:
        // The loop goes on through the remaining batches and keeps the lowest verified latency; on
        // a tie the earlier, better-ranked node stays.
        if (!outcome.candidate || found.latency_ms < outcome.candidate->latency_ms) outcome.candidate = found;
        continue;
      case ScanGoal::Kind::FirstVerified: {
        // The first batch with a verified node ends the scan, so later batches cost no time while
        // the current node is dead. A failed switch ends it as well, with no attempt at another
        // node.
        if (auto committed = commit_smart_switch(found.id, true); !committed) return std::unexpected(committed.error());
        log_(LogLevel::Info, "recovery → " + found.name + " (" + std::to_string(found.latency_ms) + "ms, verified)");
        outcome.candidate = found;
        return outcome;
      }
      case ScanGoal::Kind::BetterThan: {
        const auto cur = goal.latency_ms;
        if (beats_by_tolerance(found.latency_ms, cur)) {
          if (auto committed = commit_smart_switch(found.id, false); !committed) {
            return std::unexpected(committed.error());
          }
          log_(LogLevel::Info, "improve → " + found.name + " (" + std::to_string(found.latency_ms) + "ms vs cur " +
                                   std::to_string(cur) + "ms, verified)");
          outcome.candidate = found;
          return outcome;
        }
        std::string current_name = current_id;
        for (const auto& node : given)
          if (node.id == current_id) current_name = node.name;
        log_(LogLevel::Info, "scan: best candidate " + found.name + " (" + std::to_string(found.latency_ms) +
                                 "ms) doesn't beat " + current_name + " (" + std::to_string(cur) +
                                 "ms) by tolerance — keep");
        // The first batch with a verified node settles this goal even when the node is not fast
        // enough; the remaining, lower-ranked batches are not probed.
        return ScanOutcome{.candidate = std::nullopt, .probed = outcome.probed};
      }
    }
  }
  if (goal.kind == ScanGoal::Kind::BetterThan && !verified_any) {
    log_(LogLevel::Info, "scan (" + std::string(reason) + ") complete: no verified candidate, probed=" +
                             std::to_string(outcome.probed));
  }
  // Getting here under these goals means that no switch was made, and callers read a candidate as
  // a switch that was.
  if (goal.kind != ScanGoal::Kind::BestOverall) outcome.candidate.reset();
  return outcome;
}

}  // namespace brevanto::smart_switch
