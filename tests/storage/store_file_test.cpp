/*
 * Tests of the two directions between a StoreData and its JSON text: store_file_text writes it,
 * decode_store and decode_store_lenient read it back. The writer tests either look for exact
 * fragments of the text or compare it whole with store_text_through_value, a second way to the
 * same text, so the two must agree to the byte. Those that write again after an edit or from
 * several threads would catch text carried over from another save or another store. The decoder
 * tests feed hand-written JSON and look at three results together: the data that was kept, the
 * subscriptions_damaged flag and the messages in the storage log. That log is shared, so a test
 * that checks messages has to clear it before decoding.
 */
#include "storage/store_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/json_read.hpp"
#include "support/log_capture.hpp"
#include "support/sample_nodes.hpp"
#include "support/sample_store.hpp"
#include "support/store_text_reference.hpp"

namespace brevanto::storage {
namespace {

using testing::app_log_messages;
using testing::keys_of;
using testing::parse_value;
using testing::text_keys;

TEST(StoreFileText, WritesEveryRootKeyInByteOrder) {
  StoreData data;
  data.schema_version = 12;
  // The repeated "b" collapses because favorite_nodes is a set, so the file lists "a" and then "b"
  // once each.
  data.favorite_nodes = {"b", "a", "b"};
  const auto text = store_file_text(data);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text_keys(*text),
            (std::vector<std::string>{"active_rule_set_id", "chains", "dns", "favorite_nodes", "node_aliases", "nodes",
                                      "pools", "rule_sets", "rules", "schema_version", "settings", "subscriptions"}));
  // The line break and two spaces before the key tie the match to the root level of the indented
  // text; a nested key of the same name would be indented further. With no active rule set the key
  // is still written, as null.
  EXPECT_NE(text->find("\n  \"active_rule_set_id\": null,\n"), std::string::npos);
  EXPECT_NE(text->find("\n  \"chains\": [],\n"), std::string::npos);
  EXPECT_NE(text->find("\n  \"favorite_nodes\": [\n    \"a\",\n    \"b\"\n  ],\n"), std::string::npos);
  EXPECT_NE(text->find("\n  \"schema_version\": 12,\n"), std::string::npos);
  EXPECT_TRUE(text->starts_with("{\n  \"active_rule_set_id\""));
  // The text ends at the closing brace, with no line break after it.
  EXPECT_EQ(text->back(), '}');
}

TEST(StoreFileText, WritesStoredNodesFlatWithTheirLatencyMethodOnlyWhenKnown) {
  StoreData data;
  auto node = testing::stored_node("s1", "香港 01", "hk.example.com");
  node.node.source = "clash";
  node.node.tls = TlsConfig{.enabled = true};
  // Two equal nodes, of which only the second gets a latency method below, so its presence is the
  // one difference between the two written objects.
  data.nodes = {node, node};
  data.nodes[1].latency_method = "tcp";
  const auto root = parse_value(*store_file_text(data));
  const auto& first = root["nodes"][0];
  const auto keys = keys_of(first);
  // Gives a key's position among the node's keys. A missing key counts as the position past the
  // last one, so the order checks below also fail if source or subscription_id is not written at
  // all.
  const auto at = [&](std::string_view key) { return std::find(keys.begin(), keys.end(), key) - keys.begin(); };
  // subscription_id is a field of the stored node, while source and tls belong to the node inside
  // it. Finding it between those two shows that both levels are merged into one object and ordered
  // together.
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
  // Held-back items are raw JSON texts, one per item, and need not be objects: here an object, a
  // string and, for nodes, a number.
  data.held_back.rules = {R"({"id":"x1","future":true})", R"("x2")"};
  data.held_back.nodes = {"42"};
  const auto root = parse_value(*store_file_text(data));
  ASSERT_EQ(root["rules"].size(), 3u);
  EXPECT_EQ(root["rules"][0]["id"], "r1");
  EXPECT_EQ(root["rules"][1], parse_value(R"({"future":true,"id":"x1"})"));
  EXPECT_EQ(root["rules"][2], "x2");
  // A collection with no readable items still writes its held-back ones, so the list is just [42].
  EXPECT_EQ(root["nodes"], parse_value("[42]"));
}

// Enough nodes for the writer to split the list into runs.
StoreData store_of_nodes(std::size_t count) {
  StoreData data;
  data.schema_version = k_store_schema_version;
  data.subscriptions = {testing::url_subscription("s")};
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = std::to_string(i);
    data.nodes.push_back(testing::stored_node("s", "node " + n, "n" + n + ".example.com"));
  }
  // Overwrites the node at index 1, so count must be at least 2. The TLS case below relies on this
  // node when it resets tls.
  data.nodes[1].node = testing::full_node();
  return data;
}

