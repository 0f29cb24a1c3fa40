/*
 * Runs the pool and chain commands against an AppState over a temporary folder and checks three
 * things after them: the reply text, the stored records and how many applies were queued. Commands
 * take JSON and answer text or an error, which value() turns back into JSON for lookups. Every
 * test but the chain usage one starts with pool_and_chain(), because a pool that a chain refers to
 * is what the update, refusal and failed-write checks build on. The usage test needs no real
 * chains, as it writes rule sets straight into the store.
 */
#include "commands/pools.hpp"

#include <gtest/gtest.h>

#include "app/state.hpp"
#include "support/counting_effects.hpp"
#include "support/json_read.hpp"
#include "support/sample_store.hpp"
#include "support/temp_dir.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto::commands {
namespace {

using testing::parse_value;

// The rule is enabled and has a payload that is not blank, so it counts as a use of the chain
// until a test disables it, blanks the payload or changes its type.
Rule chain_rule(std::string chain_id, std::string payload = "example.com") {
  return Rule{
      .payload = std::move(payload), .target = RuleTarget::Chain, .enabled = true, .chain_id = std::move(chain_id)};
}

RuleSet rule_set(std::string name, std::vector<Rule> rules, bool enabled = true) {
  return RuleSet{.name = std::move(name), .enabled = enabled, .rules = std::move(rules)};
}

// Appends the whole byte sequence each time, so a multi-byte character stays intact: 64 copies of
// one CJK character are 64 characters but 192 bytes in UTF-8, which tells a character limit from a
// byte limit.
std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

StoreData pools_fixture() {
  StoreData store{.schema_version = k_store_schema_version};
  store.subscriptions = {testing::url_subscription("a")};
  store.nodes = {testing::stored_node("a", "HK", "hk.example.com"), testing::stored_node("a", "US", "us.example.com")};
  return store;
}

// The constructor body runs once all members exist, so the effects object can be given the counter
// that the tests read, although it is declared last.
class PoolCommands : public ::testing::Test {
 protected:
  PoolCommands() { state.settings_effects = std::make_unique<testing::CountingEffects>(applies); }

  std::string node(std::size_t i) { return state.store.read()->nodes[i].node.id; }
  // Returns a copy, so a snapshot taken before some commands can be compared with the store after
  // them.
  StoreData store() { return *state.store.read(); }
  // A failed reply becomes a JSON string with the error text, so an error is never dereferenced as
  // if it were a value.
  json::Value value(const CommandResult& r) { return r ? parse_value(*r) : json::Value(r.error()); }

  // Creates a pool of both nodes and a chain HK -> pool; answers their ids.
  std::pair<std::string, std::string> pool_and_chain() {
    // The blanks around the name are deliberate: the listing checked later shows it trimmed to
    // "Fast".
    auto pool = create_pool(
        state, json::Value{{"name", " Fast "}, {"mode", {{"mode", "explicit"}, {"node_ids", {node(0), node(1)}}}}});
    // EXPECT is used since an ASSERT macro returns without a value and so cannot stand in a
    // function that returns one.
    EXPECT_TRUE(pool.has_value()) << pool.error();
    const std::string pool_id = value(pool)["id"];
    // The pool has to be created first, because a hop naming an unknown pool id is refused.
    auto chain = create_chain(
        state,
        json::Value{{"name", "Relay"},
                    {"hops", {{{"kind", "node"}, {"node_id", node(0)}}, {{"kind", "pool"}, {"pool_id", pool_id}}}}});
    EXPECT_TRUE(chain.has_value()) << chain.error();
    return {pool_id, value(chain)["id"]};
  }

