#include "storage/subscription_edits.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "storage/node_edits.hpp"
#include "support/sample_store.hpp"

namespace brevanto::storage {
namespace {

using ::brevanto::testing::custom_subscription;
using ::brevanto::testing::enabled_flags;
using ::brevanto::testing::stored_node;
using ::brevanto::testing::url_subscription;

std::vector<std::string> node_names(const StoreData& store) {
  std::vector<std::string> names;
  for (const auto& n : store.nodes) names.push_back(n.subscription_id + ":" + n.node.name);
  return names;
}

// Subscriptions a (enabled), b and the custom configuration c, with nodes.
StoreData subscription_fixture() {
  StoreData store;
  store.subscriptions = {url_subscription("a", true), url_subscription("b", false), custom_subscription("c")};
  store.nodes = {stored_node("a", "A1", "a1.example.com"), stored_node("b", "B1", "b1.example.com"),
                 stored_node("a", "A2", "a2.example.com")};
  store.settings.current_node_id = store.nodes[0].node.id;
  store.favorite_nodes = {store.nodes[0].node.id, store.nodes[1].node.id};
  return store;
}

TEST(SubscriptionEdits, RefusalsChangeNothing) {
  struct Case {
    std::string_view name;
    std::function<std::expected<void, AppError>(StoreData&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {"remove unknown", [](StoreData& s) { return store_remove_subscription(s, "zz"); }, "item not found: zz"},
      {"activate unknown", [](StoreData& s) { return store_activate_subscription(s, "zz"); }, "item not found: zz"},
      {"runtime source of a node subscription", [](StoreData& s) { return apply_runtime_source(s, "a"); },
       "item not found: a"},
      {"runtime source of nothing", [](StoreData& s) { return apply_runtime_source(s, "zz"); }, "item not found: zz"},
      {"new id unfit for a file name",
       [](StoreData& s) { return store_add_subscription(s, url_subscription("x.y"), {}); },
       R"(config error: subscription id "x.y" may hold only ASCII letters, digits and hyphens)"},
      {"new id sharing the files of a stored one",
       [](StoreData& s) { return store_add_subscription(s, url_subscription("profile"), {}); },
       R"(config error: subscription id "profile" would share its stored files with subscription "")"},
      {"new id of a subscription held back as unreadable",
       [](StoreData& s) { return store_add_subscription(s, url_subscription("abc"), {}); },
       R"(config error: subscription id "abc" would share its stored files with subscription "abc")"},
      {"new id sharing the file stem of a held-back one",
       [](StoreData& s) { return store_add_subscription(s, url_subscription("x-y"), {}); },
       R"(config error: subscription id "x-y" would share its stored files with subscription "x-y")"},
      {"new id too long for its file names",
       [](StoreData& s) { return store_add_subscription(s, url_subscription(std::string(244, 'a')), {}); },
       "config error: subscription id is 244 bytes long; its file names allow at most 243"},
  };
  // An older store may hold an id the program would not make: the empty one
  // keeps its files under the stem "profile". Items a later version wrote
  // are held back unread, and keep their ids and files.
  auto base = subscription_fixture();
  base.subscriptions.push_back(url_subscription("", false));
  base.held_back.subscriptions = {R"({"id":"abc","kind":"from-the-future"})", R"({"id":"x-y"})", R"("no id")",
                                  R"({"id":7})", "[broken"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = base;
    auto result = c.edit(store);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(store, base);
  }
}

TEST(StoreAddSubscription, TakesTheLongestIdItsFileNamesAllow) {
  auto store = subscription_fixture();
  const std::string id(k_max_subscription_id_bytes, 'a');
  ASSERT_TRUE(store_add_subscription(store, url_subscription(id), {}).has_value());
  EXPECT_EQ(store.subscriptions.back().id, id);
}

TEST(StoreAddSubscription, ARefreshKeepsItsPlaceAndPutsItsNewNodesLast) {
  auto store = subscription_fixture();
  auto refreshed = url_subscription("a", true);
  refreshed.name = "renamed";
  auto fresh = stored_node("a", "A3", "a3.example.com").node;
  ASSERT_TRUE(store_add_subscription(store, refreshed, {fresh}).has_value());
  EXPECT_EQ(store.subscriptions[0], refreshed);
  EXPECT_EQ(node_names(store), (std::vector<std::string>{"b:B1", "a:A3"}));
  EXPECT_EQ(store.nodes[1].latency_method, std::nullopt);
  // The favourite of A1 vanished with it; B1's stays.
  EXPECT_EQ(store.favorite_nodes, std::set<std::string>{store.nodes[0].node.id});

  ASSERT_TRUE(store_add_subscription(store, url_subscription("new-1"), {}).has_value());
  EXPECT_EQ(store.subscriptions.back().id, "new-1");
}

// A refresh brings most nodes back under the ids they had: those keep what
// was measured of them (a failed test too, and how it was measured); a node
// that is new, or whose id changed, starts unmeasured. Other subscriptions'
// nodes stay as they were, and a new subscription takes no measurement
// from them.
TEST(StoreAddSubscription, ANodeThatKeepsItsIdThroughARefreshKeepsItsMeasurement) {
  auto store = subscription_fixture();
  store.nodes[0].node.latency_ms = 85;
  store.nodes[0].node.latency_at = 1700000000;
  store.nodes[0].latency_method = "clash_api";
  store.nodes[2].node.latency_at = 1700000100;  // a failed test
  store.nodes[2].latency_method = "tcp";
  store.nodes[1].node.latency_ms = 40;  // b's node, not refreshed
  store.nodes[1].node.latency_at = 1700000200;
  const auto a1 = store.nodes[0].node;
  const auto a2 = store.nodes[2].node;
  auto back = [](ProxyNode node) {
    // As the importer hands them over: nothing measured.
    node.latency_ms.reset();
    node.latency_at.reset();
    return node;
  };
  auto moved = back(stored_node("a", "A1", "a1.example.com", 8443).node);  // another port: another id
  ASSERT_NE(moved.id, a1.id);
  ASSERT_TRUE(store_add_subscription(store, url_subscription("a", true),
                                     {back(a2), back(a1), moved, back(stored_node("a", "A4", "a4.example.com").node)})
                  .has_value());
  ASSERT_EQ(store.nodes.size(), 5u);
  const auto& b1 = store.nodes[0];
  EXPECT_EQ(b1.node.latency_ms, 40u);
  const auto& kept_failed = store.nodes[1];
  EXPECT_EQ(kept_failed.node.id, a2.id);
  EXPECT_EQ(kept_failed.node.latency_ms, std::nullopt);
  EXPECT_EQ(kept_failed.node.latency_at, 1700000100);
  EXPECT_EQ(kept_failed.latency_method, "tcp");
  const auto& kept = store.nodes[2];
  EXPECT_EQ(kept.node.id, a1.id);
  EXPECT_EQ(kept.node.latency_ms, 85u);
  EXPECT_EQ(kept.node.latency_at, 1700000000);
  EXPECT_EQ(kept.latency_method, "clash_api");
  for (const auto* fresh : {&store.nodes[3], &store.nodes[4]}) {
    SCOPED_TRACE(fresh->node.name);
    EXPECT_EQ(fresh->node.latency_ms, std::nullopt);
    EXPECT_EQ(fresh->node.latency_at, std::nullopt);
    EXPECT_EQ(fresh->latency_method, std::nullopt);
  }

  // A new subscription takes nothing from another's nodes, whatever their ids.
  ASSERT_TRUE(store_add_subscription(store, url_subscription("e"), {back(a1)}).has_value());
  EXPECT_EQ(store.nodes.back().node.latency_at, std::nullopt);
}

TEST(StoreAddSubscription, AReimportedNodeComesBackUnderTheUsersName) {
  auto store = subscription_fixture();
  const auto a1 = store.nodes[0].node;
  ASSERT_TRUE(store_rename_node(store, a1.id, " Home ").has_value());
  store.node_aliases[node_alias_key(stored_node("a", "A2", "a2.example.com").node)] = "   ";

  // The same server under another subscription gets another id, yet the alias
  // key (server, port, protocol, credential and the imported name) still holds.
  auto again = stored_node("d", "A1", "a1.example.com").node;
  auto blank_alias = stored_node("d", "A2", "a2.example.com").node;
  auto renamed_upstream = stored_node("d", "A1 new", "a1.example.com").node;
  ASSERT_TRUE(store_add_subscription(store, url_subscription("d"), {again, blank_alias, renamed_upstream}).has_value());
  EXPECT_EQ(node_names(store), (std::vector<std::string>{"a:Home", "b:B1", "a:A2", "d:Home", "d:A2", "d:A1 new"}));
}

TEST(StoreRemoveSubscription, KeepsReferencesSound) {
  auto store = subscription_fixture();
  runtime_source_text(store.settings, "c");
  ASSERT_TRUE(store_remove_subscription(store, "c").has_value());
  EXPECT_EQ(store.settings.runtime_source, "generated");

  // Removing the only enabled one enables the first remaining one, whatever
  // its kind, and the current node follows.
  store.subscriptions.push_back(custom_subscription("c2"));
  runtime_source_text(store.settings, "c2");
  ASSERT_TRUE(store_remove_subscription(store, "a").has_value());
  EXPECT_EQ(enabled_flags(store.subscriptions), (std::vector<bool>{true, false}));
  EXPECT_EQ(node_names(store), std::vector<std::string>{"b:B1"});
  EXPECT_EQ(store.settings.current_node_id, store.nodes[0].node.id);
  EXPECT_EQ(store.favorite_nodes, std::set<std::string>{store.nodes[0].node.id});
  EXPECT_EQ(store.settings.runtime_source, "singbox:c2");

  ASSERT_TRUE(store_remove_subscription(store, "b").has_value());
  ASSERT_TRUE(store_remove_subscription(store, "c2").has_value());
  EXPECT_TRUE(store.subscriptions.empty());
  EXPECT_EQ(store.settings.current_node_id, std::nullopt);
  EXPECT_TRUE(store.favorite_nodes.empty());
}

TEST(StoreActivateSubscription, SwitchesInBothModes) {
  struct Case {
    std::string_view name;
    bool mix_mode;
    std::vector<bool> before;  // a, b, custom c
    std::string id;
    std::vector<bool> after;
  };
  const Case cases[] = {
      {"one mode: only the chosen stays, custom included", false, {true, false, true}, "b", {false, true, false}},
      {"mix: an enabled one among two goes off", true, {true, true, false}, "a", {false, true, false}},
      {"mix: a disabled one comes on", true, {true, false, false}, "b", {true, true, false}},
      {"mix: the last enabled stays on", true, {true, false, true}, "a", {true, false, true}},
      {"custom configurations are left alone", false, {true, false, false}, "c", {true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = subscription_fixture();
    store.settings.mix_mode = c.mix_mode;
    for (std::size_t i = 0; i < c.before.size(); ++i) store.subscriptions[i].enabled = c.before[i];
    ASSERT_TRUE(store_activate_subscription(store, c.id).has_value());
    EXPECT_EQ(enabled_flags(store.subscriptions), c.after);
  }

  // The current node moves off a subscription that was switched off.
  auto store = subscription_fixture();
  ASSERT_TRUE(store_activate_subscription(store, "b").has_value());
  EXPECT_EQ(store.settings.current_node_id, store.nodes[1].node.id);
}

// An edit works on a copy of the current version: the subscriptions it does
// not change (a pasted list's holds the whole pasted text) stay shared with
// that version, which keeps its own.
TEST(SubscriptionEdits, AnEditCopiesOnlyTheSubscriptionsItChanges) {
  StoreData before = subscription_fixture();
  before.subscriptions.push_back(url_subscription("d", false));
  const auto subscriptions_before = before.subscriptions.to_vector();
  struct Case {
    std::string_view name;
    std::function<bool(StoreData&)> edit;
    std::vector<bool> shared;  // a, b, c, d after the edit, beside the same places before
  };
  const Case cases[] = {
      {"activate b",
       [](StoreData& s) { return store_activate_subscription(s, "b").has_value(); },
       {false, false, true, true}},
      {"activate the active one",
       [](StoreData& s) { return store_activate_subscription(s, "a").has_value(); },
       {true, true, true, true}},
      {"refresh b",
       [](StoreData& s) { return store_add_subscription(s, url_subscription("b", false), {}).has_value(); },
       {true, false, true, true}},
      {"rename a node",
       [](StoreData& s) { return store_rename_node(s, s.nodes[0].node.id, "Home").has_value(); },
       {true, true, true, true}},
      {"normalise after mix mode is left",
       [](StoreData& s) {
         s.subscriptions[1].enabled = true;  // b copied here; a keeps the flag it has
         normalize_active_subscriptions(s);
         return !s.subscriptions[1].enabled;
       },
       {true, false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreData after = before;
    ASSERT_TRUE(c.edit(after));
    EXPECT_EQ(before.subscriptions.to_vector(), subscriptions_before);
    for (std::size_t i = 0; i < c.shared.size(); ++i)
      EXPECT_EQ(after.subscriptions.shares_element(i, before.subscriptions, i), c.shared[i]) << "subscription " << i;
  }
  // Removing c leaves a, b and d shared, at their new places.
  StoreData after = before;
  ASSERT_TRUE(store_remove_subscription(after, "c").has_value());
  for (const auto [i, j] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{2, 3}})
    EXPECT_TRUE(after.subscriptions.shares_element(i, before.subscriptions, j)) << "subscription " << j;
}

TEST(ApplyRuntimeSource, NamesOnlyCustomConfigurations) {
  auto store = subscription_fixture();
  ASSERT_TRUE(apply_runtime_source(store, "c").has_value());
  EXPECT_EQ(store.settings.runtime_source, "singbox:c");
  ASSERT_TRUE(apply_runtime_source(store, std::nullopt).has_value());
  EXPECT_EQ(store.settings.runtime_source, "generated");
}

}  // namespace
}  // namespace brevanto::storage
