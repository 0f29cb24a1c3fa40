// The load reads store.json element by element from the parsed document in
// place; these check it against the value path (the whole text parsed into
// one value, then decoded) on every stored fixture, the fuzz corpora, a store
// of every protocol and texts made to reach the readers' corners: the same
// records, the same held-back items, the same warnings and the same errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "json/parse.hpp"
#include "storage/store_file.hpp"
#include "support/log_capture.hpp"
#include "support/sample_nodes.hpp"
#include "support/sample_store.hpp"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the stored bytes as they are, line endings included, so both ways of reading
// start from the same text. A file that cannot be opened gives an empty string, just as an empty
// file does.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What one reading leaves behind, in a form that both ways can fill. When parsed is false, error
// holds the message and decoded keeps its defaults; when it is true, error stays empty. The two
// outcomes can therefore be compared field by field in either case.
struct Outcome {
  bool parsed = false;
  std::string error;
  storage::DecodedStore decoded;
  std::vector<std::string> warnings;
};

Outcome through_value(const std::string& text) {
  // The captured log is shared between readings, so it is emptied before each one and copied out
  // after it. Without this the warnings of an earlier reading would be counted as this one's.
  testing::clear_app_log();
  Outcome out;
  auto value = json::parse_json(text);
  if (value) {
    out.parsed = true;
    out.decoded = storage::decode_store(*value);
  } else {
    // The parser's error is an object and is turned into its message here, because
    // decode_store_text gives its error as text and the two are compared as strings.
    out.error = value.error().message();
  }
  out.warnings = testing::app_log_messages("storage");
  return out;
}

// Read from a copy of the text, or from the text where it stands: a file's
// text as read_file_limited gives it, with room past its end.
Outcome in_place(const std::string& text, bool where_it_stands) {
  testing::clear_app_log();
  Outcome out;
  std::string padded;
  if (where_it_stands) {
    // Reserving the spare bytes makes the buffer larger than the text before the text is copied
    // in. A plain copy could have a buffer that ends with the text, and the in-place case would
    // then lack the room it is meant to have.
    padded.reserve(text.size() + k_read_spare_bytes);
    padded = text;
  }
  // The argument is what separates the two cases: a string the reader may write to, with room past
  // its end, or a view it can only read. The text itself is the same in both, so a difference in
  // the outcome comes from the way of reading.
  auto decoded =
      where_it_stands ? storage::decode_store_text(padded) : storage::decode_store_text(std::string_view(text));
  if (decoded) {
    out.parsed = true;
    out.decoded = std::move(*decoded);
  } else {
    out.error = decoded.error();
  }
  out.warnings = testing::app_log_messages("storage");
  return out;
}

void expect_read_as(const Outcome& actual, const Outcome& expected, const std::string& what) {
  // A fatal assertion leaves only this function: the comparisons below are skipped when one way
  // parsed and the other did not, while the caller goes on with its next text. Both errors are
  // printed, as the side that failed holds the reason.
  ASSERT_EQ(actual.parsed, expected.parsed) << what << ": " << actual.error << " / " << expected.error;
  EXPECT_EQ(actual.error, expected.error) << what;
  // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would try to print both stores
  // in full.
  EXPECT_TRUE(actual.decoded.data == expected.decoded.data) << what;
  EXPECT_EQ(actual.decoded.data.held_back, expected.decoded.data.held_back) << what;
  EXPECT_EQ(actual.decoded.subscriptions_damaged, expected.decoded.subscriptions_damaged) << what;
  // The lists are compared in order, so a warning that is repeated, missing or out of turn fails
  // here as well as one with other words.
  EXPECT_EQ(actual.warnings, expected.warnings) << what;
}

void expect_same_read(const std::string& text, const std::string& what) {
  // The value path runs once and its outcome, warnings included, is held here as a copy. The
  // readings below clear the log without touching it.
  const auto expected = through_value(text);
  for (const bool where_it_stands : {false, true}) {
    SCOPED_TRACE(where_it_stands ? "read where it stands" : "read from a copy");
    expect_read_as(in_place(text, where_it_stands), expected, what);
  }
}

