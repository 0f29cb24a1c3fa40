// The engine's shared state, the recovery scan and the bootstrap, with the
// application, the probes and the clock faked.
#include <gtest/gtest.h>

#include "smart_fakes.hpp"
#include "smart_switch/smart_engine.hpp"

namespace brevanto::smart_switch {
namespace {

using namespace std::chrono_literals;
using testing::smart_node;
using testing::SmartRig;

// Pads to two digits so that ids sort as text in the order of their numbers, n09 before n10.
std::string id_of(int i) { return (i < 10 ? "n0" : "n") + std::to_string(i); }

// Nodes n01..nN named "node NN", stored latencies 100, 110, … in order.
std::vector<ProxyNode> numbered_nodes(int count) {
  std::vector<ProxyNode> out;
  // The latency is 90 + 10 * i, so n01 has 100 and n30 has 390. A lower number therefore means a
  // better rank unless a test changes it.
  for (int i = 1; i <= count; ++i) out.push_back(smart_node(id_of(i), "node " + id_of(i), 90 + 10 * i));
  return out;
}

TEST(SmartEngineState, FailuresGrowTheCooldownUntilItExpiresAndThenStartAgain) {
  SmartEngineState state;
  auto now = SmartInstant{} + 1h;
  // The cool-down in seconds after each failure in a row; it stops growing at 1800.
  const std::uint32_t expected[] = {30, 120, 600, 1800, 1800};
  for (std::uint32_t i = 0; i < 5; ++i) {
    const auto [count, secs] = record_probe_failure(state, "a", now);
    EXPECT_EQ(count, i + 1);
    EXPECT_EQ(secs, expected[i]);
    // The deadline counts from the latest failure and is not added to the earlier one.
    EXPECT_EQ(state.cooldown_until.at("a"), now + std::chrono::seconds(secs));
    // Shorter than any of the cool-downs, so the next failure falls into one that is still running
    // and raises the count.
    now += 10s;
  }
  // Ten seconds after the fifth failure, 1790 of its 1800 seconds remain.
  purge_expired_cooldowns(state, now);
  EXPECT_EQ(state.failure_counts.at("a"), 5u) << "a cool-down still running is kept";
  // Now 1810 seconds after the last failure, which is past the deadline.
  now += 1800s;
  purge_expired_cooldowns(state, now);
  // The count goes together with the cool-down, which is why the next failure starts at 30 seconds
  // again.
  EXPECT_FALSE(state.failure_counts.contains("a"));
  EXPECT_EQ(record_probe_failure(state, "a", now).second, 30u);
}

TEST(SmartEngineState, EjectSkipsMeasuredRowsAndEmptyIdsAndNamesAFailureWithoutText) {
  SmartRig rig;
  // One measured row, one without an id, one with an error text, and one with neither a latency
  // nor an error.
  const std::vector<latency::LatencyProgress> rows = {
      {.id = "ok", .name = "fast", .latency_ms = 80},
      {.id = "", .name = "lost task"},
      {.id = "bad", .name = "Bad", .error = "timeout"},
      {.id = "mute", .name = "Mute"},
  };
  rig.engine.eject_failed_nodes(rows);
  const auto state = rig.engine.state_copy();
  // Only bad and mute are counted.
  EXPECT_EQ(state.failure_counts.size(), 2u);
  EXPECT_TRUE(rig.logged("eject Bad (1x, 30s): timeout"));
  EXPECT_TRUE(rig.logged("eject Mute (1x, 30s): probe failed"));
}

TEST(SmartEngineState, CommitSwitchesThroughTheHostAndRenewsTheInstants) {
  SmartRig rig;
  rig.host.store.nodes = {smart_node("a", "A")};

  // The id is looked up in the store before the host is asked, so an unknown node leads to no
  // selection and no change of state.
  auto missing = rig.engine.commit_smart_switch("zz", false);
  EXPECT_EQ(missing.error(), "node zz missing");
  EXPECT_TRUE(rig.host.selects.empty());
  EXPECT_FALSE(rig.engine.state_copy().switched_at);

  // The second argument is handed on to the host as the hard-failure flag.
  ASSERT_TRUE(rig.engine.commit_smart_switch("a", true));
  auto state = rig.engine.state_copy();
  EXPECT_EQ(state.phase, SmartPhase::Cooldown);
  EXPECT_EQ(state.switched_at, rig.clock.t);
  EXPECT_EQ(state.verified_at, rig.clock.t);
  ASSERT_EQ(rig.host.selects.size(), 1u);
  EXPECT_TRUE(rig.host.selects[0].hard_failure);
  EXPECT_TRUE(rig.logged("phase ok → cooldown"));

  // Again while in cool-down: no phase line, both instants renewed.
  rig.lines.clear();
  // Moves the clock so that renewed instants differ from those of the first switch.
  rig.clock.advance(30s);
  ASSERT_TRUE(rig.engine.commit_smart_switch("a", false));
  state = rig.engine.state_copy();
  EXPECT_EQ(state.switched_at, rig.clock.t);
  EXPECT_EQ(state.verified_at, rig.clock.t);
  // A phase line belongs to a change of phase, and there is none here.
  EXPECT_EQ(rig.count_logged("phase cooldown → cooldown"), 0u);
  EXPECT_TRUE(rig.logged("applied switch → A (hard_fail=false)"));
}

TEST(SmartEngineState, CommitFailuresLeaveTheStateAlone) {
  struct Case {
    // Three outcomes: true for switched, false for no running core, and an error whose text is
    // passed on unchanged.
    std::expected<bool, std::string> answer;
    std::string error;
  };
  const Case cases[] = {
      {std::unexpected(std::string("core error: 智能切换已关闭")), "core error: 智能切换已关闭"},
      {false, "core not running"},
  };
  for (const auto& c : cases) {
    SmartRig rig;
    rig.host.store.nodes = {smart_node("a", "A")};
    rig.host.select_answer = c.answer;
    auto committed = rig.engine.commit_smart_switch("a", false);
    EXPECT_EQ(committed.error(), c.error);
    // The instants and the phase follow a successful switch, so a refusal must leave both as they
    // were.
    EXPECT_FALSE(rig.engine.state_copy().switched_at);
    EXPECT_EQ(rig.engine.state_copy().phase, SmartPhase::Ok);
  }
}

TEST(SmartEngineState, TheLockBusyNoticeComesAtMostOnceAMinuteForAllLabels) {
  SmartRig rig;
  rig.engine.note_round_skipped_lock_busy("store");
  // Dropped despite its different label, because the store notice came at the same instant.
  rig.engine.note_round_skipped_lock_busy("runtime");
  rig.clock.advance(59s);
  rig.host.write_busy = true;
  // The busy store would bring a notice here too, but 59 seconds have passed since the last one.
  rig.engine.write_smart_probe_latencies(std::vector<latency::LatencyProgress>{{.id = "a", .latency_ms = 5}});
  rig.clock.advance(1s);
  // Exactly 60 seconds after the first notice, so this one is let through.
  rig.engine.note_round_skipped_lock_busy("runtime");
  EXPECT_EQ(rig.texts_at_least(LogLevel::Info),
            (std::vector<std::string>{"round skipped: store lock busy — will retry next tick",
                                      "round skipped: runtime lock busy — will retry next tick"}));
}

TEST(SmartEngineState, FastestProbedNodesKeepsRowOrderOnTiesAndTakesAllWhenFewer) {
  const std::vector<ProxyNode> nodes = {smart_node("a", "A"), smart_node("b", "B"), smart_node("c", "C"),
                                        smart_node("d", "D")};
  // b was not measured, and gone is the fastest row but is not in the node list; both are left
  // out.
  const std::vector<latency::LatencyProgress> rows = {
      {.id = "c", .latency_ms = 50}, {.id = "a", .latency_ms = 90}, {.id = "b"},
      {.id = "d", .latency_ms = 50}, {.id = "gone", .latency_ms = 1}};
  auto fastest = fastest_probed_nodes(rows, nodes, 10);
  ASSERT_EQ(fastest.size(), 3u);
  // c and d tie at 50 ms, and c comes first in the rows. The order of the node list plays no part.
  EXPECT_EQ(fastest[0].id, "c");
  EXPECT_EQ(fastest[1].id, "d");
  EXPECT_EQ(fastest[2].id, "a");
  EXPECT_EQ(fastest_probed_nodes(rows, nodes, 1).size(), 1u);
}

TEST(SmartSwitchResultJson, WritesEveryKeyInOrderWithNoneAsNull) {
  // Fields that are not set are written as null and not left out, so a reader finds the same keys
  // each time.
  EXPECT_EQ(smart_switch_result_json({.message = "core not running"}),
            R"({"switched":false,"from_id":null,"to_id":null,"to_name":null,"latency_ms":null,"probed":0,)"
            R"("message":"core not running"})");
  // The key order is that of the JSON text and not of the fields here, and the quotes in the name
  // are escaped.
  EXPECT_EQ(smart_switch_result_json({.message = "switched", .from_id = "a", .to_id = "b", .to_name = "B \"1\"",
                                      .latency_ms = 42, .probed = 3, .switched = true}),
            R"({"switched":true,"from_id":"a","to_id":"b","to_name":"B \"1\"","latency_ms":42,"probed":3,)"
            R"("message":"switched"})");
}

TEST(BeatsByTolerance, NeedsFiftyMillisecondsOrAQuarter) {
  struct Case {
    std::uint32_t ms, cur;
    bool beats;
  };
  // A latency wins when it plus 50 is below the current one, or when it is at most three quarters
  // of it. Equal zeros would meet the second test, 0 <= 0, and must still lose. In the last row a
  // sum that wrapped around would be 49 and would win.
  const Case cases[] = {
      {240, 300, true},   // 290 < 300
      {250, 300, false},  // 300 is not below 300, and 250 > 225
      {150, 200, true},   // gain 50 and 150 <= 150
      {400, 300, false},
      {0, 0, false},
      {4294967295u, 4294967295u, false},  // the sum saturates
  };
  for (const auto& c : cases) EXPECT_EQ(beats_by_tolerance(c.ms, c.cur), c.beats) << c.ms << " vs " << c.cur;
}

// --- The recovery scan ---

TEST(RecoveryScan, RanksByFailureRatioThenNameAndProbesTheBest24InBatchesOf8) {
  SmartRig rig;
  // Six more than a scan takes on. The slowest, n25 to n30, are left unprobed.
  auto nodes = numbered_nodes(30);
  // Equal stored latencies: the failure ratio decides, then the name.
  nodes[0].latency_ms = nodes[1].latency_ms = nodes[2].latency_ms = 10;
  // The names run against the order of the ids, so a tie broken by id would put n01 first.
  nodes[0].name = "zz";
  nodes[1].name = "ab";
  nodes[2].name = "abc";
  // Traffic is looked up by outbound tag, here the id behind "node-". Connections without failures
  // add nothing to the score.
  rig.host.traffic["node-n03"] = {.connections = 10, .failed_connections = 0};
  rig.host.traffic["node-n01"] = {.connections = 10, .failed_connections = 5};  // +100
  auto scan = rig.engine.smart_recovery_scan(ScanGoal::best_overall(), nodes, "", rig.host.runtime.client,
                                             "url", "bootstrap");
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->probed, 24u);
  // 24 candidates in batches of 8 make three ping calls; a verify pass would have been a further
  // call.
  ASSERT_EQ(rig.prober.calls.size(), 3u) << "every ping fails: nothing to verify";
  for (const auto& call : rig.prober.calls) {
    // Ping batches ask for results in the order of the ids, unlike the verify call checked further
    // down.
    EXPECT_TRUE(call.ordered);
    EXPECT_EQ(call.ids.size(), 8u);
    EXPECT_EQ(call.timeout_ms, 2500u);
    EXPECT_EQ(call.concurrency, 8u);
  }
  EXPECT_EQ(rig.prober.calls[0].ids[0], "n02") << "ab before abc (same score)";
  EXPECT_EQ(rig.prober.calls[0].ids[1], "n03");
  EXPECT_EQ(rig.prober.calls[0].ids[2], "n01") << "half its connections failed: 10 + 100";
  // n04 scores its stored 130, which is behind the 110 of n01.
  EXPECT_EQ(rig.prober.calls[0].ids[3], "n04");
  EXPECT_TRUE(rig.logged("scan start (bootstrap): goal=best-overall, candidates=24 (of 30 nodes, 0 ejected)"));
  EXPECT_EQ(rig.count_logged("scan batch: ping 0/8 pass, none to verify"), 3u);
  EXPECT_EQ(rig.engine.state_copy().failure_counts.size(), 24u) << "every failed node is ejected";
}

