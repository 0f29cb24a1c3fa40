/*
 * Exercises creating, updating and deleting node pools and proxy chains in a StoreData built anew
 * from one fixture. Refused edits run from a table that pairs a call with its exact error text and
 * demands an unchanged store. The accepted edits are then checked on the returned value and on the
 * store itself. Deletion gets the closest look, because a pool is held by the chains that name it,
 * and a chain by the rule sets and rules that can route to it.
 */
#include "storage/pool_chain_edits.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/sample_store.hpp"

namespace brevanto::storage {
namespace {

using testing::expect_refused_unchanged;

StoredNode node(std::string id, std::string name) {
  StoredNode stored;
  stored.subscription_id = "sub";
  stored.node.id = std::move(id);
  stored.node.name = std::move(name);
  return stored;
}

// The id must come before the payload: braced initializers run left to right, so the id reads the
// text before std::move takes it away.
Rule domain_rule(std::string payload) {
  return Rule{.id = "r-" + payload, .type = RuleType::Domain, .payload = std::move(payload), .enabled = true};
}

// Builds on domain_rule, so the rule is enabled and has a payload. Those are the conditions that
// the deletion cases below take away one at a time.
Rule chain_rule(std::string chain_id) {
  auto rule = domain_rule("example.com");
  rule.target = RuleTarget::Chain;
  rule.chain_id = std::move(chain_id);
  return rule;
}

// The name is read for the id before it is moved, as in domain_rule. The single domain rule gives
// the set something to route; without it the set would not hold its chain.
RuleSet chain_set(std::string name, std::string chain_id) {
  return RuleSet{.id = "rs-" + name,
                 .name = std::move(name),
                 .strategy = RuleSetStrategy::Chain,
                 .chain_id = std::move(chain_id),
                 .rules = {domain_rule("a.example")}};
}

// Counts copies, not bytes. 65 copies of a three-byte UTF-8 character are refused and 64 copies,
// 192 bytes, are accepted, so the limit of 64 is one of characters.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Two nodes, pools Office and Home, the chains Zed and Alpha through Office,
// and a stale chain that names a pool no longer stored.
StoreData pool_chain_fixture() {
  StoreData store;
  store.nodes = {node("n1", "HK 1"), node("n2", "US 1")};
  store.pools = {NodePool{.id = "p1", .name = "Office", .mode = pool_mode::Explicit{{"n1"}}},
                 NodePool{.id = "p2", .name = "Home", .mode = pool_mode::Keyword{{"hk"}, {}}}};
  store.chains = {ProxyChain{.id = "c1", .name = "Zed", .hops = {chain_hop::Node{"n1"}, chain_hop::Pool{"p1"}}},
                  ProxyChain{.id = "c2", .name = "Alpha", .hops = {chain_hop::Pool{"p1"}, chain_hop::Node{"n2"}}},
                  ProxyChain{.id = "c3", .name = "Stale", .hops = {chain_hop::Pool{"ghost"}, chain_hop::Node{"n2"}}}};
  // Stored as b, then a, while the refusal for c2 lists a before b. Chains that hold a pool are
  // listed in stored order instead, Zed before Alpha.
  store.rule_sets = {chain_set("b", "c2"), chain_set("a", "c2")};
  // Set a no longer uses c2 through its own strategy, only through the rule added next. The
  // fixture thus covers both ways of holding a chain: b by its strategy, a by one rule.
  store.rule_sets[1].strategy = RuleSetStrategy::Proxy;
  store.rule_sets[1].rules.push_back(chain_rule("c2"));
  return store;
}

TEST(PoolAndChainEdits, RefusalsReportTheFirstProblemAndChangeNothing) {
  using Edit = std::function<std::expected<void, AppError>(StoreData&)>;
  // Create and update return the stored object while delete returns nothing. This keeps only the
  // error, so that all of them fit the one Edit signature.
  const auto drop = [](auto result) -> std::expected<void, AppError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // The conflict is found after trimming and without regard to case, and the message shows the
  // trimmed spelling from the include list: " HK" against "Hk" is reported as HK.
  const pool_mode::Keyword keyword_conflict{{" HK", "hk"}, {"Hk"}};
  const std::vector<ChainHop> two_nodes = {chain_hop::Node{"n1"}, chain_hop::Node{"n2"}};
  struct Case {
    std::string_view name;
    Edit edit;
    std::string message;
  };
  // Several rows fix the order of the checks. Updating the missing pool "nope" with an empty
  // explicit list reports the list, and only a valid mode gets as far as "item not found".
  // Deleting "ghost", which isn't stored, reports the chain Stale that names it, so users are
  // looked up before the pool itself.
  const Case cases[] = {
      {"blank pool name", [&](StoreData& s) { return drop(store_create_pool(s, " \t ", pool_mode::Keyword{})); },
       "config error: 节点池名称不能为空"},
      {"pool name of 65 characters",
       [&](StoreData& s) { return drop(store_create_pool(s, repeat("池", 65), pool_mode::Keyword{})); },
       "config error: 节点池名称过长（最多 64 字）"},
      {"pool name taken in another case",
       [&](StoreData& s) { return drop(store_create_pool(s, " office ", pool_mode::Keyword{})); },
       "config error: 已存在同名节点池「office」"},
      {"renaming a pool to another's name",
       [&](StoreData& s) { return drop(store_update_pool(s, "p2", "OFFICE", pool_mode::Keyword{})); },
       "config error: 已存在同名节点池「OFFICE」"},
      {"explicit pool without nodes",
       [&](StoreData& s) { return drop(store_create_pool(s, "New", pool_mode::Explicit{})); },
       "config error: 显式节点池至少需要选择一个节点"},
      {"explicit pool naming missing nodes",
       [&](StoreData& s) {
         // Two ids are missing, and only the first in list order is named.
         return drop(store_create_pool(s, "New", pool_mode::Explicit{{"n1", "missing-1", "missing-2"}}));
       },
       "config error: 节点池引用了不存在的节点 id：missing-1"},
      {"keyword in both lists", [&](StoreData& s) { return drop(store_create_pool(s, "New", keyword_conflict)); },
       "config error: 关键词不能同时出现在白名单和黑名单中：HK"},
      {"update of a missing pool with a bad mode",
       [&](StoreData& s) { return drop(store_update_pool(s, "nope", "New", pool_mode::Explicit{})); },
       "config error: 显式节点池至少需要选择一个节点"},
      {"update of a missing pool",
       [&](StoreData& s) { return drop(store_update_pool(s, "nope", "New", pool_mode::Keyword{})); },
       "item not found: nope"},
      {"pool used by chains", [&](StoreData& s) { return store_delete_pool(s, "p1"); },
       "config error: 节点池被以下链路引用，无法删除：Zed、Alpha"},
      {"missing pool that a chain still names", [&](StoreData& s) { return store_delete_pool(s, "ghost"); },
       "config error: 节点池被以下链路引用，无法删除：Stale"},
      {"missing pool", [&](StoreData& s) { return store_delete_pool(s, "nope"); }, "item not found: nope"},
      {"blank chain name", [&](StoreData& s) { return drop(store_create_chain(s, "", two_nodes)); },
       "config error: 链路名称不能为空"},
      {"chain name of 65 characters",
       [&](StoreData& s) { return drop(store_create_chain(s, repeat("链", 65), two_nodes)); },
       "config error: 链路名称过长（最多 64 字）"},
      {"chain name taken", [&](StoreData& s) { return drop(store_create_chain(s, "zed", two_nodes)); },
       "config error: 已存在同名链路「zed」"},
      {"chain of one hop", [&](StoreData& s) { return drop(store_create_chain(s, "New", {chain_hop::Node{"n1"}})); },
       "config error: 链路至少需要 2 跳；单跳链路请直接用节点/关键字池路由"},
      {"missing pool before missing node",
       [&](StoreData& s) {
         return drop(store_create_chain(s, "New", {chain_hop::Pool{"gone-pool"}, chain_hop::Node{"gone-node"}}));
       },
       "config error: 链路引用了不存在的节点池 id：gone-pool"},
      {"missing node hop",
       [&](StoreData& s) {
         return drop(store_create_chain(s, "New", {chain_hop::Node{"n1"}, chain_hop::Node{"gone-node"}}));
       },
       "config error: 链路引用了不存在的节点 id：gone-node"},
      {"update of a missing chain", [&](StoreData& s) { return drop(store_update_chain(s, "nope", "New", two_nodes)); },
       "item not found: nope"},
      {"chain used by rule sets", [&](StoreData& s) { return store_delete_chain(s, "c2"); },
       "config error: 链路被以下规则集引用，无法删除：a、b"},
      {"missing chain", [&](StoreData& s) { return store_delete_chain(s, "nope"); }, "item not found: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture goes in as a function that builds a new store at each call, so no case sees the
    // edits of another.
    expect_refused_unchanged(pool_chain_fixture, c.edit, c.message);
  }
}

TEST(StoreCreatePool, StoresTheTrimmedNameAndTheModeAsReceived) {
  auto store = pool_chain_fixture();
  // Padding, a repeat in another case and a blank entry are all kept in the stored mode. Only the
  // pool's name is trimmed.
  const pool_mode::Keyword keywords{{" hk ", "HK", ""}, {" us"}};
  auto pool = store_create_pool(store, "  Asia  ", keywords);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  // 25 characters are the 5 of "pool-" and 20 lowercase hex digits, which the search from position
  // 5 checks.
  ASSERT_EQ(pool->id.size(), 25u);
  EXPECT_TRUE(pool->id.starts_with("pool-"));
  EXPECT_EQ(pool->id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_EQ(pool->name, "Asia");
  EXPECT_EQ(pool->mode, PoolMode(keywords));
  EXPECT_EQ(store.pools.back(), *pool);

  // 64 characters is the longest name accepted. The repeated n1 passes too and is stored twice.
  auto repeated = store_create_pool(store, repeat("池", 64), pool_mode::Explicit{{"n1", "n1"}});
  ASSERT_TRUE(repeated.has_value()) << repeated.error().message();
  EXPECT_EQ(std::get<pool_mode::Explicit>(repeated->mode).node_ids, (std::vector<std::string>{"n1", "n1"}));
  // Pools and chains have names of their own.
  EXPECT_TRUE(store_create_chain(store, "Office", {chain_hop::Node{"n1"}, chain_hop::Pool{"p2"}}).has_value());
}

TEST(StoreUpdatePool, KeepsIdAndPlaceAndMayKeepItsOwnNameInAnotherCase) {
  auto store = pool_chain_fixture();
  // The new name equals the pool's own name but for case, so the check for duplicates has to leave
  // out the pool being updated. Giving p2 the same name is refused above.
  auto pool = store_update_pool(store, "p1", " OFFICE ", pool_mode::Explicit{{"n2"}});
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  EXPECT_EQ(store.pools[0], (NodePool{.id = "p1", .name = "OFFICE", .mode = pool_mode::Explicit{{"n2"}}}));

  // Two hops through the same pool are enough for the minimum of two; they need not differ.
  auto chain = store_update_chain(store, "c1", "zed", {chain_hop::Pool{"p2"}, chain_hop::Pool{"p2"}});
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  EXPECT_EQ(store.chains[0], *chain);
  EXPECT_EQ(chain->id, "c1");
}

// Each case starts from a set that would hold c9 and changes it so that nothing can be routed
// there. Deletion must then succeed even though the id c9 still stands in the set.
TEST(StoreDeleteChain, IgnoresUsersThatCannotRouteToIt) {
  struct Case {
    std::string_view name;
    std::function<void(RuleSet&)> change;
  };
  const Case cases[] = {
      {"disabled set", [](RuleSet& s) { s.enabled = false; }},
      {"empty set", [](RuleSet& s) { s.rules = {}; }},
      {"set of a geoip rule",
       [](RuleSet& s) { s.rules = {Rule{.type = RuleType::Geoip, .payload = "cn", .enabled = true}}; }},
      {"strategy no longer chain", [](RuleSet& s) { s.strategy = RuleSetStrategy::Proxy; }},
      {"disabled chain rule",
       [](RuleSet& s) {
         // Moving the set off the chain strategy leaves the added rule as the only possible user,
         // so the case tests that rule alone. The two cases after it do the same.
         s.strategy = RuleSetStrategy::Proxy;
         s.rules.push_back(chain_rule("c9"));
         s.rules.back().enabled = false;
       }},
      {"geoip chain rule",
       [](RuleSet& s) {
         s.strategy = RuleSetStrategy::Proxy;
         s.rules.push_back(chain_rule("c9"));
         s.rules.back().type = RuleType::Geoip;
       }},
      {"chain rule with a blank payload",
       [](RuleSet& s) {
         s.strategy = RuleSetStrategy::Proxy;
         s.rules.push_back(chain_rule("c9"));
         s.rules.back().payload = "  ";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = pool_chain_fixture();
    // Pushed straight into the store, because store_create_chain would refuse a chain without hops
    // and would not let the test choose the id.
    store.chains.push_back(ProxyChain{.id = "c9", .name = "Nine", .hops = {}});
    store.rule_sets = {chain_set("user", "c9")};
    c.change(store.rule_sets[0]);
    ASSERT_TRUE(store_delete_chain(store, "c9").has_value());
    // Three fixture chains plus c9 make four, and one is gone.
    EXPECT_EQ(store.chains.size(), 3u);
  }
}

TEST(StoreDeletePool, RemovesAnUnusedPool) {
  auto store = pool_chain_fixture();
  // The fixture's chains name p1 and ghost but not p2, so nothing holds this pool.
  ASSERT_TRUE(store_delete_pool(store, "p2").has_value());
  ASSERT_EQ(store.pools.size(), 1u);
  EXPECT_EQ(store.pools[0].id, "p1");
}

}  // namespace
}  // namespace brevanto::storage