// The text as one element of every list of a store, written as text so that
// its repeated keys, key order and number forms reach the reader unchanged.
std::string as_every_list_element(const std::string& text) {
  // The text is spliced in without escaping and twice per list, so each list holds two equal
  // elements. The text 1 gives {"nodes":[1,1],"subscriptions":[1,1], and so on. Text that is not
  // JSON generally spoils the whole document, and the two ways must then agree on the error.
  std::string out = "{";
  const char* keys[] = {"nodes", "subscriptions", "rules", "rule_sets", "pools", "chains"};
  for (const auto* key : keys) {
    // The opening brace is already in the string, so a size above 1 means that a list has been
    // written and a comma is due.
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(key) + "\":[" + text + "," + text + "]";
  }
  return out + "}";
}

TEST(StoreReadDifferential, FixturesAndCorporaReadTheSame) {
  const fs::path fixtures = BREVANTO_FIXTURES;
  // The corpora lie beside the directory that holds the fixtures. The fixtures path must not end
  // in a separator: parent_path would then take off only that, and the result would be one level
  // too deep.
  const fs::path corpora = fixtures.parent_path().parent_path() / "fuzz" / "corpus";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fixtures / "store")) files.push_back(e.path());
  for (const auto* dir : {"store_file", "stored_node", "model_records", "json_parse"}) {
    // A corpus directory that is absent is passed over, whereas a missing store fixture directory
    // makes the iterator above throw and fails the test.
    if (!fs::is_directory(corpora / dir)) continue;
    for (const auto& e : fs::directory_iterator(corpora / dir)) files.push_back(e.path());
  }
  // Guards against a wrong path: with few or no files found, the loop below would pass having
  // compared next to nothing.
  ASSERT_GE(files.size(), 12u);
  for (const auto& path : files) {
    const auto text = read_all(path);
    expect_same_read(text, path.string());
    // Some files hold a bare record, not a store. Wrapped as list items, their content gets as far
    // as the element readers.
    expect_same_read(as_every_list_element(text), path.string() + " as list items");
  }
}

TEST(StoreReadDifferential, EveryProtocolWrittenByTheProgram) {
  StoreData data;
  data.schema_version = k_store_schema_version;
  data.subscriptions.push_back(testing::url_subscription("s1"));
  for (const auto& config : testing::full_configs()) {
    StoredNode stored{.subscription_id = "s1", .node = testing::full_node(), .latency_method = "tcp"};
    stored.node.config = config;
    data.nodes.push_back(std::move(stored));
  }
  for (const auto& config : testing::minimal_configs()) {
    StoredNode stored{.subscription_id = "s1", .node = testing::minimal_node()};
    stored.node.config = config;
    data.nodes.push_back(std::move(stored));
  }
  data.node_aliases = {{"a", "b"}};
  data.favorite_nodes = {"x"};
  // An item of a shape the node reader does not know, given in compact form with no spaces. It
  // goes through the writer as raw JSON beside the decoded nodes.
  data.held_back.nodes = {R"({"future":{"kept":[1,2]}})"};
  const auto text = storage::store_file_text(data);
  ASSERT_TRUE(text.has_value());
  expect_same_read(*text, "every protocol");
  const auto read = in_place(*text, true);
  // The comparison above would still pass if both ways lost the same field. This one holds the
  // result against the records that were written, so it checks the round trip itself.
  EXPECT_TRUE(read.decoded.data == data);
}