// A save writes every node again only when it changed: whatever changed in a
// node, in any field, or in the list's order or length, must reach the file.
TEST(StoreFileText, WritesEveryChangeOfANodeAfterAnEarlierSave) {
  // The edits reach up to index 2099, so the list cannot be made shorter than 2100 without
  // changing the cases.
  const StoreData before = store_of_nodes(2100);
  struct Case {
    const char* name;
    std::function<void(decltype(StoreData::nodes)&)> edit;
  };
  // The edits fall at the start, middle and end of the list, and removing, inserting or swapping
  // nodes also shifts or reorders neighbours that did not change themselves. The password case
  // needs node 1500 to hold a Trojan config, since std::get throws for any other.
  const Case cases[] = {
      {"a name", [](auto& nodes) { nodes[5].node.name = "renamed"; }},
      {"a latency", [](auto& nodes) { nodes[2099].node.latency_ms = 80; }},
      {"its method", [](auto& nodes) { nodes[7].latency_method = "tcp"; }},
      {"the subscription", [](auto& nodes) { nodes[0].subscription_id = "t"; }},
      {"a password deep in the settings",
       [](auto& nodes) { std::get<proto::Trojan>(nodes[1500].node.config).password = "new"; }},
      {"the TLS settings", [](auto& nodes) { nodes[1].node.tls.reset(); }},
      {"one removed", [](auto& nodes) { nodes.erase(nodes.begin() + 3); }},
      {"one put first",
       [](auto& nodes) { nodes.insert(nodes.begin(), testing::stored_node("s", "new", "x.example")); }},
      {"two swapped", [](auto& nodes) { std::swap(nodes[10], nodes[1800]); }},
      {"all gone", [](auto& nodes) { nodes.clear(); }},
  };
  // Where two large texts part, rather than both whole.
  const auto first_difference = [](const std::string& a, const std::string& b) {
    // Both ends are passed, so texts of different length are fine: "abc" against "abXd" gives 2,
    // and when one text is the start of the other the result is the shorter length.
    return std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The unedited store is written first in each case, so that the write of the edited copy
    // really follows a save of the earlier state and not one of the previous case.
    const auto unchanged = *store_file_text(before);
    ASSERT_TRUE(unchanged == testing::store_text_through_value(before));
    // The edit goes to a copy; before stays as it is and each case starts from the same store.
    StoreData after = before;
    c.edit(after.nodes);
    const auto written = *store_file_text(after);
    const auto expected = testing::store_text_through_value(after);
    EXPECT_TRUE(written == expected) << "the texts differ at byte " << first_difference(written, expected);
  }
}

