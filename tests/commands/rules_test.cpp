#include "commands/rules.hpp"

#include <gtest/gtest.h>

#include "app/state.hpp"
#include "support/json_read.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::commands {
namespace {

using testing::parse_value;

class RuleCommands : public ::testing::Test {
 protected:
  testing::TempDir dir;
  AppState state{dir.path(), std::nullopt,
                 StoreData{.schema_version = k_store_schema_version,
                           .rule_sets = {RuleSet{.id = "a", .name = "A", .strategy = RuleSetStrategy::Smart}}}};
};

TEST_F(RuleCommands, SaveRuleReadsItsInputByKeyOrByPosition) {
  auto by_key = save_rule(state, parse_value(R"({"input":{"set_id":"a","rule_type":"domain","payload":"a.example",
                                                         "target":{"direct":null},"ord":7,"extra":1}})"));
  ASSERT_TRUE(by_key) << by_key.error();
  EXPECT_NE(by_key->find(R"("ord":7,"type":"domain","payload":"a.example","target":"direct","enabled":true)"),
            std::string::npos)
      << *by_key;

  auto by_position =
      save_rule(state, parse_value(R"({"input":["a",null,"domain_suffix","b.example","proxy",null,false,null]})"));
  ASSERT_TRUE(by_position) << by_position.error();
  EXPECT_NE(by_position->find(R"("enabled":false)"), std::string::npos);

  EXPECT_FALSE(save_rule(state, parse_value(R"({"input":["a",null,"domain","c","proxy"]})")));
  EXPECT_FALSE(save_rule(state, parse_value(R"({"input":{"rule_type":"domain","target":"proxy"}})")));
  EXPECT_EQ(state.store.lock()->rule_sets[0].rules.size(), 2u);
}

TEST_F(RuleCommands, RefusesBadArgumentsBeforeRunning) {
  auto strategy = set_rule_set_dns_strategy(state, parse_value(R"({"id":"a","strategy":"filter"})"));
  ASSERT_FALSE(strategy);
  EXPECT_TRUE(strategy.error().starts_with("invalid args `strategy` for command `set_rule_set_dns_strategy`: "))
      << strategy.error();
  auto dns = create_rule_set(state, parse_value(R"({"name":"n","dnsStrategy":"Remote"})"));
  ASSERT_FALSE(dns);
  EXPECT_TRUE(dns.error().starts_with("invalid args `dnsStrategy` for command `create_rule_set`: ")) << dns.error();
  EXPECT_EQ(reorder_rule_sets(state, parse_value(R"({"ids":[]})")).error(), "ids is empty");
  EXPECT_EQ(state.store.lock()->rule_sets.size(), 1u);
}

TEST_F(RuleCommands, AnswerNullOrTheRecordAsJson) {
  EXPECT_EQ(delete_rule_set(state, parse_value(R"({"id":"zz"})")).error(), "item not found: zz");
  auto rows = list_rule_sets(state, parse_value("{}"));
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows,
            R"([{"id":"a","name":"A","builtin":false,"rule_count":0,"enabled":true,"ownership":"user",)"
            R"("strategy":"smart","dns_strategy":"remote","resettable":false}])");
  EXPECT_EQ(delete_rule_set(state, parse_value(R"({"id":"a"})")), "null");
}

}  // namespace
}  // namespace brevanto::commands
