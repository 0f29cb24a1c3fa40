// Smart pools: which rule sets form them, when a pool is due, which members
// are probed, and when its selector keeps or switches its node.
#include <gtest/gtest.h>

#include "smart_fakes.hpp"
#include "smart_switch/smart_engine.hpp"

namespace brevanto::smart_switch {
namespace {

using namespace std::chrono_literals;
using testing::smart_node;
using testing::SmartRig;

// Gives a set with no members, filters or rules; whether it forms a pool is decided by the
// strategy passed in and by what the test fills in afterwards.
RuleSet rule_set(std::string id, RuleSetStrategy strategy) {
  RuleSet set;
  set.id = std::move(id);
  set.name = "set " + set.id;
  set.strategy = strategy;
  return set;
}

// Each rule made here has the same payload and the include word "JP". A pool formed from it takes
// its label from the payload and its include list from that word, which is what the checks on
// `pools[2]` look for.
Rule rule(std::string id, RuleTarget target, bool enabled = true) {
  return Rule{.id = std::move(id), .payload = "video.example", .target = target, .enabled = enabled,
              .smart_include = {"JP"}};
}

TEST(CollectSmartPools, FormsPoolsFromNodeFilterAndSmartSets) {
  // A node set needs at least two nodes to form a pool: with one there is nothing to choose
  // between, so "one" is missing from the result.
  auto one_node = rule_set("one", RuleSetStrategy::Node);
  one_node.node_ids = {"a"};
  auto two_nodes = rule_set("two", RuleSetStrategy::Node);
  two_nodes.node_ids = {"a", "b"};
  auto filter = rule_set("filter", RuleSetStrategy::Filter);
  filter.smart_include = {"HK"};
  filter.smart_exclude = {"slow"};
  auto smart = rule_set("smart", RuleSetStrategy::Smart);
  // A smart set forms one pool per rule, keyed by the rule id, not one for the whole set. Of these
  // four, r2 drops out for its Direct target and r4 because it is disabled, leaving r1 and r3.
  smart.rules = {rule("r1", RuleTarget::Smart), rule("r2", RuleTarget::Direct), rule("r3", RuleTarget::Smart),
                 rule("r4", RuleTarget::Smart, false)};
  auto disabled = rule_set("off", RuleSetStrategy::Filter);
  disabled.enabled = false;
  const std::vector<RuleSet> sets = {one_node, two_nodes, filter, smart, disabled, rule_set("p", RuleSetStrategy::Proxy)};

  const auto pools = collect_smart_pools(sets);
  // Six sets yield four pools in set order: "two", "filter", then r1 and r3. The one-node set, the
  // disabled filter and the proxy set add none.
  ASSERT_EQ(pools.size(), 4u);
  EXPECT_EQ(pools[0], (SmartPool{.key = "two", .label = "set two", .node_ids = std::vector<std::string>{"a", "b"}}));
  EXPECT_EQ(pools[1], (SmartPool{.key = "filter", .label = "set filter", .include = {"HK"}, .exclude = {"slow"}}));
  EXPECT_EQ(pools[2].key, "r1");
  EXPECT_EQ(pools[2].label, "video.example");
  EXPECT_EQ(pools[2].include, std::vector<std::string>{"JP"});
  EXPECT_EQ(pools[3].key, "r3");
  // The tag is "smart-" and the first 16 characters of the key, here "rule-" plus "0123456789a".
  // Keys that differ only after the sixteenth character would therefore get the same tag.
  EXPECT_EQ(smart_selector_tag("rule-0123456789abcdef-tail"), "smart-rule-0123456789a");
}

TEST(SmartPoolDue, WaitsLongerAfterEachFailureUpToTenMinutes) {
  // The index is the number of failures in a row. Zero gives the normal 600 s; after that the wait
  // starts at 60 and doubles, so five failures would make 960 and are held at 600.
  const std::uint32_t expected[] = {600, 60, 120, 240, 480, 600, 600};
  for (std::uint32_t n = 0; n < std::size(expected); ++n) EXPECT_EQ(smart_pool_due_secs(n), expected[n]) << n;
  // The largest count must still give the cap, so the doubling may not overflow or wrap round to a
  // short wait.
  EXPECT_EQ(smart_pool_due_secs(4294967295u), 600u);
}

// Holds nine JP nodes and one HK node that the tests evaluate as a single pool. Time moves only
// through `rig.clock`, so repeated calls to `evaluate()` within a test share one record and are
// due, or not, exactly as the test sets the clock.
class SmartPools : public ::testing::Test {
 protected:
  SmartPools() {
    rig.host.store.settings.auto_select = AutoSelectMode::Off;  // pools do not care
    for (int i = 1; i <= 9; ++i) {
      // Stored latencies run from 100 for j1 to 800 for j8, which fixes the ranking as j1 to j8;
      // j9 has none.
      nodes.push_back(smart_node("j" + std::to_string(i), "JP " + std::to_string(i),
                                 i == 9 ? std::nullopt : std::optional<std::uint32_t>(100 * i)));
    }
    // With 10 ms this node would rank first, so it shows up in the probed ids at once if the
    // include filter lets it through.
    nodes.push_back(smart_node("h1", "HK 1", 10));
    rig.host.store.nodes = nodes;
  }
  // The lower-case word has to find nodes named "JP 1" and so on, so the tests also depend on
  // matching that ignores case.
  SmartPool jp{.key = "rule-jp", .label = "jp traffic", .include = {"jp"}};
  std::vector<ProxyNode> nodes;
  SmartRig rig;

