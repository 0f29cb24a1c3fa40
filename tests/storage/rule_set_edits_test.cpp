/*
 * Exercises the edits of rule sets: validating a target, applying it, and creating, reordering,
 * saving into, removing from and switching sets. A RuleTargetInput with raw ids and keywords is
 * first turned into RuleSetTargets with cleaned lists and resolved names, and
 * apply_rule_set_targets then writes these into a set. The tests check both steps on their own,
 * then the store calls that take such input. Refused edits must leave the store as it was, and
 * their messages show which check comes first.
 */
#include "storage/rule_set_edits.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/sample_store.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::storage {
namespace {

using testing::expect_refused_unchanged;
using testing::ids_of;

// The default payload makes the rule an effective one, so a set holding it can be switched on. A
// test that needs a rule without effect passes a blank payload.
Rule rule(std::string id, std::string payload = "example.com") {
  return Rule{.id = std::move(id), .type = RuleType::DomainSuffix, .payload = std::move(payload), .enabled = true};
}

// The id is copied rather than moved because the name is built from it right after.
RuleSet set(std::string id, std::vector<Rule> rules = {}) {
  return RuleSet{.id = id, .name = "set " + id, .rules = std::move(rules)};
}

// Nodes alpha and beta, the chain relay, and the sets a, b, c.
StoreData rule_set_fixture() {
  StoreData store;
  for (const auto* id : {"alpha", "beta"}) {
    StoredNode node;
    node.node.id = id;
    node.node.name = std::string("Node ") + id;
    store.nodes.push_back(node);
  }
  store.chains = {ProxyChain{.id = "relay", .name = "Relay", .hops = {}}};
  // Only a has a rule. The empty b serves the refusal to switch on a set without rules, and c is
  // later turned into a remote set.
  store.rule_sets = {set("a", {rule("r1")}), set("b"), set("c")};
  return store;
}

TEST(ValidateRuleSetInput, ChoosesAndCleansTheTargets) {
  struct Case {
    std::string_view name;
    RuleTargetInput input;
    RuleSetTargets targets;
  };
  // The input carries only the id; the name comes from the node stored in the fixture.
  const NamedRef alpha{"alpha", "Node alpha"};
  // One chosen node ends up in node alone and node_ids stays empty. With several, repeats are
  // dropped and the first also becomes node: alpha, beta, alpha gives the list alpha, beta and the
  // node alpha. Keywords are trimmed, blanks dropped and repeats in another case removed, the
  // first spelling winning, so " HK ", "hk", "" leaves HK.
  const Case cases[] = {
      {"node id trimmed", {.target = RuleTarget::Node, .node_id = " alpha "}, {.node = alpha}},
      {"node ids win over the node id",
       {.target = RuleTarget::Node, .node_id = "beta", .node_ids = {"alpha"}},
       {.node = alpha}},
      {"repeated node ids",
       {.target = RuleTarget::Node, .node_ids = {"alpha", "beta", "alpha"}},
       {.node_ids = {"alpha", "beta"}, .node = alpha}},
      {"chain id trimmed", {.target = RuleTarget::Chain, .chain_id = " relay "}, {.chain = NamedRef{"relay", "Relay"}}},
      {"references of other targets are ignored",
       {.target = RuleTarget::Proxy, .node_ids = {"alpha", "beta"}, .chain_id = "relay"},
       {}},
      {"keywords cleaned",
       {.target = RuleTarget::Smart, .smart_include = {" HK ", "hk", ""}, .smart_exclude = {" us"}},
       {.smart_include = {"HK"}, .smart_exclude = {"us"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto targets = validate_rule_set_input(rule_set_fixture(), c.input);
    ASSERT_TRUE(targets.has_value()) << targets.error().message();
    EXPECT_EQ(*targets, c.targets);
  }
}

TEST(RuleSetEdits, RefusalsReportTheFirstProblemAndChangeNothing) {
  using Edit = std::function<std::expected<void, AppError>(StoreData&)>;
  const auto drop = [](auto result) -> std::expected<void, AppError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // The inner lambda captures by copy, since id and input are parameters of batch and are gone by
  // the time the table runs its edits.
  const auto batch = [&](std::string id, RuleTargetInput input) -> Edit {
    return [=](StoreData& s) { return drop(store_batch_set_rule_targets(s, id, input)); };
  };
  const std::vector<std::string> no_ids;
  struct Case {
    std::string_view name;
    Edit edit;
    std::string message;
  };
  // Keywords are checked whatever the target, so a conflict is refused even for Proxy, which has
  // no use for them. Input is checked before the set is looked up: the missing set zz with no
  // chain chosen reports the chain, and only a valid target such as Direct gets to "item not
  // found". For a missing rule the message names the rule, not its set.
  const Case cases[] = {
      {"no node chosen", batch("a", {.target = RuleTarget::Node, .node_id = "  "}), "config error: 请选择节点"},
      {"a node that does not exist", batch("a", {.target = RuleTarget::Node, .node_ids = {"alpha", "gamma"}}),
       "config error: 指定的节点不存在"},
      {"keyword in both lists even for target proxy",
       batch("a", {.target = RuleTarget::Proxy, .smart_include = {"ads"}, .smart_exclude = {"ADS "}}),
       "config error: 关键词不能同时出现在白名单和黑名单中：ads"},
      {"no chain chosen", batch("a", {.target = RuleTarget::Chain, .chain_id = " "}), "config error: 请选择链路"},
      {"a chain that does not exist", batch("a", {.target = RuleTarget::Chain, .chain_id = "nope"}),
       "config error: 指定的链路不存在"},
      {"targets are checked before the set", batch("zz", {.target = RuleTarget::Chain}), "config error: 请选择链路"},
      {"missing set", batch("zz", {.target = RuleTarget::Direct}), "item not found: zz"},
      {"create with bad targets",
       [&](StoreData& s) { return drop(store_create_rule_set_with_id(s, "New", {.target = RuleTarget::Node})); },
       "config error: 请选择节点"},
      {"reorder without ids", [&](StoreData& s) { return store_reorder_rule_sets(s, no_ids); },
       "config error: ordered ids empty"},
      {"save into a missing set", [&](StoreData& s) { return drop(store_save_rule(s, "zz", rule("r9"))); },
       "item not found: zz"},
      {"remove from a missing set", [&](StoreData& s) { return store_remove_rule(s, "zz", "r1"); },
       "item not found: zz"},
      {"remove a missing rule", [&](StoreData& s) { return store_remove_rule(s, "a", "r9"); }, "item not found: r9"},
      {"switch on a set without rules", [&](StoreData& s) { return store_set_rule_set_enabled(s, "b", true); },
       "config error: 规则集暂无可生效的规则，无法启用"},
      {"switch a missing set", [&](StoreData& s) { return store_set_rule_set_enabled(s, "zz", false); },
       "item not found: zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused_unchanged(rule_set_fixture, c.edit, c.message);
  }

  // Kept out of the table because the fixture has sets. With ids given but no sets stored, the
  // error differs from the one for an empty id list.
  StoreData empty;
  const std::vector<std::string> ids = {"a"};
  EXPECT_EQ(store_reorder_rule_sets(empty, ids).error().message(), "config error: no rule sets after reorder");
}

TEST(ApplyRuleSetTargets, MapsTheTargetToStrategyAndDnsStrategy) {
  struct Case {
    RuleTarget target;
    RuleSetStrategy strategy;
    RuleSetDnsStrategy dns;
  };
  const Case cases[] = {
      {RuleTarget::Direct, RuleSetStrategy::Direct, RuleSetDnsStrategy::Local},
      {RuleTarget::Proxy, RuleSetStrategy::Proxy, RuleSetDnsStrategy::Remote},
      {RuleTarget::Block, RuleSetStrategy::Block, RuleSetDnsStrategy::Domestic},
      {RuleTarget::Node, RuleSetStrategy::Node, RuleSetDnsStrategy::Remote},
      {RuleTarget::Smart, RuleSetStrategy::Filter, RuleSetDnsStrategy::Remote},
      {RuleTarget::Chain, RuleSetStrategy::Chain, RuleSetDnsStrategy::Remote},
  };
  // Fields for node, chain and keywords are filled at once, which validation wouldn't do, to show
  // which of them depend on the target when they are written.
  const RuleSetTargets targets{.smart_include = {"hk"},
                               .smart_exclude = {"us"},
                               .node_ids = {"alpha", "beta"},
                               .node = NamedRef{"alpha", "A"},
                               .chain = NamedRef{"relay", "Relay"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(rule_target_name(c.target));
    auto s = set("x", {rule("r1")});
    // Starts from a value other than Local and Remote, so those two results must have been written
    // by the call.
    s.dns_strategy = RuleSetDnsStrategy::Domestic;
    apply_rule_set_targets(s, c.target, targets);
    EXPECT_EQ(s.strategy, c.strategy);
    EXPECT_EQ(s.dns_strategy, c.dns);
    // Keyword lists are written only for Smart and node_ids only for Node; for the other targets
    // they stay empty although the input has them.
    EXPECT_EQ(s.smart_include.empty(), c.target != RuleTarget::Smart);
    EXPECT_EQ(s.node_ids.empty(), c.target != RuleTarget::Node);
    EXPECT_EQ(s.node_id, "alpha");  // validation leaves the references of other targets empty
    // Only the set's own fields change here. Moving the rules as well is left to
    // store_batch_set_rule_targets.
    EXPECT_EQ(s.rules.size(), 1u);
  }
}

TEST(StoreCreateRuleSet, PutsANewDisabledSetFirst) {
  auto store = rule_set_fixture();
  auto remote = store_create_rule_set(store, "Ads", "https://example.com/ads.srs", "24h",
                                      {.target = RuleTarget::Smart, .smart_include = {" hk", "HK"}});
  ASSERT_TRUE(remote.has_value()) << remote.error().message();
  EXPECT_FALSE(remote->enabled);
  EXPECT_EQ(remote->remote->update_interval, "24h");
  EXPECT_EQ(remote->strategy, RuleSetStrategy::Filter);
  // Cleaned on the way in: " hk" is trimmed, and "HK" is then a repeat of it.
  EXPECT_EQ(remote->smart_include, std::vector<std::string>{"hk"});

  auto local = store_create_rule_set_with_id(store, "Mine", {.target = RuleTarget::Direct});
  ASSERT_TRUE(local.has_value()) << local.error().message();
  EXPECT_FALSE(local->enabled);
  EXPECT_FALSE(local->remote.has_value());
  // Each new set goes to the front, so the later one, local, stands before remote, and the
  // fixture's sets keep their order behind them.
  EXPECT_EQ(ids_of(store.rule_sets), (std::vector<std::string>{local->id, remote->id, "a", "b", "c"}));
  EXPECT_EQ(store.rule_sets[0], *local);
}

TEST(StoreBatchSetRuleTargets, MovesTheSetAndEveryRuleToTheTarget) {
  auto store = rule_set_fixture();
  auto& a = store.rule_sets[0];
  a.remote = RemoteRuleSetConfig{.url = "https://example.com/a.srs"};
  // The second rule has a blank payload and so no effect, yet it must be moved to the new target
  // like the first.
  a.rules = {rule("r1"), rule("r2", "  ")};
  for (auto& r : a.rules) {
    // The rules start with a node reference so that the checks below can tell that the old id and
    // name are cleared, not merely joined by the chain's. The ord of 7 must survive.
    r.target = RuleTarget::Node;
    r.node_id = "alpha";
    r.node_name = "Node alpha";
    r.ord = 7;
  }
  auto result = store_batch_set_rule_targets(store, "a", {.target = RuleTarget::Chain, .chain_id = "relay"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->set, store.rule_sets[0]);
  EXPECT_FALSE(result->has_effective_rules);  // a remote set without a downloaded file
  // A remote set keeps a target in its remote config as well, which has to follow the change.
  EXPECT_EQ(store.rule_sets[0].remote->target, RuleTarget::Chain);
  for (const auto& r : store.rule_sets[0].rules) {
    EXPECT_EQ(r.target, RuleTarget::Chain);
    EXPECT_EQ(r.node_id, std::nullopt);
    EXPECT_EQ(r.node_name, std::nullopt);
    EXPECT_EQ(r.chain_id, "relay");
    EXPECT_EQ(r.chain_name, "Relay");
    EXPECT_EQ(r.ord, 7);
  }
}

TEST(StoreReorderRuleSets, NamedSetsFirstAndTheRestInTheirOrder) {
  struct Case {
    std::vector<std::string> sets;
    std::vector<std::string> order;
    std::vector<std::string> after;
  };
  // In the first case the second c and the unknown zz are skipped, and b, which isn't named,
  // follows: c, a, b. An order made up of unknown ids alone succeeds and changes nothing.
  const Case cases[] = {
      {{"a", "b", "c"}, {"c", "a", "c", "zz"}, {"c", "a", "b"}},
      {{"a", "b", "c", "d", "e"}, {"d"}, {"d", "a", "b", "c", "e"}},
      {{"a", "b", "c", "d", "e"}, {"zz"}, {"a", "b", "c", "d", "e"}},
  };
  for (const auto& c : cases) {
    StoreData store;
    for (const auto& id : c.sets) store.rule_sets.push_back(set(id));
    ASSERT_TRUE(store_reorder_rule_sets(store, c.order).has_value());
    EXPECT_EQ(ids_of(store.rule_sets), c.after);
  }

  // Two sets sharing an id both survive and move together.
  StoreData store;
  // Ids may repeat in a store, so a reorder that kept one set per id would lose data. Naming x
  // once moves both, in their stored order, which puts "second x" at index 2.
  store.rule_sets = {set("a"), set("x"), set("b"), set("x")};
  store.rule_sets[3].name = "second x";
  const std::vector<std::string> order = {"b", "x"};
  ASSERT_TRUE(store_reorder_rule_sets(store, order).has_value());
  EXPECT_EQ(ids_of(store.rule_sets), (std::vector<std::string>{"b", "x", "x", "a"}));
  EXPECT_EQ(store.rule_sets[2].name, "second x");
}

TEST(StoreSaveRule, ReplacesInPlaceOrAppends) {
  auto store = rule_set_fixture();
  store.rule_sets[0].rules = {rule("r1"), rule("r2")};
  // Rules are matched by id: this one shares r1's id with another payload, so it takes over the
  // first place, while the unknown r3 goes to the end.
  auto changed = rule("r1", "changed.example");
  ASSERT_TRUE(store_save_rule(store, "a", changed).has_value());
  ASSERT_TRUE(store_save_rule(store, "a", rule("r3")).has_value());
  EXPECT_EQ(store.rule_sets[0].rules, (std::vector<Rule>{changed, rule("r2"), rule("r3")}));
  ASSERT_TRUE(store_remove_rule(store, "a", "r2").has_value());
  EXPECT_EQ(store.rule_sets[0].rules, (std::vector<Rule>{changed, rule("r3")}));
}

TEST(StoreSetRuleSetEnabled, NeedsEffectiveRulesOnlyToSwitchOn) {
  ::brevanto::testing::TempDir dir;
  auto store = rule_set_fixture();
  // Set b has no rules, so switching it on would be refused; switching it off skips that check.
  ASSERT_TRUE(store_set_rule_set_enabled(store, "b", false).has_value());
  ASSERT_TRUE(store_set_rule_set_enabled(store, "a", true).has_value());

  auto& remote = store.rule_sets[2];
  // A path alone isn't enough: the file doesn't exist yet, so the first attempt is refused.
  remote.remote = RemoteRuleSetConfig{.url = "https://example.com/c.srs", .local_path = (dir / "c.srs").string()};
  EXPECT_FALSE(store_set_rule_set_enabled(store, "c", true).has_value());
  // Nothing in the store changes between the two attempts, so the file is looked for at each call
  // and not remembered.
  dir.write("c.srs", "rules");
  EXPECT_TRUE(store_set_rule_set_enabled(store, "c", true).has_value());
  EXPECT_TRUE(store.rule_sets[2].enabled);
}

}  // namespace
}  // namespace brevanto::storage
