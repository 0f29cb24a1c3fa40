/*
 * Runs the rule and rule set commands with JSON arguments and checks both the text they answer and
 * what the store then holds. The fixture's store has one subscription, one node and one smart rule
 * set, "a". Saving a rule takes the whole app, because an enabled smart rule is passed on to an
 * evaluator on a background task; the rule set commands need only the state. Refused input must
 * leave the store as it was.
 */
#include "commands/rules.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "app/app_handle.hpp"
#include "app/smart_rules.hpp"
#include "app/state.hpp"
#include "app/task_runtime.hpp"
#include "platform/desktop_shell.hpp"
#include "support/json_read.hpp"
#include "support/recording_proxy_control.hpp"
#include "support/sample_store.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace brevanto::commands {
namespace {

using testing::parse_value;

class RuleCommands : public ::testing::Test {
 protected:
  // Static because it runs as the initialiser of the state member: it gets what it needs as
  // parameters. The app owns the AppState, and the returned reference is good for as long as the
  // app keeps it.
  static AppState& managed(AppHandle& app, const std::filesystem::path& dir) {
    app.manage(std::make_unique<AppState>(
        dir, std::nullopt,
        StoreData{.schema_version = k_store_schema_version,
                  .subscriptions = {testing::url_subscription("s")},
                  .nodes = {testing::stored_node("s", "JP Tokyo", "jp.example")},
                  .rule_sets = {RuleSet{.id = "a", .name = "A", .strategy = RuleSetStrategy::Smart}}}));
    return *app.state();
  }

  testing::TempDir dir;
  testing::RecordingProxyControl proxy;
  std::unique_ptr<platform::DesktopShell> shell = platform::make_headless_shell();
  TaskRuntime tasks{{1, 1}};
  AppHandle app{*shell, tasks};
  // Members are initialised in declaration order, so this has to stay below dir and app, which
  // managed() uses.
  AppState& state = managed(app, dir.path());
};

TEST_F(RuleCommands, SaveRuleReadsItsInputByKeyOrByPosition) {
  // The unknown key "extra" is ignored, the object form of the target comes back as the plain
  // string "direct", and a missing "enabled" means true.
  auto by_key = save_rule(app, parse_value(R"({"input":{"set_id":"a","rule_type":"domain","payload":"a.example",
                                                         "target":{"direct":null},"ord":7,"extra":1}})"));
  ASSERT_TRUE(by_key) << by_key.error();
  EXPECT_NE(by_key->find(R"("ord":7,"type":"domain","payload":"a.example","target":"direct","enabled":true)"),
            std::string::npos)
      << *by_key;

  auto by_position =
      save_rule(app, parse_value(R"({"input":["a",null,"domain_suffix","b.example","proxy",null,false,null]})"));
  ASSERT_TRUE(by_position) << by_position.error();
  EXPECT_NE(by_position->find(R"("enabled":false)"), std::string::npos);

  // An array that stops after five values is refused, whereas the keyed form above may leave keys
  // out.
  EXPECT_FALSE(save_rule(app, parse_value(R"({"input":["a",null,"domain","c","proxy"]})")));
  EXPECT_FALSE(save_rule(app, parse_value(R"({"input":{"rule_type":"domain","target":"proxy"}})")));
  // Two saves succeeded and two were refused, so exactly two rules are stored.
  EXPECT_EQ(state.store.read()->rule_sets[0].rules.size(), 2u);
}

// Records the rules handed over, in order.
class RecordingEvaluator final : public SmartRuleEvaluator {
 public:
  // Called from a background task while the test polls seen(), so both take the mutex.
  void evaluate_saved_rule(AppHandle&, const Rule& rule) override {
    std::lock_guard lock(mutex);
    payloads.push_back(rule.payload);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return payloads;
  }

 private:
  std::mutex mutex;
  std::vector<std::string> payloads;
};

TEST_F(RuleCommands, SavingAnEnabledSmartRuleHandsItToTheEvaluatorInTheBackground) {
  auto evaluator = std::make_unique<RecordingEvaluator>();
  // Taken before the move: ownership passes to the state, but the object stays where it is and the
  // reference remains good.
  auto& seen = *evaluator;
  state.smart_rule_evaluator = std::move(evaluator);
  app.set_proxy_control(&proxy);
  proxy.running = true;

  // The two rules that must not be handed over go first: a smart one that is disabled, then an
  // enabled one with another target.
  ASSERT_TRUE(save_rule(app, parse_value(R"({"input":{"set_id":"a","rule_type":"domain","payload":"off.example",
                                                     "target":"smart","enabled":false}})")));
  ASSERT_TRUE(save_rule(app, parse_value(R"({"input":{"set_id":"a","rule_type":"domain","payload":"proxy.example",
                                                     "target":"proxy"}})")));
  ASSERT_TRUE(save_rule(app, parse_value(R"({"input":{"set_id":"a","rule_type":"domain","payload":"smart.example",
                                                     "target":"smart","smart_include":["JP"]}})")));
  // save_rule answers without waiting for the evaluation, so the test polls. The runtime is then
  // shut down before the exact comparison, so that the list is settled when it is read.
  EXPECT_TRUE(testing::wait_until([&] { return !seen.seen().empty(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(tasks.shutdown(std::chrono::seconds(10)));
  EXPECT_EQ(seen.seen(), std::vector<std::string>{"smart.example"});
}

TEST_F(RuleCommands, RefusesBadArgumentsBeforeRunning) {
  auto strategy = set_rule_set_dns_strategy(state, parse_value(R"({"id":"a","strategy":"filter"})"));
  ASSERT_FALSE(strategy);
  EXPECT_TRUE(strategy.error().starts_with("invalid args `strategy` for command `set_rule_set_dns_strategy`: "))
      << strategy.error();
  // Names are matched by case: "Remote" is refused although "remote" is the spelling that
  // list_rule_sets answers.
  auto dns = create_rule_set(state, parse_value(R"({"name":"n","dnsStrategy":"Remote"})"));
  ASSERT_FALSE(dns);
  EXPECT_TRUE(dns.error().starts_with("invalid args `dnsStrategy` for command `create_rule_set`: ")) << dns.error();
  EXPECT_EQ(reorder_rule_sets(state, parse_value(R"({"ids":[]})")).error(), "ids is empty");
  EXPECT_EQ(state.store.read()->rule_sets.size(), 1u);
}

TEST_F(RuleCommands, AnswerNullOrTheRecordAsJson) {
  EXPECT_EQ(delete_rule_set(state, parse_value(R"({"id":"zz"})")).error(), "item not found: zz");
  auto rows = list_rule_sets(state, parse_value("{}"));
  ASSERT_TRUE(rows);
  // The whole text is compared, so key order counts too. The fixture sets neither enabled nor
  // dns_strategy; true and "remote" are their defaults.
  EXPECT_EQ(*rows,
            R"([{"id":"a","name":"A","builtin":false,"rule_count":0,"enabled":true,"ownership":"user",)"
            R"("strategy":"smart","dns_strategy":"remote","resettable":false}])");
  EXPECT_EQ(delete_rule_set(state, parse_value(R"({"id":"a"})")), "null");
}

}  // namespace
}  // namespace brevanto::commands