TEST(RecoveryScan, LeavesOutTheCurrentNodeAndCooledDownNodes) {
  SmartRig rig;
  const auto nodes = numbered_nodes(4);
  // The cool-down ends 10 seconds from now, so it is still running during the scan.
  rig.engine.with_state([&](SmartEngineState& s) { s.cooldown_until["n02"] = rig.clock.t + 10s; });
  (void)rig.engine.smart_recovery_scan(ScanGoal::first_verified(), nodes, "n01", rig.host.runtime.client, "url",
                                       "recovery");
  ASSERT_EQ(rig.prober.calls.size(), 1u);
  // Of four nodes, n01 is the current one and n02 is cooling down.
  EXPECT_EQ(rig.prober.calls[0].ids, (std::vector<std::string>{"n03", "n04"}));
  // The number of ejected nodes covers the cooled-down one and not the current one, which is left
  // out for another reason.
  EXPECT_TRUE(rig.logged("scan start (recovery): goal=first-verified, candidates=2 (of 4 nodes, 1 ejected)"));

  // Dropped so that the next check sees the second scan alone. The first scan's pings failed, so
  // n03 and n04 are in cool-down by then too.
  rig.prober.calls.clear();
  (void)rig.engine.smart_recovery_scan(ScanGoal::best_overall(), nodes, "n01", rig.host.runtime.client, "url",
                                       "bootstrap");
  ASSERT_EQ(rig.prober.calls.size(), 1u);
  EXPECT_EQ(rig.prober.calls[0].ids.front(), "n01") << "the best-overall scan keeps the current node";
}

