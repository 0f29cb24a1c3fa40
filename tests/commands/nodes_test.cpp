#include "commands/nodes.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "app/state.hpp"
#include "commands/pools.hpp"
#include "commands/subscription.hpp"
#include "domain/node_id.hpp"
#include "storage/store_load.hpp"
#include "support/counting_effects.hpp"
#include "support/json_read.hpp"
#include "support/sample_store.hpp"
#include "support/temp_dir.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto::commands {
namespace {

using testing::parse_value;

// Subscription a (enabled) with trojan HK and US; b (disabled) with JP.
StoreData nodes_fixture() {
  StoreData store{.schema_version = k_store_schema_version};
  store.subscriptions = {testing::url_subscription("a"), testing::url_subscription("b", false)};
  store.nodes = {testing::stored_node("a", "HK", "hk.example.com"), testing::stored_node("a", "US", "us.example.com"),
                 testing::stored_node("b", "JP", "jp.example.com")};
  store.nodes[0].node.latency_ms = 42;
  store.nodes[0].node.latency_at = 1000;
  store.nodes[0].latency_method = "tcp";
  return store;
}

class NodeCommands : public ::testing::Test {
 protected:
  NodeCommands() { state.settings_effects = std::make_unique<testing::CountingEffects>(applies); }

  std::string id(std::size_t i) { return state.store.read()->nodes[i].node.id; }
  StoreData store() { return *state.store.read(); }

  testing::TempDir dir;
  AppState state{dir.path(), std::nullopt, nodes_fixture()};
  std::atomic<int> applies = 0;
};

TEST_F(NodeCommands, ListingsAgreeOnOrderAndSkipDisabledSubscriptions) {
  auto page = list_nodes_page(state, parse_value(R"({"sortMode":"name","limit":1,"offset":1,"query":null})"));
  ASSERT_TRUE(page.has_value()) << page.error();
  const auto page_value = parse_value(*page);
  EXPECT_EQ(page_value["total"], 2);
  EXPECT_EQ(page_value["offset"], 1);
  ASSERT_EQ(page_value["nodes"].size(), 1u);
  EXPECT_EQ(page_value["nodes"][0]["name"], "US");

  EXPECT_EQ(list_node_ids(state, parse_value(R"({"sortMode":"name"})")),
            CommandResult("[\"" + id(0) + "\",\"" + id(1) + "\"]"));
  EXPECT_EQ(list_node_ids(state, parse_value(R"({"query":"  us.EXAMPLE "})")), CommandResult("[\"" + id(1) + "\"]"));

  auto all = list_all_nodes(state, parse_value(R"({"query":"US","sortMode":"name"})"));
  ASSERT_TRUE(all.has_value());
  const auto rows = parse_value(*all);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], "HK");
  EXPECT_EQ(rows[0]["latency_method"], "tcp");
  EXPECT_EQ(rows[1]["latency_method"], nullptr);
}

// The whole list is kept for the store revision it was made from: the same
// revision answers the same text, and any edit of the store (a command's or
// a direct one) is in the next answer.
TEST_F(NodeCommands, TheWholeListFollowsEveryEditOfTheStore) {
  const auto first = list_all_nodes(state, parse_value("{}"));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(list_all_nodes(state, parse_value("{}")), first);
  (void)store();  // a holder that changed nothing still moves the revision on
  EXPECT_EQ(list_all_nodes(state, parse_value("{}")), first);

  ASSERT_TRUE(rename_node(state, json::Value{{"id", id(0)}, {"name", "Renamed"}}).has_value());
  const auto renamed = list_all_nodes(state, parse_value("{}"));
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(parse_value(*renamed)[0]["name"], "Renamed");

  testing::in_memory_edit(state.store)->subscriptions[1].enabled = true;
  EXPECT_EQ(parse_value(*list_all_nodes(state, parse_value("{}"))).size(), 3u);
  testing::in_memory_edit(state.store)->nodes[2].node.latency_ms = 7;
  EXPECT_EQ(parse_value(*list_all_nodes(state, parse_value("{}")))[2]["latency_ms"], 7);
}

