// The patrol of the current node: its gates, the two probe bars, the passive
// signals and the decision between nothing, a cool-down and a scan.
#include <gtest/gtest.h>

#include "smart_fakes.hpp"
#include "smart_switch/smart_engine.hpp"

namespace brevanto::smart_switch {
namespace {

using namespace std::chrono_literals;
using testing::smart_node;
using testing::SmartRig;

TEST(PassiveSignals, SoftNeedsFiveConnectionsAShareAndTwoDestinationsHardNeedsAStreak) {
  struct Case {
    std::string name;
    SmartTraffic traffic;
    bool soft, hard;
  };
  // Four connections stay below the minimum of five even when all of them fail. Two failures in
  // ten are a large enough share, but only if they hit two places. A streak of 3 is hard with two
  // places, a streak of 5 without that condition.
  const Case cases[] = {
      {"four failures to four places", {.connections = 4, .failed_connections = 4, .failed_destinations = 4}, false,
       false},
      {"two of ten to two places", {.connections = 10, .failed_connections = 2, .failed_destinations = 2}, true,
       false},
      {"two of ten to one place", {.connections = 10, .failed_connections = 2, .failed_destinations = 1}, false,
       false},
      {"streak 3, one place", {.failed_destinations = 1, .failure_streak = 3}, false, false},
      {"streak 3, two places", {.failed_destinations = 2, .failure_streak = 3}, false, true},
      {"streak 5", {.failure_streak = 5}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = passive_signals(c.traffic);
    EXPECT_EQ(s.soft, c.soft);
    EXPECT_EQ(s.hard, c.hard);
  }
}

TEST(PeerMedianBand, IsTwiceTheUpperMedianPlus150) {
  // Sorted to 100, 200, 300, index 1 gives 200, and 2 × 200 + 150 = 550.
  EXPECT_EQ(peer_median_band({300, 100, 200}), 550u);
  EXPECT_EQ(peer_median_band({100, 200}), 550u) << "index 1 of two";
  // One peer is too few for a median, so there is no band rather than a band of 350.
  EXPECT_EQ(peer_median_band({100}), std::nullopt);
  // 2 × 2147483648 + 150 does not fit in 32 bits; the band stops at the largest value instead of
  // wrapping round to 150.
  EXPECT_EQ(peer_median_band({2147483648u, 2147483648u}), 4294967295u);
}

class Patrol : public ::testing::Test {
 protected:
  Patrol() {
    // The peers' stored latencies of 100, 200 and 300 give a band of 550, the edge that the soft
    // slowness test probes from both sides.
    rig.host.store.nodes = {smart_node("cur", "Current", 200), smart_node("p1", "Peer 1", 100),
                            smart_node("p2", "Peer 2", 200), smart_node("p3", "Peer 3", 300)};
    rig.host.store.settings.current_node_id = "cur";
    // Verified a moment ago, last switch long past: a healthy node is left alone.
    rig.engine.with_state([&](SmartEngineState& s) {
      s.verified_at = rig.clock.t;
      s.switched_at = rig.clock.t - 1h;
    });
  }
  // Answers the current node on the fast bar (2500 ms) and the confirm bar.
  void current_answers(std::optional<std::uint32_t> fast, std::optional<std::uint32_t> confirm = std::nullopt) {
    // Captures by value, since the arguments are gone by the time the engine probes. The peers
    // always fail here, so a scan finds no replacement unless a test wraps this function.
    rig.prober.answer = [=](const testing::ProbeCall& call, const ProxyNode& node) -> std::optional<std::uint32_t> {
      if (node.id != "cur") return std::nullopt;
      return call.timeout_ms == 2500 ? fast : confirm;
    };
  }
  bool scanned() const {
    // The current node is probed in plain batches, so an ordered call shows that a scan over the
    // candidates ran.
    return std::ranges::any_of(rig.prober.calls, [](const testing::ProbeCall& c) { return c.ordered; });
  }
  SmartRig rig;
};

TEST_F(Patrol, SkipsWithANoticeWhenTheStoreOrRuntimeIsBusy) {
  rig.host.store_busy = true;
  // A skipped round still returns true; the log line and the lack of probes are what tell it from
  // a full one.
  EXPECT_TRUE(rig.engine.smart_patrol_tick());
  EXPECT_TRUE(rig.logged("round skipped: store lock busy — will retry next tick"));
  rig.host.store_busy = false;
  rig.host.runtime_busy = true;
  rig.clock.advance(61s);
  EXPECT_TRUE(rig.engine.smart_patrol_tick());
  EXPECT_TRUE(rig.logged("round skipped: runtime lock busy — will retry next tick"));
  EXPECT_TRUE(rig.prober.calls.empty());
}

TEST_F(Patrol, DoesNothingAtAllWhenItMustNotRun) {
  // Each entry breaks one condition of an otherwise runnable setup, so each gate is tested on its
  // own.
  const std::function<void(testing::FakeSmartHost&)> arrangements[] = {
      [](auto& h) { h.store.settings.auto_select = AutoSelectMode::Off; },
      [](auto& h) { h.store.settings.auto_select = AutoSelectMode::Kernel; },
      [](auto& h) { h.store.settings.runtime_source = "singbox:sub"; },
      [](auto& h) { h.running = false; },
      [](auto& h) { h.store.settings.current_node_id.reset(); },
      [](auto& h) { h.store.nodes[0].protocol = Protocol::Unknown; },  // no core serves it
      [](auto& h) { h.runtime.client.reset(); },
  };
  for (std::size_t i = 0; i < std::size(arrangements); ++i) {
    SCOPED_TRACE(i);
    // A new rig for each entry keeps the broken setting, the log and the recorded probes of one
    // case out of the next.
    SmartRig local;
    local.host.store.nodes = {smart_node("cur", "Current", 200)};
    local.host.store.settings.current_node_id = "cur";
    arrangements[i](local.host);
    EXPECT_TRUE(local.engine.smart_patrol_tick());
    EXPECT_TRUE(local.prober.calls.empty());
    EXPECT_TRUE(local.texts_at_least(LogLevel::Info).empty());
  }
}

TEST_F(Patrol, AFastAnswerIsWrittenAsACoreLatency) {
  current_answers(180);
  ASSERT_TRUE(rig.engine.smart_patrol_tick());
  ASSERT_EQ(rig.prober.calls.size(), 1u);
  EXPECT_EQ(rig.prober.calls[0].timeout_ms, 2500u);
  EXPECT_TRUE(rig.logged("patrol: Current 180ms ok"));
  ASSERT_EQ(rig.host.written.size(), 1u);
  EXPECT_EQ(rig.host.written[0].method, "clash_api");
  EXPECT_EQ(rig.host.written[0].latency_ms, 180u);
  // The fake prober sets no stamp, so this value was added by the engine, from the wall clock and
  // not from `clock.t`.
  EXPECT_EQ(rig.host.written[0].tested, rig.clock.unix_ms());
  EXPECT_EQ(rig.engine.state_copy().phase, SmartPhase::Ok);
}

TEST_F(Patrol, ANodeThatAnswersOnlyTheConfirmBarIsAlive) {
  // 4200 ms lies between the two bars of 2500 and 5000: too slow for the first probe, in time for
  // the second.
  current_answers(std::nullopt, 4200);
  ASSERT_TRUE(rig.engine.smart_patrol_tick());
  ASSERT_EQ(rig.prober.calls.size(), 2u);
  EXPECT_EQ(rig.prober.calls[1].timeout_ms, 5000u);
  EXPECT_TRUE(rig.logged("patrol: Current failed the fast bar, generous confirm 4200ms — alive, keeping"));
  EXPECT_FALSE(scanned());
  EXPECT_EQ(rig.host.written.size(), 1u);
}

TEST_F(Patrol, ADeadNodeIsEjectedAndReplacedByTheFirstVerifiedOne) {
  current_answers(std::nullopt);
  // The copy is needed: a wrapper that called rig.prober.answer directly would be calling itself
  // without end.
  auto answer = rig.prober.answer;
  rig.prober.answer = [answer](const testing::ProbeCall& call, const ProxyNode& node) -> std::optional<std::uint32_t> {
    // Answers whatever the timeout or kind of probing, so p2 passes both the ping pass and the
    // verifying batch.
    if (node.id == "p2") return 150;
    return answer(call, node);
  };
  // Even right after a switch.
  rig.engine.with_state([&](SmartEngineState& s) { s.switched_at = rig.clock.t - 10s; });
  ASSERT_TRUE(rig.engine.smart_patrol_tick());
  EXPECT_TRUE(rig.logged("exit probe failed on Current (eject 1x 30s) — recovery scan"));
  EXPECT_TRUE(rig.logged("scan start (recovery): goal=first-verified, candidates=3 (of 4 nodes, 1 ejected)"));
  ASSERT_EQ(rig.host.selects.size(), 1u);
  EXPECT_EQ(rig.host.selects[0].id, "p2");
  EXPECT_TRUE(rig.host.selects[0].hard_failure);
  const auto state = rig.engine.state_copy();
  // The clock has not moved during the round, so the first ejection ends exactly 30 s from now.
  EXPECT_EQ(state.cooldown_until.at("cur"), rig.clock.t + 30s);
  EXPECT_EQ(state.phase, SmartPhase::Cooldown);
  EXPECT_TRUE(rig.host.written.size() >= 3u);
  EXPECT_FALSE(std::ranges::any_of(rig.host.written, [](const latency::LatencyProgress& r) { return r.id == "cur"; }))
      << "no latency is written for the dead node";
}

// The core went away under the probe (our own restart): that says nothing of
// the node, which is neither ejected nor written, and no scan starts.
TEST_F(Patrol, ACurrentNodeLeftUnmeasuredIsNeitherDeadNorWritten) {
  current_answers(std::nullopt);
  rig.prober.unmeasured = {"cur"};
  ASSERT_TRUE(rig.engine.smart_patrol_tick());
  // The missing row ends the round after one call, whereas a failed row would have led to the
  // confirm probe.
  EXPECT_EQ(rig.prober.calls.size(), 1u);
  EXPECT_FALSE(scanned());
  EXPECT_TRUE(rig.host.written.empty());
  EXPECT_TRUE(rig.host.selects.empty());
  const auto state = rig.engine.state_copy();
  EXPECT_TRUE(state.cooldown_until.empty());
  EXPECT_EQ(state.phase, SmartPhase::Ok);
}

TEST_F(Patrol, ADeadNodeWithoutAReplacementLeavesTheEngineSuspect) {
  current_answers(std::nullopt);
  ASSERT_TRUE(rig.engine.smart_patrol_tick());
  EXPECT_TRUE(rig.logged("recovery scan: no verified candidate this round"));
  // With no switch made there is nothing to cool down from, so the node stays under suspicion.
  EXPECT_EQ(rig.engine.state_copy().phase, SmartPhase::Suspect);
}

TEST_F(Patrol, SoftSlownessWithinThePeerBandSkipsTheScan) {
  // Two failures in ten to two places are soft but not hard. Traffic is looked up by outbound tag,
  // here the node id with `node-` in front.
  rig.host.traffic["node-cur"] = {.connections = 10, .failed_connections = 2, .failed_destinations = 2};
  // The edge belongs to the band: 550 ms still skips the scan, and 551 ms further down starts one.
  current_answers(550);
  ASSERT_TRUE(rig.engine.smart_patrol_tick());
  EXPECT_TRUE(rig.logged("passive soft but Current 550ms within peer median band — skip scan"));
  EXPECT_FALSE(scanned());
  EXPECT_EQ(rig.engine.state_copy().phase, SmartPhase::Suspect);

  SmartRig& r = rig;
  // Without this the checks below could match lines left by the first tick.
  r.lines.clear();
  current_answers(551);
  ASSERT_TRUE(r.engine.smart_patrol_tick());
  EXPECT_TRUE(r.logged("scan start (passive soft degrade): goal=better-than 551ms, candidates=3 (of 4 nodes, 0 ejected)"));
  EXPECT_EQ(r.engine.state_copy().phase, SmartPhase::Suspect) << "no verified candidate while suspect";
}

TEST_F(Patrol, ARecentSwitchHoldsOffASuspectNodeUnlessItDegradesHard) {
  struct Case {
    std::chrono::seconds since_switch;
    SmartTraffic traffic;
    bool scans;
  };
  const SmartTraffic soft{.connections = 10, .failed_connections = 5, .failed_destinations = 2};
  const SmartTraffic hard{.connections = 10, .failed_connections = 5, .failed_destinations = 2, .failure_streak = 3};
  // The cases bracket two hold-offs: hard signals are held at 100 s after a switch and let through
  // at 150 s, soft ones are held at 150 s and let through at 220 s.
  const Case cases[] = {{100s, hard, false}, {150s, soft, false}, {150s, hard, true}, {220s, soft, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since_switch.count());
    SmartRig local;
    local.host.store.nodes = {smart_node("cur", "Current", 200), smart_node("p1", "Peer", 100)};
    local.host.store.settings.current_node_id = "cur";
    local.host.traffic["node-cur"] = c.traffic;
    local.engine.with_state([&](SmartEngineState& s) {
      s.verified_at = local.clock.t;
      s.switched_at = local.clock.t - c.since_switch;
    });
    local.prober.answer = [](const testing::ProbeCall&, const ProxyNode& n) -> std::optional<std::uint32_t> {
      // 900 ms is above any band these two stored latencies can give, at most 2 × 200 + 150 = 550,
      // so the band cannot be what prevents a scan.
      return n.id == "cur" ? std::optional<std::uint32_t>(900) : std::nullopt;
    };
    ASSERT_TRUE(local.engine.smart_patrol_tick());
    const bool scanned = std::ranges::any_of(local.prober.calls, [](const auto& call) { return call.ordered; });
    EXPECT_EQ(scanned, c.scans);
    if (!c.scans) EXPECT_EQ(local.engine.state_copy().phase, SmartPhase::Cooldown);
  }
}

TEST_F(Patrol, ADueHealthCheckReprobesAndRenewsTheVerificationEvenWhenKeeping) {
  // One second over ten minutes since the last verification makes the check due. The node is fast
  // and has no bad traffic, so nothing else would start a scan.
  rig.engine.with_state([&](SmartEngineState& s) { s.verified_at = rig.clock.t - 601s; });
  current_answers(200);
  ASSERT_TRUE(rig.engine.smart_patrol_tick());
  EXPECT_TRUE(rig.logged("scan start (drift re-probe): goal=better-than 200ms, candidates=3 (of 4 nodes, 0 ejected)"));
  const auto state = rig.engine.state_copy();
  // Renewed although no peer answered; otherwise the check would stay due and the next tick would
  // scan again.
  EXPECT_EQ(state.verified_at, rig.clock.t);
  EXPECT_EQ(state.phase, SmartPhase::Ok);
  EXPECT_TRUE(rig.host.selects.empty());
}

TEST_F(Patrol, ACooldownEndsOnceTheSwitchIsOldEnough) {
  rig.engine.with_state([&](SmartEngineState& s) {
    s.phase = SmartPhase::Cooldown;
    // 210 s is past the hold-off, so one healthy answer is enough to leave the cool-down. The
    // phase is set by hand because no switch takes place in this test.
    s.switched_at = rig.clock.t - 210s;
  });
  current_answers(200);
  ASSERT_TRUE(rig.engine.smart_patrol_tick());
  EXPECT_EQ(rig.engine.state_copy().phase, SmartPhase::Ok);
  EXPECT_TRUE(rig.logged("phase cooldown → ok"));
}

}  // namespace
}  // namespace brevanto::smart_switch
