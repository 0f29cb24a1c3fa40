/*
 * Asks the connection and request lists for their answers, first with no core running and then
 * with samples fed straight into the runtime's traffic view. The view turns successive samples
 * into live connections and finished requests, and the commands serve these as JSON text. Some
 * commands behave differently while the runtime lock is held or a core transition is under way, so
 * the tests set up both conditions by hand.
 */
#include "commands/connections.hpp"

#include <gtest/gtest.h>

#include "app/state.hpp"
#include "json/parse.hpp"
#include "runtime/traffic_view.hpp"
#include "support/json_read.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::commands {
namespace {

using testing::parse_value;

class ConnectionCommands : public ::testing::Test {
 protected:
  testing::TempDir dir;
  AppState state{dir.path(), dir.path() / "resources", StoreData{.schema_version = k_store_schema_version}};
};

TEST_F(ConnectionCommands, ListsAnswerWithoutARunningCore) {
  auto page = list_requests(state, parse_value(R"({"query":null,"limit":800,"afterSeq":null})"));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*json::parse_json(*page), parse_value(R"({"entries":[],"cursor":0})"));
  // Running the query also records it in the state; the last test relies on this to tell that no
  // query ran.
  EXPECT_TRUE(state.last_conn_query.lock()->has_value());

  auto changes = list_connection_changes(state, parse_value(R"({"sinceRevision":null,"lastOrderRevision":null})"));
  ASSERT_TRUE(changes) << changes.error();
  const auto c = *json::parse_json(*changes);
  // A null sinceRevision means the caller holds nothing yet, so the answer is a full list and not
  // a set of changes.
  EXPECT_EQ(c.at("full"), true);
  EXPECT_TRUE(c.at("order_ids").is_array());

  EXPECT_EQ(list_connections(state, parse_value("{}")).value(), "[]");
  EXPECT_EQ(clear_request_history(state, parse_value("{}")).value(), "null");
  state.core_transition = true;
  EXPECT_EQ(clear_request_history(state, parse_value("{}")).error(), "core error: 内核正在切换，请稍候");
  // A follow-up poll during a transition keeps the caller's position.
  EXPECT_EQ(*json::parse_json(list_request_failures(state, parse_value(R"({"afterSeq":12})")).value()),
            parse_value(R"({"entries":[],"cursor":12})"));
}

TEST_F(ConnectionCommands, ServeTheRuntimesTrafficView) {
  runtime::ConnectionSample sample{.id = "c1",
                                   .destination = "site.example:443",
                                   .host = "site.example",
                                   .network = "tcp",
                                   .chains = {"node-0123456789abcdef", "proxy"},
                                   .node_tag = "node-0123456789abcdef",
                                   .rule = "RuleSet",
                                   .rule_payload = "geo"};
  // The times are passed in as t0 plus whole seconds, so the test needs no real waiting.
  const auto t0 = std::chrono::steady_clock::now();
  {
    // The lock is held for this block alone. The commands below need the runtime free: at the end
    // of the test a held lock makes them refuse or use the cache.
    auto rt = state.runtime.lock();
    runtime::update_traffic_view(rt->traffic, {.samples = {sample}}, 1'000, t0);
    runtime::update_traffic_view(rt->traffic, {}, 2'000, t0 + std::chrono::seconds(1));  // c1 closes
    sample.id = "c2";
    // After the three updates c1 has come and gone, which makes it a finished request, and c2 is
    // live.
    runtime::update_traffic_view(rt->traffic, {.samples = {sample}}, 3'000, t0 + std::chrono::seconds(2));
  }
  const auto live = *json::parse_json(list_connections(state, parse_value("{}")).value());
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].at("id"), "c2");
  // The rule and its payload are joined for display: "RuleSet" and "geo" give "RuleSet(geo)".
  EXPECT_EQ(live[0].at("rule"), "RuleSet(geo)");
  EXPECT_EQ(live[0].at("chains_display"), "node-0123456789abcdef → proxy");

  // The search ignores case: "SITE" finds site.example. Both connections have that host, but the
  // page holds just the finished c1.
  const auto page = *json::parse_json(list_requests(state, parse_value(R"({"query":"SITE"})")).value());
  ASSERT_EQ(page.at("entries").size(), 1u);
  EXPECT_EQ(page.at("entries")[0].at("id"), "c1");
  EXPECT_EQ(page.at("entries")[0].at("closed"), true);
  EXPECT_EQ(page.at("cursor"), 1u);

  const auto changes =
      *json::parse_json(list_connection_changes(state, parse_value(R"({"sinceRevision":null})")).value());
  EXPECT_EQ(changes.at("rows").size(), 1u);
  EXPECT_EQ(changes.at("full"), true);

  // Cleared: the finished request is gone; a busy runtime is refused, not waited for.
  EXPECT_EQ(clear_request_history(state, parse_value("{}")).value(), "null");
  EXPECT_TRUE(json::parse_json(list_requests(state, parse_value("{}")).value())->at("entries").empty());
  // This same thread keeps the lock during the calls below, so a command that waited for it would
  // hang the test.
  auto held = state.runtime.lock();
  EXPECT_EQ(clear_request_history(state, parse_value("{}")).error(), "core error: 内核正忙，请稍候");
  // While the runtime is busy, the list answers from its cache.
  EXPECT_EQ(json::parse_json(list_connections(state, parse_value("{}")).value())->size(), 1u);
}

TEST_F(ConnectionCommands, BadArgumentsRunNoQuery) {
  EXPECT_FALSE(list_requests(state, parse_value(R"({"limit":-1})")));
  EXPECT_FALSE(list_request_failures(state, parse_value(R"({"afterSeq":1.5})")));
  EXPECT_FALSE(list_connection_changes(state, parse_value(R"({"sinceRevision":"x"})")));
  // Arguments are read before the query is recorded, so three refused calls leave it unset.
  EXPECT_FALSE(state.last_conn_query.lock()->has_value());
}

}  // namespace
}  // namespace brevanto::commands