// As with the nodes: a save after an earlier one writes every change of a
// subscription, its pasted text included, and no other subscription's text.
TEST(StoreFileText, WritesEveryChangeOfASubscriptionAfterAnEarlierSave) {
  // After the push below, index 0 is the URL subscription "s" and index 1 the pasted one. The
  // cases depend on that order: taking the Text source of index 0 would throw.
  StoreData before = store_of_nodes(3);
  auto pasted = testing::url_subscription("p");
  // A long run of plain characters followed by a line break, quotes and a non-ASCII letter: the
  // first two must be escaped in JSON, so a writer that handles long plain stretches quickly is
  // still tested on what comes after them.
  pasted.source = subscription_source::Text{std::string(200'000, 'a') + "\n\"trojan://pw@x.example:443#\u00e9\""};
  before.subscriptions.push_back(pasted);
  struct Case {
    const char* name;
    std::function<void(StoreData&)> edit;
  };
  const Case cases[] = {
      {"nothing", [](StoreData&) {}},
      {"a name", [](StoreData& s) { s.subscriptions[0].name = "renamed"; }},
      {"the pasted text",
       [](StoreData& s) { std::get<subscription_source::Text>(s.subscriptions[1].source).content += "\nss://x"; }},
      {"one added", [](StoreData& s) { s.subscriptions.push_back(testing::url_subscription("q")); }},
      {"the two swapped", [](StoreData& s) { std::swap(s.subscriptions[0], s.subscriptions[1]); }},
      {"one removed", [](StoreData& s) { s.subscriptions.erase(s.subscriptions.begin()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(*store_file_text(before) == testing::store_text_through_value(before));
    StoreData after = before;
    c.edit(after);
    EXPECT_TRUE(*store_file_text(after) == testing::store_text_through_value(after));
    // Written a second time on purpose: this save follows one of the very same state, where the
    // line above followed a save of before.
    EXPECT_TRUE(*store_file_text(after) == testing::store_text_through_value(after));
  }
}

// Stores written at the same time from several threads each get their own nodes.
TEST(StoreFileText, WritesStoresSideBySide) {
  // One list long enough to be split into runs and one of three nodes, so that a mix-up between
  // threads gives a clearly different text.
  const StoreData stores[] = {store_of_nodes(2100), store_of_nodes(3)};
  const std::string expected[] = {testing::store_text_through_value(stores[0]),
                                  testing::store_text_through_value(stores[1])};
  std::vector<std::thread> threads;
  // The threads only count mismatches; the check itself is made on the main thread after the
  // joins.
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Threads 0 and 2 write the large store, 1 and 3 the small one, five times each, which makes
      // 20 writes with both stores in progress side by side.
      for (int round = 0; round < 5; ++round)
        if (*store_file_text(stores[t % 2]) != expected[t % 2]) ++wrong;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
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
  // This text must come back as a held-back item and not turn into a second pool. It is compact
  // and has a single key, so its spelling can survive the round trip unchanged.
  data.held_back.pools = {R"({"id":"later"})"};
  testing::clear_app_log();
  const auto decoded = decode_store(parse_value(*store_file_text(data)));
  EXPECT_EQ(decoded.data, data);
  EXPECT_FALSE(decoded.subscriptions_damaged);
}

TEST(DecodeStore, KeepsWhatItCanAndReportsTheRest) {
  struct Case {
    std::string_view name, text;
    // The complete list of expected storage messages, in order; an empty list means the input is
    // accepted silently.
    std::vector<std::string> messages;
    bool damaged;
  };
  // The damaged flag concerns subscriptions alone. A missing or non-array subscriptions list sets
  // it without a message, which is why the cases about other sections carry an empty
  // "subscriptions" array. A section that fails as a whole falls back to its defaults with a
  // message, whereas a single bad node is set aside and kept.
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
    // One bad value costs the whole alias map: in {"a":"x","b":1} the readable "a" is dropped too,
    // unlike list items, which are judged one by one.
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
  // "b" lacks enabled and is taken out, so "c" moves up to index 1.
  ASSERT_EQ(decoded.data.subscriptions.size(), 2u);
  EXPECT_EQ(decoded.data.subscriptions[1].id, "c");
  // One unreadable subscription is enough to set the flag, even though the list itself is an array
  // and two of its items were read.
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
  // The order in the file therefore changes from a, b, c to a, c, b.
  ASSERT_EQ(root["subscriptions"].size(), 3u);
  EXPECT_EQ(root["subscriptions"][2]["id"], "b");
}

TEST(DecodeStore, ReadsTheSmallSections) {
  testing::clear_app_log();
  auto decoded = decode_store(parse_value(
      R"({"subscriptions":[],"schema_version":"12","favorite_nodes":["b","a","b"],"active_rule_set_id":7,
          "extra":{"kept":false}})"));
  // A version given as text counts as 0, and a rule set id given as a number counts as none.
  // Neither leaves a message, as the empty log below shows.
  EXPECT_EQ(decoded.data.schema_version, 0u);
  EXPECT_EQ(decoded.data.favorite_nodes, (std::set<std::string>{"a", "b"}));
  EXPECT_FALSE(decoded.data.active_rule_set_id.has_value());
  EXPECT_TRUE(app_log_messages("storage").empty());
  // Unknown keys at the root are not held back as unreadable list items are: the next write drops
  // them.
  EXPECT_FALSE(parse_value(*store_file_text(decoded.data)).contains("extra"));

  // Only a non-negative whole number counts; -1, 12.0, 1e1 and null all give 0. A number too large
  // for 32 bits keeps its low 32 bits: 4294967309 is 4294967296 + 13 and reads as 13.
  const std::pair<std::string_view, std::uint32_t> versions[] = {{"12", 12},  {"4294967309", 13}, {"-1", 0},
                                                                 {"12.0", 0}, {"1e1", 0},         {"null", 0}};
  for (const auto& [text, version] : versions) {
    const auto store =
        decode_store_lenient(parse_value(std::string(R"({"schema_version":)") + std::string(text) + "}"));
    EXPECT_EQ(store.schema_version, version) << text;
  }
}

TEST(DecodeStore, KeepsAVersionAboveTheCurrentOne) {
  // The number read is written back as it was, not replaced by k_store_schema_version, so reading
  // and saving such a store does not relabel it.
  const auto store = decode_store_lenient(parse_value(R"({"schema_version":40})"));
  EXPECT_EQ(parse_value(*store_file_text(store))["schema_version"], 40);
}

}  // namespace
}  // namespace brevanto::storage