  // Must stay above state, whose initializer uses its path.
  testing::TempDir dir;
  AppState state{dir.path(), std::nullopt, pools_fixture()};
  std::atomic<int> applies = 0;
};

TEST_F(PoolCommands, CreateUpdateAndDeleteAnswerTheRecordsAndQueueAppliesForChangesOnly) {
  const auto [pool_id, chain_id] = pool_and_chain();
  EXPECT_EQ(applies, 0);
  EXPECT_TRUE(pool_id.starts_with("pool-"));
  // 64 characters, each CJK character counting one, are accepted.
  EXPECT_TRUE(create_pool(state, json::Value{{"name", repeat("池", 64)}, {"mode", {{"mode", "keyword"}}}}).has_value());
  // The new pool is listed after "Fast", hence index 1. The count is zeroed next, so the later
  // expectations start from the update whatever this deletion queued.
  EXPECT_TRUE(delete_pool(state, json::Value{{"id", value(list_pools(state, {}))[1]["id"]}}).has_value());
  applies = 0;
  EXPECT_EQ(list_pools(state, {}),
            CommandResult(R"([{"id":")" + pool_id + R"(","name":"Fast","mode":{"mode":"explicit","node_ids":[")" +
                          node(0) + R"(",")" + node(1) + R"("]}}])"));

  // "FAST" differs from the pool's own name only in case. Another pool could not take it, but a
  // pool does not clash with itself.
  auto updated = update_pool(state, json::Value{{"id", pool_id}, {"name", "FAST"}, {"mode", {{"mode", "keyword"}}}});
  ASSERT_TRUE(updated.has_value()) << updated.error();
  // The request gave a keyword mode without lists, and the answer fills in both as empty arrays.
  EXPECT_EQ(*updated,
            R"({"id":")" + pool_id + R"(","name":"FAST","mode":{"mode":"keyword","include":[],"exclude":[]}})");
  EXPECT_EQ(applies, 1);

  // Hops may also come as [kind, id] pairs. The arrays are spelled out because a brace list of
  // pairs that begin with strings would be read as a JSON object.
  ASSERT_TRUE(update_chain(state, json::Value{{"id", chain_id},
                                              {"name", "Relay 2"},
                                              {"hops", json::Value::array({json::Value::array({"node", node(1)}),
                                                                           json::Value::array({"node", node(1)})})}})
                  .has_value());
  // Whichever form was sent, the listing gives hops as objects.
  EXPECT_EQ(value(list_chains(state, {}))[0]["hops"][1], (json::Value{{"kind", "node"}, {"node_id", node(1)}}));
  EXPECT_EQ(applies, 2);

  EXPECT_EQ(delete_chain(state, json::Value{{"id", chain_id}}), CommandResult("null"));
  EXPECT_EQ(delete_pool(state, json::Value{{"id", pool_id}}), CommandResult("null"));
  // One apply for the pool update, one for the chain update and one for each deletion make four.
  EXPECT_EQ(applies, 4);
  EXPECT_TRUE(store().pools.empty());
  EXPECT_TRUE(store().chains.empty());
}