TEST(RecoveryScan, FirstVerifiedSwitchesAtTheFirstVerifiedBatchWithTheHardFailureFlag) {
  SmartRig rig;
  // Without the current node 11 candidates remain: n02 to n09 form the first batch, n10 to n12 the
  // second.
  const auto nodes = numbered_nodes(12);
  rig.host.store.nodes = nodes;
  // n10 would be the fastest, but it is in the second batch.
  rig.prober.ping = {{"n03", 90}, {"n04", 40}, {"n05", 60}, {"n06", 70}, {"n10", 5}};
  // n04 leads the ping but does not answer the verify pass, and n06 overtakes n05 there with 61
  // against 65. The verified latency decides.
  rig.prober.verify = {{"n05", 65}, {"n06", 61}};
  auto scan = rig.engine.smart_recovery_scan(ScanGoal::first_verified(), nodes, "n01", rig.host.runtime.client,
                                             "url", "recovery");
  ASSERT_TRUE(scan) << scan.error();
  ASSERT_TRUE(scan->candidate);
  EXPECT_EQ(scan->candidate->id, "n06");
  EXPECT_EQ(scan->probed, 8u) << "the second batch is never probed";
  ASSERT_EQ(rig.prober.calls.size(), 2u);
  EXPECT_FALSE(rig.prober.calls[1].ordered);
  // The three fastest of the four that answered; n03 with 90 ms is left out.
  EXPECT_EQ(rig.prober.calls[1].ids, (std::vector<std::string>{"n04", "n05", "n06"}));
  // Verifying is given twice the ping's timeout, and its concurrency equals the number of nodes in
  // the call.
  EXPECT_EQ(rig.prober.calls[1].timeout_ms, 5000u);
  EXPECT_EQ(rig.prober.calls[1].concurrency, 3u);
  ASSERT_EQ(rig.host.selects.size(), 1u);
  EXPECT_EQ(rig.host.selects[0].id, "n06");
  EXPECT_TRUE(rig.host.selects[0].hard_failure);
  EXPECT_TRUE(rig.logged("scan batch: ping 4/8 pass, verify [node n04, node n05, node n06] → node n06:61ms"));
  EXPECT_TRUE(rig.logged("recovery → node n06 (61ms, verified)"));
  const auto state = rig.engine.state_copy();
  EXPECT_TRUE(state.failure_counts.contains("n04")) << "failing the verify pass ejects too";
  EXPECT_EQ(state.phase, SmartPhase::Cooldown);
  // Eight ping rows and three verify rows.
  EXPECT_EQ(rig.host.written.size(), 11u) << "ping rows and verify rows are written";
}