// Node elements that reach each reader's corners, each read both ways.
TEST(StoreReadDifferential, AwkwardElementsReadTheSame) {
  // The members of a readable node without braces or subscription_id, so that a case can put keys
  // before or after them. A case that adds ports therefore repeats the 443 given here: "last wins"
  // holds 443, 80 and 81 in that order.
  const std::string node =
      R"("id":"n","name":"n","protocol":"trojan","server":"h","port":443,"config":{"protocol":"trojan","password":"p"})";
  // Each entry is a name and one element. No expected result is given, since the value path
  // supplies it. Several numbers sit just past a type's range: 65536 is one more than 16 bits
  // hold, 18446744073709551616 is 2^64, and 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds.
  const std::vector<std::pair<std::string, std::string>> elements = {
      {"plain", "{\"subscription_id\":\"s\"," + node + "}"},
      {"keys out of order", R"({"port":1,"subscription_id":"s","server":"h","name":"n","id":"n","protocol":"trojan","config":{"password":"p","protocol":"trojan"}})"},
      {"repeated key, last wins", "{\"subscription_id\":\"s\"," + node + R"(,"port":80,"port":81})"},
      {"repeated key, bad then good", "{\"subscription_id\":\"s\"," + node + R"(,"port":"x","port":82})"},
      {"repeated key, good then bad", "{\"subscription_id\":\"s\"," + node + R"(,"port":82,"port":-1})"},
      {"missing subscription", "{" + node + "}"},
      {"subscription not text", "{\"subscription_id\":7," + node + "}"},
      {"latency method null", "{\"subscription_id\":\"s\",\"latency_method\":null," + node + "}"},
      {"port as float", R"({"subscription_id":"s","id":"n","name":"n","protocol":"trojan","server":"h","port":80.0,"config":{"protocol":"trojan","password":"p"}})"},
      {"port too large", R"({"subscription_id":"s","id":"n","name":"n","protocol":"trojan","server":"h","port":65536,"config":{"protocol":"trojan","password":"p"}})"},
      {"port past 64 bits", R"({"subscription_id":"s","id":"n","name":"n","protocol":"trojan","server":"h","port":18446744073709551616,"config":{"protocol":"trojan","password":"p"}})"},
      {"port negative", R"({"subscription_id":"s","id":"n","name":"n","protocol":"trojan","server":"h","port":-5,"config":{"protocol":"trojan","password":"p"}})"},
      {"latency as float", "{\"subscription_id\":\"s\",\"latency_ms\":1.5," + node + "}"},
      {"latency at as huge", "{\"subscription_id\":\"s\",\"latency_at\":9223372036854775808," + node + "}"},
      {"protocol as unit map", R"({"subscription_id":"s","id":"n","name":"n","protocol":{"trojan":null},"server":"h","port":1,"config":{"protocol":"trojan","password":"p"}})"},
      {"protocol as bad map", R"({"subscription_id":"s","id":"n","name":"n","protocol":{"trojan":1},"server":"h","port":1,"config":{"protocol":"trojan","password":"p"}})"},
      {"protocol unknown", R"({"subscription_id":"s","id":"n","name":"n","protocol":"warp","server":"h","port":1,"config":{"protocol":"trojan","password":"p"}})"},
      {"config by index", R"({"subscription_id":"s","id":"n","name":"n","protocol":"trojan","server":"h","port":1,"config":{"protocol":4,"password":"p"}})"},
      {"config index too large", R"({"subscription_id":"s","id":"n","name":"n","protocol":"trojan","server":"h","port":1,"config":{"protocol":99,"password":"p"}})"},
      {"config as array", R"({"subscription_id":"s","id":"n","name":"n","protocol":"trojan","server":"h","port":1,"config":["trojan","p"]})"},
      {"config array too long", R"({"subscription_id":"s","id":"n","name":"n","protocol":"trojan","server":"h","port":1,"config":["trojan","p","q"]})"},
      {"config empty array", R"({"subscription_id":"s","id":"n","name":"n","protocol":"trojan","server":"h","port":1,"config":[]})"},
      {"config tag twice", R"({"subscription_id":"s","id":"n","name":"n","protocol":"trojan","server":"h","port":1,"config":{"protocol":"trojan","protocol":"vless","uuid":"u"}})"},
      {"config without tag", R"({"subscription_id":"s","id":"n","name":"n","protocol":"trojan","server":"h","port":1,"config":{"password":"p"}})"},
      {"transport and tls", "{\"subscription_id\":\"s\"," + node +
                                R"(,"transport":{"type":"ws","path":"/p","headers":{"Host":"a","b":"c"}},"tls":{"enabled":true,"alpn":["h2","http/1.1"],"server_name":"x"}})"},
      {"transport unit with fields", "{\"subscription_id\":\"s\"," + node + R"(,"transport":{"type":"tcp","extra":[1]}})"},
      {"transport unit array", "{\"subscription_id\":\"s\"," + node + R"(,"transport":["tcp",1]})"},
      {"headers not text", "{\"subscription_id\":\"s\"," + node + R"(,"transport":{"type":"ws","headers":{"a":1}}})"},
      {"alpn not a list", "{\"subscription_id\":\"s\"," + node + R"(,"tls":{"enabled":true,"alpn":"h2"}})"},
      {"escaped and wide text", "{\"subscription_id\":\"s\\u00e9\\ud83d\\ude00\"," + node + "}"},
      {"control text in name", R"({"subscription_id":"s","id":"n","name":"a\u0001\n","protocol":"trojan","server":"h","port":1,"config":{"protocol":"trojan","password":"p"}})"},
      {"held back with every kind of value",
       R"({"kinds":[1e300,0.1,-2.5e-7,1E2,100.0,-3,18446744073709551615,"\u007f\u2028\"\\/\t",true,false,null,{},[],)"
       R"({"b":1,"a":[{}],"a":{"z":[1,{"y":2,"x":3,"y":[[]]}]}}]})"},
      {"not an object", R"(["s","n"])"},
      {"text", R"("node")"},
      {"null", "null"},
      {"number", "-12"},
  };
  for (const auto& [what, element] : elements) {
    expect_same_read("{\"nodes\":[" + element + "],\"subscriptions\":[]}", what);
    // The second form also hands the node to the readers of the other five lists, which meet an
    // object or value not made for them.
    expect_same_read(as_every_list_element(element), what + " in every list");
  }
}