  SmartJobResult evaluate() {
    return rig.engine.evaluate_smart_rules(jp, nodes, "url", rig.host.runtime.client);
  }
};

TEST_F(SmartPools, TheFirstEvaluationSwitchesToTheFastestOfTheEightBestRankedMembers) {
  // Members with no entry in `ping` fail their probe. j9 would win with 1 ms if it were probed, so
  // the switch to j5 also proves that it was left out.
  rig.prober.ping = {{"j2", 90}, {"j5", 40}, {"j9", 1}};
  ASSERT_TRUE(evaluate());
  ASSERT_EQ(rig.prober.calls.size(), 1u);
  EXPECT_EQ(rig.prober.calls[0].ids, (std::vector<std::string>{"j1", "j2", "j3", "j4", "j5", "j6", "j7", "j8"}))
      << "HK is no member; j9 without a stored latency ranks last and is left out";
  EXPECT_EQ(rig.prober.calls[0].timeout_ms, 2500u);
  EXPECT_EQ(rig.prober.calls[0].concurrency, 4u);
  ASSERT_EQ(rig.host.live_switches.size(), 1u);
  EXPECT_EQ(rig.host.live_switches[0].selector, "smart-rule-jp");
  EXPECT_EQ(rig.host.live_switches[0].tag, "node-j5");
  EXPECT_TRUE(rig.logged("smart rule jp traffic → JP 5 (40ms, group=smart-rule-jp)"));
  // Eight matches the number of probed members, though six of them gave no latency.
  EXPECT_EQ(rig.host.written.size(), 8u);
  const auto record = rig.engine.pool_records_copy().at("rule-jp");
  EXPECT_EQ(record.kept_node_id, "j5");
  EXPECT_EQ(record.pool_switched_at, rig.clock.t);
  // `evaluations` counts failures in a row, not runs, so a successful first run leaves it at zero
  // and the next wait is the normal one.
  EXPECT_EQ(record.evaluations, 0u);

  // Not due again for 600 s.
  rig.clock.advance(599s);
  // A pool that is not due returns success without probing; the unchanged call count is the only
  // sign that it was skipped.
  ASSERT_TRUE(evaluate());
  EXPECT_EQ(rig.prober.calls.size(), 1u);
  // The limit is inclusive: at exactly 600 s the pool is due.
  rig.clock.advance(1s);
  ASSERT_TRUE(evaluate());
  EXPECT_EQ(rig.prober.calls.size(), 2u);
  EXPECT_TRUE(rig.logged("smart pool jp traffic: JP 5 still best (40ms)"));
  EXPECT_EQ(rig.host.live_switches.size(), 1u);
}

TEST_F(SmartPools, KeepsTheKeptNodeUnlessTheBestBeatsItByTheTolerance) {
  struct Case {
    std::uint32_t kept, best;
    bool switches;
  };
  // The gain must be larger than the tolerance, which is 50 at 300 ms: 240 gains 60 and switches,
  // 250 gains exactly 50 and does not. At 200 ms the same gain of 50 is enough, so the tolerance
  // shrinks with the kept latency.
  for (const auto& c : {Case{300, 240, true}, Case{300, 250, false}, Case{200, 150, true}}) {
    SCOPED_TRACE(std::to_string(c.kept) + " vs " + std::to_string(c.best));
    SmartRig local;
    local.host.store.nodes = nodes;
    // An hour is past the longest wait, so the pool is due. j1 has no entry in `ping` and a stored
    // latency of 100, so the current value in the comparison can come only from this record.
    local.engine.set_pool_record("rule-jp", {.kept_node_id = "j1", .kept_latency_ms = c.kept,
                                             .evaluated_at = local.clock.t - 1h});
    local.prober.ping = {{"j3", c.best}};
    ASSERT_TRUE(local.engine.evaluate_smart_rules(jp, nodes, "url", local.host.runtime.client));
    EXPECT_EQ(local.host.live_switches.size(), c.switches ? 1u : 0u);
    const auto record = local.engine.pool_records_copy().at("rule-jp");
    EXPECT_EQ(record.kept_node_id, c.switches ? "j3" : "j1");
    EXPECT_EQ(record.kept_latency_ms, c.switches ? c.best : c.kept);
    if (!c.switches) EXPECT_TRUE(local.logged("smart pool jp traffic keep JP 1 (cur=300ms best=250ms tol=50)"));
  }
}

TEST_F(SmartPools, FailuresBackOffAndCooledDownMembersAreLeftOut) {
  // Cooling down every node leaves the pool with members but none to probe. That counts as a
  // failure, unlike a pool whose keywords match nothing.
  rig.engine.with_state([&](SmartEngineState& s) {
    for (const auto& n : nodes) s.cooldown_until[n.id] = rig.clock.t + 1h;
  });
  ASSERT_TRUE(evaluate());
  EXPECT_TRUE(rig.prober.calls.empty());
  EXPECT_TRUE(rig.logged("smart pool jp traffic: all 0 probed members failed"));
  EXPECT_EQ(rig.engine.pool_records_copy().at("rule-jp").evaluations, 1u);

  // Probes that all fail: due again after 60, then 120 s; failing members are not ejected.
  rig.engine.with_state([](SmartEngineState& s) { s.cooldown_until.clear(); });
  rig.clock.advance(59s);
  ASSERT_TRUE(evaluate());
  EXPECT_TRUE(rig.prober.calls.empty());
  // This makes 60 s since the first failure, so the pool is due and probes. The second failure
  // doubles the wait, which is why 119 s later it still stays idle.
  rig.clock.advance(1s);
  ASSERT_TRUE(evaluate());
  EXPECT_EQ(rig.prober.calls.size(), 1u);
  EXPECT_EQ(rig.engine.pool_records_copy().at("rule-jp").evaluations, 2u);
  EXPECT_TRUE(rig.engine.state_copy().failure_counts.empty());
  rig.clock.advance(119s);
  ASSERT_TRUE(evaluate());
  EXPECT_EQ(rig.prober.calls.size(), 1u);
}

// The core went away under the probes (our own restart): no member failed,
// so no failure is counted and the pool is evaluated again at the next tick.
TEST_F(SmartPools, MembersLeftUnmeasuredAreNoFailure) {
  for (int i = 1; i <= 8; ++i) rig.prober.unmeasured.insert("j" + std::to_string(i));
  ASSERT_TRUE(evaluate());
  EXPECT_EQ(rig.prober.calls.size(), 1u);
  EXPECT_FALSE(rig.logged("smart pool jp traffic: all 8 probed members failed"));
  // With no record written, the pool counts as never evaluated. That is why the next call probes
  // again although the clock has not moved.
  EXPECT_FALSE(rig.engine.pool_records_copy().contains("rule-jp"));
  EXPECT_TRUE(rig.host.live_switches.empty());

  rig.prober.unmeasured.clear();
  rig.prober.ping = {{"j4", 60}};
  ASSERT_TRUE(evaluate());
  EXPECT_EQ(rig.prober.calls.size(), 2u);
  ASSERT_EQ(rig.host.live_switches.size(), 1u);
  EXPECT_EQ(rig.host.live_switches[0].tag, "node-j4");
}

TEST_F(SmartPools, AFailedSwitchCountsAndAKeywordMissEndsQuietly) {
  rig.prober.ping = {{"j1", 50}};
  // A switch that returns an error and one that answers false both reach the caller as errors and
  // both raise the failure count, though the probe itself succeeded.
  rig.host.live_switch_answer = std::unexpected(std::string("core error: 内核正在切换，请稍候"));
  EXPECT_EQ(evaluate().error(), "core error: 内核正在切换，请稍候");
  EXPECT_EQ(rig.engine.pool_records_copy().at("rule-jp").evaluations, 1u);

  rig.host.live_switch_answer = false;
  // One failure is on record, so the pool is due again only after 60 s; without this step the next
  // call would be skipped and return success.
  rig.clock.advance(60s);
  EXPECT_EQ(evaluate().error(), "core not running");
  EXPECT_EQ(rig.engine.pool_records_copy().at("rule-jp").evaluations, 2u);

  SmartPool none{.key = "none", .label = "nothing", .include = {"US"}};
  // Emptying the log first makes the check below cover this evaluation alone.
  rig.lines.clear();
  ASSERT_TRUE(rig.engine.evaluate_smart_rules(none, nodes, "url", rig.host.runtime.client));
  EXPECT_TRUE(rig.lines.empty());
  EXPECT_FALSE(rig.engine.pool_records_copy().contains("none"));
}

TEST_F(SmartPools, TheEngineJobPrunesRecordsOfPoolsThatAreGone) {
  auto smart = rule_set("smart", RuleSetStrategy::Smart);
  // The rule id becomes the pool key, so the record is found under the same "rule-jp" as in the
  // other tests.
  smart.rules = {rule("rule-jp", RuleTarget::Smart)};
  rig.host.rule_sets = {smart};
  rig.engine.set_pool_record("gone", {});
  rig.prober.ping = {{"j1", 50}};
  ASSERT_TRUE(rig.engine.evaluate_smart_pools());
  auto records = rig.engine.pool_records_copy();
  EXPECT_FALSE(records.contains("gone"));
  EXPECT_TRUE(records.contains("rule-jp"));

  // A disabled set forms no pools, so the last record is pruned even though nothing is left to
  // evaluate.
  rig.host.rule_sets[0].enabled = false;
  ASSERT_TRUE(rig.engine.evaluate_smart_pools());
  EXPECT_TRUE(rig.engine.pool_records_copy().empty());
}

TEST_F(SmartPools, ASavedRuleIsEvaluatedAtOnceWhateverItsRecordSays) {
  rig.prober.ping = {{"j1", 50}};
  const auto saved = rule("rule-jp", RuleTarget::Smart);
  rig.engine.evaluate_saved_rule(saved);
  ASSERT_EQ(rig.host.live_switches.size(), 1u);
  rig.engine.evaluate_saved_rule(saved);  // moments later: the record is dropped first
  EXPECT_EQ(rig.prober.calls.size(), 2u);

  // A disabled rule and one with a Direct target form no pool, so saving them starts no probe and
  // the count stays at two.
  rig.engine.evaluate_saved_rule(rule("rule-jp", RuleTarget::Smart, false));
  rig.engine.evaluate_saved_rule(rule("rule-jp", RuleTarget::Direct));
  EXPECT_EQ(rig.prober.calls.size(), 2u);
}

}  // namespace
}  // namespace brevanto::smart_switch