TEST(RecoveryScan, BetterThanSwitchesOnlyBeyondTheTolerance) {
  struct Case {
    std::uint32_t cur, verified;
    bool switches;
  };
  // From 300, 240 gains more than 50 ms, while 250 gains exactly 50 and stays above 225. From 200,
  // 150 also gains exactly 50 but is three quarters of it.
  for (const auto& c : {Case{300, 240, true}, Case{300, 250, false}, Case{200, 150, true}}) {
    SmartRig rig;
    auto nodes = numbered_nodes(3);
    rig.host.store.nodes = nodes;
    // n03 has no answer, so n02 is the one candidate for the comparison.
    rig.prober.ping = {{"n02", c.verified}};
    rig.prober.verify = {{"n02", c.verified}};
    auto scan = rig.engine.smart_recovery_scan(ScanGoal::better_than(c.cur), nodes, "n01", rig.host.runtime.client,
                                               "url", "drift re-probe");
    ASSERT_TRUE(scan);
    // A verified node that does not clear the tolerance is not returned as a candidate either.
    EXPECT_EQ(scan->candidate.has_value(), c.switches) << c.cur << " vs " << c.verified;
    EXPECT_EQ(rig.host.selects.size(), c.switches ? 1u : 0u);
    if (c.switches) {
      // Moving to a better node while the current one still works is not a hard failure.
      EXPECT_FALSE(rig.host.selects[0].hard_failure);
    } else {
      // The figures can be fixed because just one of the three cases ends without a switch.
      EXPECT_TRUE(rig.logged("scan: best candidate node n02 (250ms) doesn't beat node n01 (300ms) by tolerance — keep"));
    }
  }
}