// A list long enough to be read in runs side by side: unreadable items at the
// runs' edges and between them are held back and reported in list order.
TEST(StoreReadDifferential, ALongListReadInRunsIsTheSame) {
  // The list has 4 * 1024 + 36 = 4132 items, so 0 and 4131 are its ends. 1023 with 1024 and 2047
  // with 2048 straddle multiples of 1024, and 3000 with 3001 is a neighbouring pair away from
  // them. Change these together with the length of the list.
  const std::set<std::size_t> unreadable = {0, 1, 1023, 1024, 2047, 2048, 3000, 3001, 4131};
  std::string text = R"({"subscriptions":[],"nodes":[)";
  for (std::size_t i = 0; i < 4 * 1024 + 36; ++i) {
    if (i > 0) text += ',';
    const std::string id = std::to_string(i);
    if (unreadable.contains(i)) {
      // Odd places get a port that is text, even ones an unknown protocol, so neighbours such as
      // 1023 and 1024 fail for different reasons. Each carries its index as id, which makes a
      // swapped order visible in the held-back items.
      text += i % 2 ? R"({"id":")" + id + R"(","port":"x"})" : R"({"protocol":"warp","id":")" + id + R"("})";
    } else {
      // The port stays within 1 to 65535 whatever the length of the list: item 0 gets 1 and item
      // 4131 gets 4132, so readable nodes differ in port as well as in id and name.
      text += R"({"subscription_id":"s","id":")" + id + R"(","name":"n)" + id +
              R"(","protocol":"trojan","server":"h","port":)" + std::to_string(1 + i % 65535) +
              R"(,"config":{"protocol":"trojan","password":"p"}})";
    }
  }
  text += "]}";
  expect_same_read(text, "long list");
}

TEST(StoreReadDifferential, DocumentsThatTheParserDecidesReadTheSame) {
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  // These are whole documents, because what they vary lies at the root or in the JSON itself. In
  // the good sections, "z" appears twice among the favourites and the alias keys come out of
  // order, so both ways must merge and sort alike; 4294967297 is 2^32 + 1, more than 32 bits hold.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"not JSON", R"({"nodes":[)"},
      {"trailing comma", R"({"nodes":[],})"},
      {"invalid UTF-8", "{\"nodes\":[\"\xFF\"]}"},
      {"negative zero", R"({"schema_version":-0,"nodes":[{"port":-0}]})"},
      {"deep but allowed", R"({"nodes":[)" + deep_ok + "]}"},
      {"too deep", R"({"nodes":)" + too_deep + "}"},
      {"root an array", "[1,2]"},
      {"root a number", "3"},
      {"empty object", "{}"},
      {"lists not arrays", R"({"nodes":{},"subscriptions":"x","rules":1,"chains":null})"},
      {"repeated list, last wins", R"({"nodes":[1],"nodes":[],"subscriptions":[],"subscriptions":7})"},
      {"bad sections", R"({"settings":[],"dns":1,"node_aliases":{"a":1},"favorite_nodes":"x","schema_version":-3,"active_rule_set_id":5})"},
      {"good sections", R"({"settings":{},"node_aliases":{"b":"1","a":"2"},"favorite_nodes":["z","a","z"],"schema_version":4294967297,"active_rule_set_id":"r"})"},
  };
  for (const auto& [what, text] : texts) expect_same_read(text, what);
}

}  // namespace
}  // namespace brevanto