// The commands that only read the store leave its revision as it was, so
// the page's dashboard, which reads the subscriptions beside the node list,
// does not throw the kept list away each time it loads.
TEST_F(NodeCommands, ReadingCommandsKeepTheListsRevision) {
  const auto revision = [&] { return state.store.read().revision(); };
  const auto by_id = parse_value(R"({"id":"a"})");
  const auto none = parse_value("{}");
  struct Case {
    std::string_view name;
    std::function<CommandResult()> run;
  };
  const Case cases[] = {
      {"list_subscriptions", [&] { return list_subscriptions(state, none); }},
      {"list_subscription_urls", [&] { return list_subscription_urls(state, none); }},
      {"get_subscription", [&] { return get_subscription(state, by_id); }},
      {"list_subscription_nodes", [&] { return list_subscription_nodes(state, by_id); }},
      {"list_pools", [&] { return list_pools(state, none); }},
      {"list_chains", [&] { return list_chains(state, none); }},
      {"list_chain_usage", [&] { return list_chain_usage(state, none); }},
      {"list_all_nodes", [&] { return list_all_nodes(state, none); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = revision();
    const auto answer = c.run();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(revision(), before);
  }
}

TEST_F(NodeCommands, ArgumentsOfTheWrongTypeFailBeforeAnyWork) {
  struct Case {
    std::string_view args, message;
  };
  const Case cases[] = {
      {R"({"offset":-1})", "invalid args `offset` for command `list_nodes_page`: "},
      {R"({"limit":2.5})", "invalid args `limit` for command `list_nodes_page`: "},
      {R"({"offset":"10"})", "invalid args `offset` for command `list_nodes_page`: "},
      {R"({"query":3})", "invalid args `query` for command `list_nodes_page`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto reply = list_nodes_page(state, parse_value(c.args));
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().starts_with(c.message)) << reply.error();
  }
  EXPECT_EQ(update_node(state, parse_value(R"({"id":"x","draft":"trojan"})")),
            CommandResult(std::unexpected(
                "invalid args `draft` for command `update_node`: invalid type: string \"trojan\", expected struct "
                "ManualNodeDraft")));
  EXPECT_EQ(update_node(state, parse_value(R"({"id":"x"})")),
            CommandResult(std::unexpected("command update_node missing required key draft")));
}

TEST_F(NodeCommands, UpdateNodeQueuesAnApplyWhenTheRunningCoreSeesTheChange) {
  const auto hk = id(0);
  // The draft as the editor shows it, with TLS and an SNI: the id stays (TLS is
  // not identity) and so does the latency, but the core must see the change.
  auto draft = get_node_draft(state, parse_value(R"({"id":")" + hk + R"("})"));
  ASSERT_TRUE(draft.has_value()) << draft.error();
  auto form = parse_value(*draft);
  form["tls"] = true;
  form["sni"] = "edge.example.com";
  auto reply = update_node(state, json::Value{{"id", hk}, {"draft", form}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(id(0), hk);
  EXPECT_EQ(store().nodes[0].node.latency_ms, 42u);
  ASSERT_TRUE(store().nodes[0].node.tls.has_value());
  EXPECT_EQ(store().nodes[0].node.tls->server_name, "edge.example.com");
  EXPECT_EQ(applies, 1);

  // An unchanged form changes nothing and queues nothing.
  form = parse_value(*get_node_draft(state, json::Value{{"id", hk}}));
  ASSERT_TRUE(update_node(state, json::Value{{"id", hk}, {"draft", form}}).has_value());
  EXPECT_EQ(applies, 1);

  // A new port is a new identity: the favourite follows, the latency goes.
  ASSERT_TRUE(toggle_favorite_node(state, json::Value{{"id", hk}}).has_value());
  form["port"] = 8443;
  ASSERT_TRUE(update_node(state, json::Value{{"id", hk}, {"draft", form}}).has_value());
  EXPECT_NE(id(0), hk);
  EXPECT_EQ(store().favorite_nodes, std::set<std::string>{id(0)});
  EXPECT_FALSE(store().nodes[0].node.latency_ms.has_value());
  EXPECT_FALSE(store().nodes[0].latency_method.has_value());
  EXPECT_EQ(applies, 2);

  // The same change on a node of a disabled subscription queues nothing.
  const auto jp = id(2);
  form = parse_value(*get_node_draft(state, json::Value{{"id", jp}}));
  form["port"] = 8443;
  ASSERT_TRUE(update_node(state, json::Value{{"id", jp}, {"draft", form}}).has_value());
  EXPECT_EQ(applies, 2);

  // What was answered is what a fresh load of the file holds.
  auto loaded = storage::load_store(state.store_path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->nodes, store().nodes);
}

TEST_F(NodeCommands, ANewNameAloneQueuesAnApplyOnlyWhereAKeywordSelectionSeesIt) {
  const auto us = id(1);
  const auto rename_to = [&](std::string name) {
    auto form = parse_value(*get_node_draft(state, json::Value{{"id", us}}));
    form["name"] = std::move(name);
    auto reply = update_node(state, json::Value{{"id", us}, {"draft", form}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(id(1), us);  // a name is no part of the identity
  };
  // The form shows the stored node; its network is always named.
  EXPECT_EQ(parse_value(*get_node_draft(state, json::Value{{"id", us}}))["network"], "tcp");

  rename_to("US west");
  EXPECT_EQ(store().nodes[1].node.name, "US west");
  EXPECT_EQ(applies, 0);

  // With a keyword pool, a name that moves the node in or out of it reaches
  // the core; one the pool treats alike does not.
  testing::in_memory_edit(state.store)->pools = {NodePool{.id = "p", .name = "P", .mode = pool_mode::Keyword{{"west"}, {}}}};
  rename_to("US west 2");
  EXPECT_EQ(applies, 0);
  rename_to("US east");
  EXPECT_EQ(applies, 1);

  // Smart rules inside rule sets count too.
  testing::in_memory_edit(state.store)->pools.clear();
  RuleSet set{.id = "s", .enabled = true};
  set.rules = {Rule{.id = "r", .payload = "x.example", .target = RuleTarget::Smart, .enabled = true,
                    .smart_include = {"US"}, .smart_exclude = {"slow"}}};
  testing::in_memory_edit(state.store)->rule_sets = {set};
  rename_to("US slow");
  EXPECT_EQ(applies, 2);
  rename_to("US still slow");
  EXPECT_EQ(applies, 2);
}

TEST_F(NodeCommands, RefusalsAnswerTheirTextsAndLeaveTheStoreAlone) {
  {
    auto s = testing::in_memory_edit(state.store);
    s->nodes[1].node.protocol = Protocol::Unknown;
    s->nodes[1].node.config = proto::Unknown{};
  }
  const auto before = store();
  const auto hk = id(0), raw = id(1);
  const std::string unmodelled = "config error: 该节点为未建模类型（原文透传），暂不支持编辑";
  const json::Value no_server = {{"protocol", "trojan"}, {"server", " "}, {"port", 443}, {"password", "pw"}};
  struct Case {
    std::string_view name;
    CommandResult reply, expected;
  };
  const Case cases[] = {
      {"draft of a missing node", get_node_draft(state, json::Value{{"id", hk + " "}}),
       std::unexpected("item not found: " + hk + " ")},
      {"draft of an unknown node", get_node_draft(state, json::Value{{"id", raw}}), std::unexpected(unmodelled)},
      {"update of an unknown node", update_node(state, json::Value{{"id", raw}, {"draft", no_server}}),
       std::unexpected(unmodelled)},
      {"form without a server", update_node(state, json::Value{{"id", hk}, {"draft", no_server}}),
       std::unexpected("invalid proxy entry 'HK': server is required")},
      {"blank name", rename_node(state, json::Value{{"id", hk}, {"name", " \t"}}),
       std::unexpected("invalid proxy entry '" + hk + "': name is required")},
      {"favourite of a missing node", toggle_favorite_node(state, json::Value{{"id", "gone"}}),
       std::unexpected("item not found: gone")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply, c.expected);
  }
  EXPECT_EQ(store(), before);
  EXPECT_FALSE(std::filesystem::exists(state.store_path));
  EXPECT_EQ(applies, 0);
}

TEST_F(NodeCommands, RenameAndFavouritesServeEveryNodeUnknownOnesIncluded) {
  {
    auto s = testing::in_memory_edit(state.store);
    s->nodes[1].node.protocol = Protocol::Unknown;
    s->nodes[1].node.config = proto::Unknown{};
    s->nodes[1].node.raw = "- {name: US, type: custom}";
  }
  const auto raw = id(1);
  auto renamed = rename_node(state, json::Value{{"id", raw}, {"name", "  Mine \u3000"}});
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  EXPECT_EQ(parse_value(*renamed)["name"], "Mine");
  ASSERT_TRUE(rename_node(state, json::Value{{"id", raw}, {"name", "Mine"}}).has_value());
  EXPECT_EQ(store().nodes[1].node.name, "Mine");
  EXPECT_EQ(store().node_aliases.size(), 1u);
  EXPECT_TRUE(store().node_aliases.begin()->first.ends_with("|US"));

  EXPECT_EQ(toggle_favorite_node(state, json::Value{{"id", raw}}), CommandResult("true"));
  EXPECT_EQ(store().favorite_nodes, std::set<std::string>{raw});
  EXPECT_EQ(toggle_favorite_node(state, json::Value{{"id", raw}}), CommandResult("false"));
  EXPECT_TRUE(store().favorite_nodes.empty());

  // A stale mark cannot be toggled away, and stays.
  testing::in_memory_edit(state.store)->favorite_nodes.insert("stale");
  EXPECT_EQ(toggle_favorite_node(state, json::Value{{"id", "stale"}}),
            CommandResult(std::unexpected("item not found: stale")));
  EXPECT_TRUE(store().favorite_nodes.contains("stale"));
  EXPECT_EQ(applies, 0);
}

}  // namespace
}  // namespace brevanto::commands