TEST(RecoveryScan, BestOverallRunsEveryBatchAndAnEqualLaterLatencyDoesNotWin) {
  SmartRig rig;
  const auto nodes = numbered_nodes(16);
  // n02 is in the first batch of eight and n12 in the second.
  rig.prober.ping = {{"n02", 10}, {"n12", 10}};
  // Equal verified latencies, so a later batch has to be strictly faster to replace the earlier
  // find.
  rig.prober.verify = {{"n02", 70}, {"n12", 70}};
  auto scan = rig.engine.smart_recovery_scan(ScanGoal::best_overall(), nodes, "", rig.host.runtime.client, "url",
                                             "bootstrap");
  ASSERT_TRUE(scan);
  ASSERT_TRUE(scan->candidate);
  EXPECT_EQ(scan->candidate->id, "n02");
  // Both batches were probed although the first had already verified a node.
  EXPECT_EQ(scan->probed, 16u);
  EXPECT_TRUE(rig.host.selects.empty()) << "best-overall switches nothing";
}

TEST(RecoveryScan, StopsAtTheNextBatchWhenSmartModeIsTurnedOff) {
  SmartRig rig;
  // Starts from Probing so that the return to Ok can be seen at the end.
  rig.engine.with_state([](SmartEngineState& s) { s.phase = SmartPhase::Probing; });
  const auto nodes = numbered_nodes(16);
  // Takes effect while the first batch is being probed, so that batch is finished and the mode is
  // checked before the next.
  rig.prober.on_call = [&] { rig.host.store.settings.auto_select = AutoSelectMode::Off; };
  auto scan = rig.engine.smart_recovery_scan(ScanGoal::first_verified(), nodes, "", rig.host.runtime.client, "url",
                                             "recovery");
  // Turning the mode off ends the scan as a success without a candidate.
  ASSERT_TRUE(scan);
  EXPECT_FALSE(scan->candidate);
  EXPECT_EQ(scan->probed, 8u);
  EXPECT_EQ(rig.prober.calls.size(), 1u);
  EXPECT_EQ(rig.engine.state_copy().phase, SmartPhase::Ok);
}

TEST(RecoveryScan, AnEmptyListProbesNothingAndSaysSo) {
  SmartRig rig;
  auto scan = rig.engine.smart_recovery_scan(ScanGoal::better_than(300), {}, "", rig.host.runtime.client, "url",
                                             "passive soft degrade");
  // Having nothing to probe is an ordinary result without a candidate and not an error.
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->probed, 0u);
  EXPECT_TRUE(rig.prober.calls.empty());
  EXPECT_TRUE(rig.logged("scan start (passive soft degrade): goal=better-than 300ms, candidates=0 (of 0 nodes, 0 ejected)"));
  EXPECT_TRUE(rig.logged("scan (passive soft degrade) complete: no verified candidate, probed=0"));
}

