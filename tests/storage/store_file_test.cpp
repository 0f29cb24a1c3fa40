#include "storage/store_file.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "support/json_read.hpp"
#include "support/log_capture.hpp"
#include "support/sample_store.hpp"

namespace brevanto::storage {
namespace {

using testing::app_log_messages;
using testing::parse_value;

std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Keys of one object as they stand in the text.
std::vector<std::string> text_keys(std::string_view text) {
  std::vector<std::string> keys;
  auto parsed = json::parse_json_object_text(text);
  if (parsed)
    for (const auto& entry : parsed->entries) keys.push_back(entry.key);
  return keys;
}

TEST(StoreFileText, WritesEveryRootKeyInByteOrder) {
  StoreData data;
  data.schema_version = 12;
  data.favorite_nodes = {"b", "a", "b"};
  const auto text = store_file_text(data);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text_keys(*text),
            (std::vector<std::string>{"active_rule_set_id", "chains", "dns", "favorite_nodes", "node_aliases", "nodes",
                                      "pools", "rule_sets", "rules", "schema_version", "settings", "subscriptions"}));
  EXPECT_NE(text->find("\n  \"active_rule_set_id\": null,\n"), std::string::npos);
  EXPECT_NE(text->find("\n  \"chains\": [],\n"), std::string::npos);
  EXPECT_NE(text->find("\n  \"favorite_nodes\": [\n    \"a\",\n    \"b\"\n  ],\n"), std::string::npos);
  EXPECT_NE(text->find("\n  \"schema_version\": 12,\n"), std::string::npos);
  EXPECT_TRUE(text->starts_with("{\n  \"active_rule_set_id\""));
  EXPECT_EQ(text->back(), '}');
}

TEST(StoreFileText, WritesStoredNodesFlatWithTheirLatencyMethodOnlyWhenKnown) {
  StoreData data;
  auto node = testing::stored_node("s1", "香港 01", "hk.example.com");
  node.node.source = "clash";
  node.node.tls = TlsConfig{.enabled = true};
  data.nodes = {node, node};
  data.nodes[1].latency_method = "tcp";
  const auto root = parse_value(*store_file_text(data));
  const auto& first = root["nodes"][0];
  const auto keys = keys_of(first);
  const auto at = [&](std::string_view key) { return std::find(keys.begin(), keys.end(), key) - keys.begin(); };
  EXPECT_LT(at("source"), at("subscription_id"));
  EXPECT_LT(at("subscription_id"), at("tls"));
  EXPECT_FALSE(first.contains("latency_method"));
  EXPECT_EQ(root["nodes"][1]["latency_method"], "tcp");
  // Non-ASCII text is written as it is.
  EXPECT_NE(store_file_text(data)->find("香港 01"), std::string::npos);
}

TEST(StoreFileText, PutsHeldBackItemsAfterTheirCollection) {
  StoreData data;
  data.rules = {Rule{.id = "r1", .payload = "a.com", .enabled = true}};
  data.held_back.rules = {R"({"id":"x1","future":true})", R"("x2")"};
  data.held_back.nodes = {"42"};
  const auto root = parse_value(*store_file_text(data));
  ASSERT_EQ(root["rules"].size(), 3u);
  EXPECT_EQ(root["rules"][0]["id"], "r1");
  EXPECT_EQ(root["rules"][1], parse_value(R"({"future":true,"id":"x1"})"));
  EXPECT_EQ(root["rules"][2], "x2");
  EXPECT_EQ(root["nodes"], parse_value("[42]"));
}

TEST(DecodeStore, RoundTripsWhatItWrites) {
  StoreData data;
  data.schema_version = 12;
  data.subscriptions = {testing::url_subscription("s1")};
  data.nodes = {testing::stored_node("s1", "n1", "a.example.com")};
  data.rule_sets = {RuleSet{.id = "rs", .name = "mine", .rules = {Rule{.id = "r", .payload = "x.com"}}}};
  data.pools = {NodePool{.id = "p", .name = "pool", .mode = pool_mode::Keyword{{"hk"}, {}}}};
  data.chains = {ProxyChain{.id = "c", .name = "chain", .hops = {chain_hop::Pool{"p"}}}};
  data.node_aliases = {{"trojan|a|443|pw|n1", "home"}};
  data.favorite_nodes = {data.nodes[0].node.id};
  data.active_rule_set_id = "rs";
  data.settings.mixed_port = 7890;
  data.held_back.pools = {R"({"id":"later"})"};
  testing::clear_app_log();
  const auto decoded = decode_store(parse_value(*store_file_text(data)));
  EXPECT_EQ(decoded.data, data);
  EXPECT_FALSE(decoded.subscriptions_damaged);
}

TEST(DecodeStore, KeepsWhatItCanAndReportsTheRest) {
  struct Case {
    std::string_view name, text;
    std::vector<std::string> messages;
    bool damaged;
  };
  const Case cases[] = {
      {"array root", "[]", {"store root is not an object; using defaults for missing fields"}, true},
      {"number root", "42", {"store root is not an object; using defaults for missing fields"}, true},
      {"empty object", "{}", {}, true},
      {"nodes not an array", R"({"subscriptions":[],"nodes":{"a":1}})", {}, false},
      {"node as text",
       R"({"subscriptions":[],"nodes":["n"]})",
       {"ignored unrecognized store item (invalid type: string \"n\", expected struct StoredNode); keeping it on disk"},
       false},
      {"alias value not text",
       R"({"subscriptions":[],"node_aliases":{"a":"x","b":1}})",
       {"ignored unreadable node_aliases object (invalid type: integer `1`, expected a string); keeping defaults"},
       false},
      {"favourites not texts",
       R"({"subscriptions":[],"favorite_nodes":"a"})",
       {"ignored unreadable favorite_nodes array (invalid type: string \"a\", expected a sequence); keeping defaults"},
       false},
      {"settings null",
       R"({"subscriptions":[],"settings":null})",
       {"ignored unreadable settings object (invalid type: null, expected struct AppSettings); keeping defaults"},
       false},
      {"dns not an object",
       R"({"subscriptions":[],"dns":"x"})",
       {"ignored unreadable dns object (invalid type: string \"x\", expected struct DnsSettings); keeping defaults"},
       false},
      {"subscriptions not an array", R"({"subscriptions":{}})", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::clear_app_log();
    const auto decoded = decode_store(parse_value(c.text));
    EXPECT_EQ(app_log_messages("storage"), c.messages);
    EXPECT_EQ(decoded.subscriptions_damaged, c.damaged);
    EXPECT_EQ(decoded.data.settings, default_app_settings());
    EXPECT_TRUE(decoded.data.node_aliases.empty());
    EXPECT_TRUE(decoded.data.nodes.empty());
    EXPECT_EQ(decoded.data.schema_version, 0u);
  }
}

TEST(DecodeStore, HoldsBackItemsThatDoNotDecode) {
  testing::clear_app_log();
  const auto decoded = decode_store(parse_value(R"({
    "subscriptions": [
      {"id":"a","name":"A","source":{"kind":"url","url":"u"},"last_update":0,"node_count":0,"enabled":true},
      {"id":"b","name":"B","source":{"kind":"url","url":"u"},"last_update":0,"node_count":0},
      {"id":"c","name":"C","source":{"kind":"url","url":"u"},"last_update":0,"node_count":0,"enabled":false}
    ],
    "nodes": [{"id":"n","name":"n","server":"s","port":1,"protocol":"trojan","config":{"protocol":"trojan","password":"p"}}]
  })"));
  ASSERT_EQ(decoded.data.subscriptions.size(), 2u);
  EXPECT_EQ(decoded.data.subscriptions[1].id, "c");
  EXPECT_TRUE(decoded.subscriptions_damaged);
  ASSERT_EQ(decoded.data.held_back.subscriptions.size(), 1u);
  EXPECT_EQ(parse_value(decoded.data.held_back.subscriptions[0])["id"], "b");
  ASSERT_EQ(decoded.data.held_back.nodes.size(), 1u);
  const auto messages = app_log_messages("storage");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "ignored unrecognized store item (missing field `enabled`); keeping it on disk");
  EXPECT_EQ(messages[1], "ignored unrecognized store item (missing field `subscription_id`); keeping it on disk");

  // The held-back subscription is written back after the readable ones.
  const auto root = parse_value(*store_file_text(decoded.data));
  ASSERT_EQ(root["subscriptions"].size(), 3u);
  EXPECT_EQ(root["subscriptions"][2]["id"], "b");
}

TEST(DecodeStore, ReadsTheSmallSections) {
  testing::clear_app_log();
  auto decoded = decode_store(parse_value(
      R"({"subscriptions":[],"schema_version":"12","favorite_nodes":["b","a","b"],"active_rule_set_id":7,
          "extra":{"kept":false}})"));
  EXPECT_EQ(decoded.data.schema_version, 0u);
  EXPECT_EQ(decoded.data.favorite_nodes, (std::set<std::string>{"a", "b"}));
  EXPECT_FALSE(decoded.data.active_rule_set_id.has_value());
  EXPECT_TRUE(app_log_messages("storage").empty());
  EXPECT_FALSE(parse_value(*store_file_text(decoded.data)).contains("extra"));

  const std::pair<std::string_view, std::uint32_t> versions[] = {{"12", 12},  {"4294967309", 13}, {"-1", 0},
                                                                 {"12.0", 0}, {"1e1", 0},         {"null", 0}};
  for (const auto& [text, version] : versions) {
    const auto store =
        decode_store_lenient(parse_value(std::string(R"({"schema_version":)") + std::string(text) + "}"));
    EXPECT_EQ(store.schema_version, version) << text;
  }
}

TEST(DecodeStore, KeepsAVersionAboveTheCurrentOne) {
  const auto store = decode_store_lenient(parse_value(R"({"schema_version":40})"));
  EXPECT_EQ(parse_value(*store_file_text(store))["schema_version"], 40);
}

}  // namespace
}  // namespace brevanto::storage
