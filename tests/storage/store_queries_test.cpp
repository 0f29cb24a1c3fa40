/*
 * Checks how the store queries choose subscriptions, nodes and rules from a StoreData built in
 * memory. Nodes belong to subscriptions by id, so whether a node counts depends on its
 * subscription being enabled and not custom; most cases mix in a disabled or custom entry that
 * must be passed over. Two of the functions change the store they are given, by switching
 * subscriptions or the current node, and the others select from it. Order is part of what is
 * checked: store order, the caller's order, byte order or rule order, depending on the query.
 */
#include "storage/store_queries.hpp"

#include <gtest/gtest.h>

#include "support/sample_store.hpp"

namespace brevanto::storage {
namespace {

using testing::custom_subscription;
using testing::enabled_flags;
using testing::ids_of;
using testing::stored_node;
using testing::url_subscription;

TEST(NormalizeActiveSubscriptions, KeepsOneNodeSubscriptionUnlessMixing) {
  struct Case {
    std::string_view name;
    bool mix_mode;
    std::vector<bool> before;  // custom, a, b, c
    std::vector<bool> after;
  };
  // An enabled custom subscription does not count as the one that is on: {true, false, false,
  // false} still switches "a" on. In the first case "b" stays because it comes before "c" in the
  // list, and the custom flag is kept as it was.
  const Case cases[] = {
      {"several enabled: the first stays", false, {true, false, true, true}, {true, false, true, false}},
      {"none enabled: the first", false, {true, false, false, false}, {true, true, false, false}},
      {"one enabled: unchanged", false, {false, false, false, true}, {false, false, false, true}},
      {"mix mode keeps them all", true, {false, true, true, true}, {false, true, true, true}},
      {"mix mode with none: the first", true, {false, false, false, false}, {false, true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreData store;
    store.settings.mix_mode = c.mix_mode;
    // The custom subscription stands first, so a fallback that took the first subscription of
    // whatever kind would fail the cases with none enabled.
    store.subscriptions = {custom_subscription("custom", c.before[0]), url_subscription("a", c.before[1]),
                           url_subscription("b", c.before[2]), url_subscription("c", c.before[3])};
    normalize_active_subscriptions(store);
    EXPECT_EQ(enabled_flags(store.subscriptions), c.after);
  }
}

// With no node subscription to switch on, the custom one stays disabled, and the current node id
// is kept as well.
TEST(NormalizeActiveSubscriptions, LeavesAStoreOfCustomConfigurationsAlone) {
  StoreData store;
  store.subscriptions = {custom_subscription("custom", false)};
  store.nodes = {stored_node("gone", "n", "n.example.com")};
  store.settings.current_node_id = "stale";
  normalize_active_subscriptions(store);
  EXPECT_FALSE(store.subscriptions[0].enabled);
  EXPECT_EQ(store.settings.current_node_id, "stale");
}

TEST(RepairCurrentNode, FallsBackToTheFirstEnabledNode) {
  StoreData store;
  store.subscriptions = {url_subscription("off", false), url_subscription("on", true)};
  store.nodes = {stored_node("off", "x", "x.example.com"), stored_node("on", "y", "y.example.com"),
                 stored_node("on", "z", "z.example.com")};
  // These are references into store.nodes, so the list must not grow or be reassigned while they
  // are used.
  const auto& off_node = store.nodes[0].node.id;
  const auto& y = store.nodes[1].node.id;
  const auto& z = store.nodes[2].node.id;

  // A current node whose subscription is enabled is kept, even though y comes before it.
  store.settings.current_node_id = z;
  repair_current_node(store);
  EXPECT_EQ(store.settings.current_node_id, z);

  // The node still exists but its subscription is off, so the choice moves to y, the first enabled
  // node, and not to x at the head of the list.
  store.settings.current_node_id = off_node;
  repair_current_node(store);
  EXPECT_EQ(store.settings.current_node_id, y);

  // No choice stays no choice, although y could be picked.
  store.settings.current_node_id.reset();
  repair_current_node(store);
  EXPECT_FALSE(store.settings.current_node_id.has_value());

  // With both subscriptions off there is nothing to fall back to, so the id is cleared.
  store.subscriptions[1].enabled = false;
  store.settings.current_node_id = y;
  repair_current_node(store);
  EXPECT_FALSE(store.settings.current_node_id.has_value());
}

TEST(EnabledSubscriptionNodes, SkipsDisabledAndCustomSubscriptions) {
  StoreData store;
  store.subscriptions = {url_subscription("on", true), url_subscription("off", false), custom_subscription("c", true)};
  store.nodes = {stored_node("off", "a", "a.example.com"), stored_node("on", "b", "b.example.com"),
                 stored_node("c", "c", "c.example.com"), stored_node("on", "d", "d.example.com")};
  const auto nodes = enabled_subscription_nodes(store);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].name, "b");
  EXPECT_EQ(nodes[1].name, "d");

  // Taken out of a copy: the same nodes, and the copy's other nodes and
  // lists untouched.
  StoreData copy = store;
  // The untaken nodes are looked up at their old places 0 and 2, so taking must not close the gaps
  // it leaves in the list.
  EXPECT_EQ(take_enabled_subscription_nodes(copy), nodes);
  EXPECT_EQ(copy.nodes[0], store.nodes[0]);
  EXPECT_EQ(copy.nodes[2], store.nodes[2]);
  EXPECT_EQ(copy.subscriptions, store.subscriptions);
}

// A long list is read and copied in runs side by side; the nodes must still
// come in store order, with subscriptions interleaved across the runs' edges.
TEST(EnabledSubscriptionNodes, KeepsStoreOrderInALongInterleavedList) {
  StoreData store;
  store.subscriptions = {url_subscription("on", true), url_subscription("off", false), url_subscription("also", true)};
  std::vector<std::size_t> expected;  // places in the store
  // Places 0-2 are "on", 3-6 "off", 7-8 "also", 9-11 "on", 12-13 "also", 14-17 "off". The blocks
  // of 3 and 7 drift against each other, so the pattern repeats only after 126 nodes.
  for (std::size_t i = 0; i < 20'000; ++i) {
    // Blocks of a few nodes per subscription, in turn.
    const std::string subscription = i / 3 % 3 == 0 ? "on" : (i / 7 % 2 == 0 ? "off" : "also");
    const auto name = "n" + std::to_string(i);
    store.nodes.push_back(stored_node(subscription, name, name + ".example.com"));
    if (subscription != "off") expected.push_back(i);
  }
  const auto nodes = enabled_subscription_nodes(store);
  ASSERT_EQ(nodes.size(), expected.size());
  // The size check above keeps expected[i] in range, and ASSERT stops at the first misplaced node
  // instead of reporting thousands.
  for (std::size_t i = 0; i < nodes.size(); ++i) ASSERT_EQ(nodes[i], store.nodes[expected[i]].node) << "node " << i;
}

TEST(FirstEnabledSubscriptionNodeId, IsTheFirstNodeOfAnEnabledSubscription) {
  StoreData store;
  store.subscriptions = {url_subscription("off", false), url_subscription("on", true), custom_subscription("c", true)};
  EXPECT_EQ(first_enabled_subscription_node_id(store), std::nullopt);
  store.nodes = {stored_node("off", "a", "a.example.com"), stored_node("c", "b", "b.example.com")};
  EXPECT_EQ(first_enabled_subscription_node_id(store), std::nullopt);
  // Both new nodes qualify; the one at place 2 wins by store order.
  store.nodes.push_back(stored_node("on", "c", "c.example.com"));
  store.nodes.push_back(stored_node("on", "d", "d.example.com"));
  EXPECT_EQ(first_enabled_subscription_node_id(store), store.nodes[2].node.id);
}

TEST(EnabledSubscriptionNodeIds, SortsTheEnabledIdsByBytesKeepingRepeats) {
  StoreData store;
  store.subscriptions = {url_subscription("on", true), url_subscription("off", false)};
  store.nodes = {stored_node("on", "a", "a"), stored_node("off", "b", "b"), stored_node("on", "c", "c"),
                 stored_node("on", "d", "d")};
  store.nodes[0].node.id = "b\xc3\xa9";  // a non-ASCII byte sorts after every ASCII one
  store.nodes[2].node.id = "bz";
  store.nodes[3].node.id = "bz";
  // After the shared "b", 0x7a ('z') is compared with 0xc3, which is larger only as an unsigned
  // byte; as a signed char it would be negative and sort first. "bz" appears twice because two
  // nodes carry it.
  EXPECT_EQ(enabled_subscription_node_ids(store), (std::vector<std::string>{"bz", "bz", "b\xc3\xa9"}));
}

TEST(LatencyTestNodes, TakesNamedEnabledNodesInTheGivenOrder) {
  StoreData store;
  store.subscriptions = {url_subscription("on", true), url_subscription("off", false)};
  store.nodes = {stored_node("on", "a", "a.example.com"), stored_node("off", "b", "b.example.com"),
                 stored_node("on", "c", "c.example.com")};
  const auto a = store.nodes[0].node.id;
  const auto b = store.nodes[1].node.id;
  const auto c = store.nodes[2].node.id;
  const auto names = [&](const std::optional<std::vector<std::string>>& ids) {
    std::vector<std::string> out;
    for (const auto& node : latency_test_nodes(store, ids)) out.push_back(node.name);
    return out;
  };
  // Without a list, the enabled nodes come in store order.
  EXPECT_EQ(names(std::nullopt), (std::vector<std::string>{"a", "c"}));
  // The disabled b and the unknown "nope" are dropped without an error, while the repeated c is
  // returned twice.
  EXPECT_EQ(names(std::vector<std::string>{c, b, "nope", a, c}), (std::vector<std::string>{"c", "a", "c"}));
}

TEST(EnabledRulesInOrder, OrdersWithinEachEnabledSetOnly) {
  const auto rule = [](std::string id, std::int32_t ord, RuleType type = RuleType::Domain, bool enabled = true) {
    return Rule{.id = std::move(id), .ord = ord, .type = type, .payload = "x", .enabled = enabled};
  };
  StoreData store;
  store.rule_sets = {
      RuleSet{.id = "first",
              .rules = {rule("r30", 30), rule("r10", 10), rule("geo", 5, RuleType::Geoip), rule("r20a", 20),
                        rule("off", 1, RuleType::Domain, false), rule("r20b", 20)}},
      RuleSet{.id = "disabled", .enabled = false, .rules = {rule("d", 0)}},
      RuleSet{.id = "second", .rules = {rule("s-5", -5)}},
  };
  // "geo" is left out although its set and the rule itself are enabled, and "off" because it is
  // disabled. The two rules with ord 20 keep their listed order, and "s-5" comes last despite the
  // lowest ord, since sets are not merged before sorting.
  EXPECT_EQ(ids_of(enabled_rules_in_order(store)), (std::vector<std::string>{"r10", "r20a", "r20b", "r30", "s-5"}));
  EXPECT_EQ(ids_of(collect_enabled_rule_sets(store)), (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace brevanto::storage