TEST(RecoveryScan, AnAbortedJobStopsBeforeTheNextBatch) {
  SmartRig rig;
  std::stop_source stop;
  // The request arrives during the first batch, which still completes.
  rig.prober.on_call = [&] { stop.request_stop(); };
  auto scan = rig.engine.smart_recovery_scan(ScanGoal::best_overall(), numbered_nodes(16), "",
                                             rig.host.runtime.client, "url", "bootstrap", stop.get_token());
  // An abort is reported as an error, unlike the scan that ends because smart mode was turned off.
  EXPECT_FALSE(scan);
  EXPECT_EQ(rig.prober.calls.size(), 1u);
}

// --- The bootstrap ---

class Bootstrap : public ::testing::Test {
 protected:
  Bootstrap() {
    // Three nodes fit into one batch, so a bootstrap here has one ping call and at most one verify
    // call.
    rig.host.store.nodes = numbered_nodes(3);
    rig.host.store.settings.current_node_id = "n01";
  }
  SmartRig rig;
};

TEST_F(Bootstrap, SkipsWithAReportWhenItCannotRun) {
  struct Case {
    std::string name;
    std::function<void(testing::FakeSmartHost&)> arrange;
    std::string message;
    // Set in the two cases that are found out after the current node has been read; the checks of
    // the core come earlier and report none.
    std::optional<std::string> from_id;
  };
  const Case cases[] = {
      {"core stopped", [](auto& h) { h.running = false; }, "core not running", std::nullopt},
      {"custom configuration", [](auto& h) { h.store.settings.runtime_source = "singbox:sub-1"; },
       "custom runtime mode", std::nullopt},
      {"xray", [](auto& h) { h.store.settings.core_type = "xray"; }, "smart switch requires the sing-box core",
       std::nullopt},
      {"nothing servable", [](auto& h) { h.store.nodes.clear(); }, "no nodes", "n01"},
      {"no controller", [](auto& h) { h.runtime.client.reset(); }, "clash api unavailable", "n01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A rig of its own, so that one case's arrangement does not reach the next.
    SmartRig local;
    local.host.store.nodes = numbered_nodes(3);
    local.host.store.settings.current_node_id = "n01";
    c.arrange(local.host);
    auto result = local.engine.smart_bootstrap();
    // Being unable to run is a result with a message and not an error.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->message, c.message);
    EXPECT_EQ(result->from_id, c.from_id);
    EXPECT_FALSE(result->switched);
    EXPECT_EQ(result->probed, 0u);
    EXPECT_TRUE(local.prober.calls.empty());
    // A skipped run must not leave the engine in a probing phase.
    EXPECT_EQ(local.engine.state_copy().phase, SmartPhase::Ok);
  }
}

TEST_F(Bootstrap, AMihomoCoreIsNotRefused) {
  rig.host.store.settings.core_type = "mihomo";
  // The setting and the running core are changed together, so that they agree.
  rig.host.runtime.kind = CoreKind::Mihomo;
  auto result = rig.engine.smart_bootstrap();
  ASSERT_TRUE(result);
  // No answers are arranged, so the three pings fail and there is nothing to verify.
  EXPECT_EQ(result->message, "all probes failed");
  EXPECT_EQ(result->probed, 3u);
  EXPECT_EQ(rig.engine.state_copy().failure_counts.size(), 3u) << "the failing nodes are in cool-down";
}

TEST_F(Bootstrap, SwitchesToTheBestVerifiedNode) {
  // Without a current node the result has no from_id, and the log shows a dash in its place.
  rig.host.store.settings.current_node_id.reset();
  rig.prober.ping = {{"n01", 50}, {"n02", 30}, {"n03", 40}};
  rig.prober.verify = {{"n01", 80}, {"n02", 45}, {"n03", 60}};
  auto result = rig.engine.smart_bootstrap();
  ASSERT_TRUE(result) << result.error();
  // The latency reported is the verified 45 and not the ping's 30.
  EXPECT_EQ(*result, (SmartSwitchResult{.message = "switched", .to_id = "n02", .to_name = "node n02",
                                        .latency_ms = 45, .probed = 3, .switched = true}));
  EXPECT_TRUE(rig.logged("bootstrap: — → node n02 (45ms, probed=3)"));
  EXPECT_EQ(rig.engine.state_copy().phase, SmartPhase::Cooldown);
  ASSERT_EQ(rig.host.selects.size(), 1u);
  // The scan itself switches nothing for this goal; the bootstrap commits the winner afterwards,
  // as an ordinary switch.
  EXPECT_FALSE(rig.host.selects[0].hard_failure);
}

TEST_F(Bootstrap, ConfirmsTheCurrentNodeWhenItIsAlreadyBest) {
  rig.prober.ping = {{"n01", 20}, {"n02", 30}};
  rig.prober.verify = {{"n01", 25}, {"n02", 60}};
  auto result = rig.engine.smart_bootstrap();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message, "already best");
  EXPECT_FALSE(result->switched);
  // Both name n01, which tells this result from one that found no node.
  EXPECT_EQ(result->from_id, result->to_id);
  EXPECT_EQ(result->latency_ms, 25u);
  EXPECT_TRUE(rig.host.selects.empty());
  const auto state = rig.engine.state_copy();
  // Confirming the current node renews both instants as a switch would, though the host is not
  // asked to select anything.
  EXPECT_EQ(state.switched_at, rig.clock.t);
  EXPECT_EQ(state.verified_at, rig.clock.t);
  // The phase stays Ok here, whereas a real switch moves it to Cooldown.
  EXPECT_EQ(state.phase, SmartPhase::Ok);
  EXPECT_TRUE(rig.logged("bootstrap: already best node n01 (25ms, verified)"));
}

