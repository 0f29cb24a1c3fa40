// The store file's text is written straight from the records; these check it
// against the value path (the whole store built as a JSON value, then laid
// out) on every stored fixture, the fuzz corpora and stores built to reach the
// writer's corners: keys that must be re-sorted, text that is not valid UTF-8,
// held-back items in and out of their compact form.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "json/parse.hpp"
#include "json/text_writer.hpp"
#include "support/sample_nodes.hpp"
#include "support/sample_store.hpp"
#include "storage/store_file.hpp"
#include "support/store_text_reference.hpp"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void expect_same_text(const StoreData& data, const std::string& what) {
  const auto direct = storage::store_file_text(data);
  ASSERT_TRUE(direct.has_value()) << what;
  const auto expected = testing::store_text_through_value(data);
  if (*direct == expected) return;
  // The texts around the first difference: a whole large store would drown it.
  const auto at = static_cast<std::size_t>(
      std::mismatch(direct->begin(), direct->end(), expected.begin(), expected.end()).first - direct->begin());
  const std::size_t from = at < 200 ? 0 : at - 200;
  ADD_FAILURE() << what << ": the texts differ at byte " << at << "\nwritten:  " << direct->substr(from, 400)
                << "\nexpected: " << expected.substr(from, 400);
}

TEST(StoreTextDifferential, FixturesAndCorporaWriteTheSameBytes) {
  const fs::path fixtures = BREVANTO_FIXTURES;
  const fs::path corpora = fixtures.parent_path().parent_path() / "fuzz" / "corpus";
  std::vector<fs::path> files;
  for (const auto* dir : {"store"})
    for (const auto& e : fs::directory_iterator(fixtures / dir)) files.push_back(e.path());
  for (const auto* dir : {"store_file", "stored_node", "model_records", "json_parse"}) {
    if (!fs::is_directory(corpora / dir)) continue;
    for (const auto& e : fs::directory_iterator(corpora / dir)) files.push_back(e.path());
  }
  ASSERT_GE(files.size(), 12u);
  for (const auto& path : files) {
    auto value = json::parse_json(read_whole_file(path));
    if (!value) continue;
    auto decoded = storage::decode_store(*value);
    expect_same_text(decoded.data, path.string());
    // A bare node or record becomes one element of every list.
    json::Value wrapped = json::Value::object();
    for (const auto* key : {"nodes", "subscriptions", "rules", "rule_sets", "pools", "chains"})
      wrapped[key] = json::Value::array({*value});
    expect_same_text(storage::decode_store(wrapped).data, path.string() + " as list items");
  }
}

TEST(StoreTextDifferential, EveryProtocolAndTheWritersCorners) {
  StoreData data;
  data.schema_version = k_store_schema_version;
  data.subscriptions.push_back(testing::url_subscription("s1"));
  data.subscriptions.push_back(testing::custom_subscription("s2"));
  // Pasted lists, long enough for their text to take the long strings' scan:
  // one valid, one with a cut character in it.
  std::string pasted;
  while (pasted.size() < 10'000) pasted += "trojan://pw@a.example:443#\"东京\" 🇯🇵\tnode\n";
  for (const auto& [id, content] : {std::pair{"s3", pasted}, std::pair{"s4", pasted + "\xE4\xBD" + pasted}}) {
    Subscription sub = testing::url_subscription(id);
    sub.source = subscription_source::Text{content};
    data.subscriptions.push_back(std::move(sub));
  }
  for (const auto& config : testing::full_configs()) {
    StoredNode stored{.subscription_id = "s1", .node = testing::full_node()};
    stored.node.config = config;
    data.nodes.push_back(std::move(stored));
  }
  for (const auto& config : testing::minimal_configs()) {
    StoredNode stored{.subscription_id = "s2", .node = testing::minimal_node(), .latency_method = "tcp"};
    stored.node.config = config;
    data.nodes.push_back(std::move(stored));
  }
  // Text that is not valid UTF-8 keeps the replacement the file always had:
  // a cut sequence followed by ASCII, a stray continuation byte, a cut end.
  data.nodes[0].node.name = "cut \xE4\xBD" "A stray \x80 end \xE4";
  // Map keys whose order needs more than a byte compare of their escaped form.
  data.node_aliases = {{"a\"b", "1"}, {"a", "2"}, {"a\x01", "3"}, {"\xE6\x9C\xBA", "4"}, {"Z", "\xFF"}};
  data.favorite_nodes = {"b", "a", ""};
  data.active_rule_set_id = "rs";
  data.held_back.nodes = {
      R"({"a":[],"b":{},"c":[1,{"d":"x,y:{z}\"]"}],"e":null})",  // compact form
      R"({ "spaced" : [ 1, 2 ] })",                              // parsed and laid out
      R"({"broken":)",                                           // left out
      R"("just text")",
  };
  data.held_back.subscriptions = {R"({"future":true})"};
  data.held_back.chains = {"[]", "{}"};
  expect_same_text(data, "every protocol");

  StoreData empty;
  expect_same_text(empty, "empty store");
}

// A store large enough for its nodes to be written in runs side by side, the
// runs' boundaries falling among nodes of every protocol.
TEST(StoreTextDifferential, ALargeStoreWrittenInRunsIsTheSame) {
  StoreData data;
  data.schema_version = k_store_schema_version;
  data.subscriptions.push_back(testing::url_subscription("s1"));
  const auto full = testing::full_configs();
  const auto minimal = testing::minimal_configs();
  for (std::size_t i = 0; i < 4 * 1024 + 37; ++i) {
    StoredNode stored{.subscription_id = "s1", .node = i % 3 ? testing::full_node() : testing::minimal_node()};
    stored.node.config = i % 2 ? full[i % full.size()] : minimal[i % minimal.size()];
    stored.node.id = "n" + std::to_string(i);
    if (i % 5 == 0) stored.latency_method = "tcp";
    data.nodes.push_back(std::move(stored));
  }
  data.held_back.nodes = {R"({"future":[1,{"a":3,"b":2}]})"};
  expect_same_text(data, "large store");
}

}  // namespace
}  // namespace brevanto