TEST_F(PoolCommands, RefusalsAnswerTheirTextsChangeNothingAndQueueNothing) {
  const auto [pool_id, chain_id] = pool_and_chain();
  {
    auto s = testing::in_memory_edit(state.store);
    // The names are out of order and one occurs twice, yet the refusal below must read
    // "a-set、b-set": sorted, each name once.
    s->rule_sets = {rule_set("b-set", {chain_rule(chain_id)}), rule_set("a-set", {chain_rule(chain_id)}),
                    rule_set("a-set", {chain_rule(chain_id)})};
  }
  // Must be taken before the case table, since building the table already runs every command.
  const auto before = store();
  // Conflicts are found after trimming and without regard to case, and the message quotes the
  // trimmed "HK". The blank-name case sends this mode too, which shows that the name is checked
  // first.
  const json::Value keyword_conflict = {{"mode", "keyword"}, {"include", {" HK"}}, {"exclude", {"hk"}}};
  const json::Value two_hops = {{{"kind", "node"}, {"node_id", node(0)}}, {{"kind", "node"}, {"node_id", node(1)}}};
  struct Case {
    std::string_view name;
    CommandResult reply;
    std::string expected;
  };
  // Several cases hold two faults to pin the order of checks: a clashing name is reported before a
  // missing pool id, and an argument of the wrong type before a missing chain. Node ids are
  // matched exactly, so a trailing blank makes one unknown.
  const Case cases[] = {
      {"blank pool name", create_pool(state, json::Value{{"name", " "}, {"mode", keyword_conflict}}),
       "config error: 节点池名称不能为空"},
      {"65 characters", create_pool(state, json::Value{{"name", repeat("池", 65)}, {"mode", {{"mode", "keyword"}}}}),
       "config error: 节点池名称过长（最多 64 字）"},
      {"name taken in another case", create_pool(state, json::Value{{"name", "fast"}, {"mode", {{"mode", "keyword"}}}}),
       "config error: 已存在同名节点池「fast」"},
      {"keyword in both lists", create_pool(state, json::Value{{"name", "K"}, {"mode", keyword_conflict}}),
       "config error: 关键词不能同时出现在白名单和黑名单中：HK"},
      {"id with a trailing blank",
       create_pool(state, json::Value{{"name", "E"}, {"mode", {{"mode", "explicit"}, {"node_ids", {node(0) + " "}}}}}),
       "config error: 节点池引用了不存在的节点 id：" + node(0) + " "},
      {"missing pool with a clashing name",
       update_pool(state, json::Value{{"id", "pool-x"}, {"name", "Fast"}, {"mode", {{"mode", "keyword"}}}}),
       "config error: 已存在同名节点池「Fast」"},
      {"missing pool",
       update_pool(state, json::Value{{"id", "pool-x"}, {"name", "N"}, {"mode", {{"mode", "keyword"}}}}),
       "item not found: pool-x"},
      {"pool in use", delete_pool(state, json::Value{{"id", pool_id}}),
       "config error: 节点池被以下链路引用，无法删除：Relay"},
      {"one hop", create_chain(state, json::Value{{"name", "C"}, {"hops", {two_hops[0]}}}),
       "config error: 链路至少需要 2 跳；单跳链路请直接用节点/关键字池路由"},
      {"missing pool hop",
       create_chain(state, json::Value{{"name", "C"}, {"hops", {two_hops[0], {{"kind", "pool"}, {"pool_id", "p"}}}}}),
       "config error: 链路引用了不存在的节点池 id：p"},
      {"chain in use", delete_chain(state, json::Value{{"id", chain_id}}),
       "config error: 链路被以下规则集引用，无法删除：a-set、b-set"},
      {"missing chain", update_chain(state, json::Value{{"id", "c"}, {"name", "C"}, {"hops", two_hops}}),
       "item not found: c"},
      {"mode as text", create_pool(state, json::Value{{"name", "K"}, {"mode", "keyword"}}),
       "invalid args `mode` for command `create_pool`: invalid type: string \"keyword\", expected internally tagged "
       "enum PoolMode"},
      {"hops as object", create_chain(state, json::Value{{"name", "C"}, {"hops", json::Value::object()}}),
       "invalid args `hops` for command `create_chain`: invalid type: map, expected a sequence"},
      {"name as number", update_chain(state, json::Value{{"id", "c"}, {"name", 1}, {"hops", two_hops}}),
       "invalid args `name` for command `update_chain`: invalid type: integer `1`, expected a string"},
      {"no id", delete_pool(state, json::Value::object()), "command delete_pool missing required key id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply, CommandResult(std::unexpected(c.expected)));
  }
  EXPECT_EQ(store(), before);
  // Zero also covers the setup, as creating a pool or a chain queues nothing.
  EXPECT_EQ(applies, 0);
}

TEST_F(PoolCommands, ChainUsageListsEffectiveReferencesOnly) {
  // A GEOIP rule does not count as a use even though it targets a chain, so "chain-geo" must be
  // absent from the answer.
  auto geoip = chain_rule("chain-geo", "CN");
  geoip.type = RuleType::Geoip;
  auto disabled_rule = chain_rule("chain-off");
  disabled_rule.enabled = false;
  // The set refers to chain-a three times, through its strategy and two rules, but is to be named
  // once.
  auto by_strategy = rule_set("Strategy", {chain_rule("chain-a"), chain_rule("chain-a")});
  by_strategy.strategy = RuleSetStrategy::Chain;
  by_strategy.chain_id = "chain-a";
  auto stale_strategy = rule_set("Stale", {chain_rule("chain-b")});
  stale_strategy.chain_id = "chain-z";  // not the chain strategy: not a use
  {
    auto s = testing::in_memory_edit(state.store);
    // Two sets called "Stale" use chain-b and give one entry. The disabled set, the blank payload
    // and the two rules of "Geo" give none, so chain-c and chain-off do not appear.
    s->rule_sets = {by_strategy,
                    stale_strategy,
                    rule_set("Stale", {chain_rule("chain-b")}),
                    rule_set("Off", {chain_rule("chain-c")}, false),
                    rule_set("Blank", {chain_rule("chain-c", "  ")}),
                    rule_set("Geo", {geoip, disabled_rule})};
  }
  EXPECT_EQ(list_chain_usage(state, {}), CommandResult(R"({"chain-a":["Strategy"],"chain-b":["Stale"]})"));
  testing::in_memory_edit(state.store)->rule_sets.clear();
  EXPECT_EQ(list_chain_usage(state, {}), CommandResult("{}"));
}

TEST_F(PoolCommands, AFailedWriteChangesNothingAndQueuesNothing) {
  const auto [pool_id, chain_id] = pool_and_chain();
  // A folder where the store file belongs makes every write fail.
  std::filesystem::remove(state.store_path);
  // The file written by the setup had to be removed first, since a folder cannot be created where
  // a file stands.
  std::filesystem::create_directories(state.store_path);
  auto reply = update_chain(
      state,
      json::Value{{"id", chain_id},
                  {"name", "Renamed"},
                  {"hops", {{{"kind", "node"}, {"node_id", node(0)}}, {{"kind", "node"}, {"node_id", node(1)}}}}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(applies, 0);
  // The old name shows that the change in memory was not kept when the write failed.
  EXPECT_EQ(value(list_chains(state, {}))[0]["name"], "Relay");
}

}  // namespace
}  // namespace brevanto::commands