TEST_F(Bootstrap, IsCancelledWhenSmartModeIsTurnedOffDuringTheScan) {
  rig.prober.ping = {{"n02", 30}};
  rig.prober.verify = {{"n02", 30}};
  // Runs with the first probe call, so the batch still counts its three nodes, but no switch may
  // follow.
  rig.prober.on_call = [&] { rig.host.store.settings.auto_select = AutoSelectMode::Off; };
  auto result = rig.engine.smart_bootstrap();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message, "cancelled");
  EXPECT_EQ(result->probed, 3u);
  EXPECT_TRUE(rig.host.selects.empty());
  EXPECT_EQ(rig.engine.state_copy().phase, SmartPhase::Ok);
}

TEST_F(Bootstrap, ARefusedSwitchIsTheError) {
  rig.prober.ping = {{"n02", 30}};
  rig.prober.verify = {{"n02", 30}};
  // The host refuses after a node has been verified, and its text comes back unchanged.
  rig.host.select_answer = std::unexpected(std::string("core error: 内核正在切换，请稍候"));
  auto result = rig.engine.smart_bootstrap();
  EXPECT_EQ(result.error(), "core error: 内核正在切换，请稍候");
}

TEST_F(Bootstrap, TheEngineJobDoesNothingOutsideSmartMode) {
  for (auto mode : {AutoSelectMode::Off, AutoSelectMode::Kernel}) {
    SmartRig local;
    local.host.store.nodes = numbered_nodes(3);
    local.host.store.settings.auto_select = mode;
    // In these two modes the job ends as a success before it logs or probes anything.
    EXPECT_TRUE(local.engine.on_core_started_smart());
    EXPECT_TRUE(local.lines.empty());
    EXPECT_TRUE(local.prober.calls.empty());
  }
  // Back to the fixture's rig, where smart mode is on and the bootstrap gets as far as the switch.
  rig.host.select_answer = std::unexpected(std::string("core error: x"));
  rig.prober.ping = {{"n02", 30}};
  rig.prober.verify = {{"n02", 30}};
  // The refused switch appears in the log, while the job itself still ends as a success.
  EXPECT_TRUE(rig.engine.on_core_started_smart());
  EXPECT_TRUE(rig.logged("core started with smart mode on — bootstrap"));
  EXPECT_TRUE(rig.logged("start bootstrap: core error: x"));
}

}  // namespace
}  // namespace brevanto::smart_switch
