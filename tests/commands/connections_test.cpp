#include "commands/connections.hpp"

#include <gtest/gtest.h>

#include "app/state.hpp"
#include "json/parse.hpp"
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
  EXPECT_TRUE(state.last_conn_query.lock()->has_value());

  auto changes = list_connection_changes(state, parse_value(R"({"sinceRevision":null,"lastOrderRevision":null})"));
  ASSERT_TRUE(changes) << changes.error();
  const auto c = *json::parse_json(*changes);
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

TEST_F(ConnectionCommands, BadArgumentsRunNoQuery) {
  EXPECT_FALSE(list_requests(state, parse_value(R"({"limit":-1})")));
  EXPECT_FALSE(list_request_failures(state, parse_value(R"({"afterSeq":1.5})")));
  EXPECT_FALSE(list_connection_changes(state, parse_value(R"({"sinceRevision":"x"})")));
  EXPECT_FALSE(state.last_conn_query.lock()->has_value());
}

}  // namespace
}  // namespace brevanto::commands
