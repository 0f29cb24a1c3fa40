/*
 * Runs one store full of references through remap_node_references three times: with an empty map
 * that must change nothing, with the chained map A->B, B->C, and with two ids that merge. A copy
 * edited by hand gives the expected result, so comparing whole stores also catches changes to
 * fields that should have stayed put.
 */
#include "storage/node_remap.hpp"

#include <gtest/gtest.h>

namespace brevanto::storage {
namespace {

TEST(RemapNodeReferences, RewritesEachReferenceOnce) {
  StoreData store;
  store.settings.current_node_id = "B";
  store.favorite_nodes = {"A", "B", "keep"};
  store.rules = {Rule{.id = "r", .node_id = "A"}};
  store.rule_sets = {RuleSet{.id = "s",
                             .name = "s",
                             .node_id = "A",
                             .node_name = "A's name",
                             .node_ids = {"A", "other"},
                             .rules = {Rule{.id = "r2", .node_id = "A"}}}};
  // "A" stands twice to show that a pool's list keeps repeats, as {"B", "B"}. The keyword "A"
  // below isn't a node id and stays.
  store.pools = {NodePool{.id = "p1", .name = "p", .mode = pool_mode::Explicit{{"A", "A"}}},
                 NodePool{.id = "p2", .name = "k", .mode = pool_mode::Keyword{{"A"}, {}}}};
  store.chains = {ProxyChain{.id = "c", .name = "c", .hops = {chain_hop::Node{"A"}, chain_hop::Pool{"A"}}}};
  store.node_aliases = {{"A", "alias"}};
  // This raw JSON names node A, yet the expected copy keeps the text as it is.
  store.held_back.chains = {R"({"hops":[{"kind":"node","node_id":"A"}]})"};

  auto expected = store;
  remap_node_references(store, {});
  EXPECT_EQ(store, expected);

  // A->B and B->C: a reference to A becomes B, one to B becomes C.
  remap_node_references(store, {{"A", "B"}, {"B", "C"}});
  expected.settings.current_node_id = "C";
  expected.favorite_nodes = {"B", "C", "keep"};
  expected.rules[0].node_id = "B";
  expected.rule_sets[0].node_id = "B";
  expected.rule_sets[0].node_ids = {"B", "other"};
  expected.rule_sets[0].rules[0].node_id = "B";
  expected.pools[0].mode = pool_mode::Explicit{{"B", "B"}};
  expected.chains[0].hops[0] = chain_hop::Node{"B"};
  EXPECT_EQ(store, expected);

  // Favourites that meet collapse into one.
  remap_node_references(store, {{"B", "new"}, {"C", "new"}});
  EXPECT_EQ(store.favorite_nodes, (std::set<std::string>{"keep", "new"}));
}

}  // namespace
}  // namespace brevanto::storage
