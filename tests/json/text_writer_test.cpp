#include "json/text_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace brevanto::json {
namespace {

TEST(AppendJsonString, EscapesOnlyWhatJsonNeeds) {
  struct Case {
    std::string_view name, in, out;
  };
  const Case cases[] = {
      {"line break, tab, U+0001", "a\nb\tc\x01", R"("a\nb\tc\u0001")"},
      {"quote and backslash", R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"short escapes", "\b\f\r", R"("\b\f\r")"},
      {"other control characters in lower-case hex", "\x1f\x0b", R"("\u001f\u000b")"},
      {"slash, DEL and Chinese unchanged", "a/b\x7f中文", "\"a/b\x7f中文\""},
      {"invalid UTF-8 becomes U+FFFD", "a\xffz", "\"a\xEF\xBF\xBDz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Plain text is copied eight bytes at a time: a byte that needs escaping must
// be found at every place in a word, next to every neighbour the word tests
// could mistake for one.
TEST(AppendJsonString, FindsEveryByteToEscapeWhereverItLiesInALongRun) {
  const std::string_view specials[] = {"\"", "\\", "\x01", "\x1f", "\n", "\xC3\xA9", "\xff", " ", "\x7f", "!", "#"};
  const std::string_view fillers[] = {"a", " ", "!", "#", "[", "]"};
  for (const auto filler : fillers) {
    for (const auto special : specials) {
      for (std::size_t at = 0; at < 20; ++at) {
        std::string text;
        for (std::size_t i = 0; i < 20; ++i) text += i == at ? special : filler;
        std::string out;
        append_json_string(out, text);
        const auto expected = Value(text).dump(-1, ' ', false, Value::error_handler_t::replace);
        ASSERT_EQ(out, expected) << "byte " << at << " in \"" << text << "\"";
      }
    }
  }
}

// A long text (a whole configuration) is measured first and written in
// place; it must come out exactly as the byte-by-byte form, after whatever
// the output already held.
TEST(AppendJsonString, WritesLongTextsAsTheShortFormDoes) {
  struct Case {
    std::string_view name, piece;
  };
  const Case cases[] = {
      {"pretty JSON with CJK and emoji", "  {\n    \"tag\": \"节点-🇯🇵 \\\"东京\\\"\",\n    \"port\": 443\n  },\n"},
      {"every control character", "\x01\x02\x03\x04\x05\x06\x07\b\t\n\x0b\f\r\x0e\x1e\x1f\x7f"},
      {"backslashes and quotes in runs", "\\\\\"\"abcdefgh\\ijklmnop\"qrstuvw"},
      {"invalid UTF-8 among valid", "ok \xC3\xA9 \xff x \x80 y \xF0\x9F\x98\x80 end"},
  };
  // From two megabytes on the text is escaped in pieces side by side, cut
  // wherever the length falls: a cut must not split a character.
  for (const std::size_t size : {20'000, 2'200'000})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
      std::string text;
      // Shifted by one byte each round, so each piece meets every word position.
      for (std::size_t i = 0; text.size() < size; ++i) text += std::string(i % 9, 'x') + std::string(c.piece);
      std::string out = "[1,";
      append_json_string(out, text);
      const auto expected = "[1," + Value(text).dump(-1, ' ', false, Value::error_handler_t::replace);
      const auto differ = std::mismatch(out.begin(), out.end(), expected.begin(), expected.end());
      EXPECT_TRUE(out == expected) << "first difference at byte " << (differ.first - out.begin()) << " of "
                                   << out.size();
      // The store file writes its strings as nlohmann always did, a long
      // pasted list's text included.
      TextWriter store(Layout::store);
      store.begin_array();
      store.unsigned_int(1);
      store.string(text);
      store.end_array();
      EXPECT_TRUE(store.text() == to_pretty_text(Value::array({1, text})));
    }
}

// Elements kept elsewhere: the writer's text leaves their place and goes on
// as if they stood there. An object around them written out of key order is
// refused (its members could not be moved); one written after them is still
// put in order.
TEST(TextWriter, LeavesThePlaceOfElementsKeptElsewhere) {
  TextWriter w(Layout::store);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.unsigned_int(1);
  TextWriter elsewhere = w.continued_array();
  elsewhere.unsigned_int(2);
  elsewhere.string("x");
  const std::size_t at = w.elements_elsewhere();
  w.end_array();
  w.key("b");
  w.begin_object();
  w.key("z");
  w.unsigned_int(1);
  w.key("y");
  w.unsigned_int(2);
  w.end_object();
  w.end_object();
  std::string joined = w.text();
  joined.insert(at, elsewhere.text());
  EXPECT_EQ(joined, to_pretty_text(Value{{"a", Value::array({1, 2, "x"})}, {"b", Value{{"y", 2}, {"z", 1}}}}));

  TextWriter unordered(Layout::store);
  unordered.begin_object();
  unordered.key("b");
  unordered.begin_array();
  unordered.unsigned_int(1);
  (void)unordered.elements_elsewhere();
  unordered.end_array();
  unordered.key("a");
  unordered.null();
  EXPECT_THROW(unordered.end_object(), std::logic_error);
}

TEST(TextWriter, WritesCompactMembersInCallOrder) {
  TextWriter w;
  w.begin_object();
  w.key("id");
  w.string("r1");
  w.key("enabled");
  w.boolean(true);
  w.key("list");
  w.begin_array();
  w.unsigned_int(1);
  w.signed_int(-2);
  w.null();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.key("v");
  w.value(Value{{"b", 1}, {"a", 2}});
  w.end_object();
  EXPECT_EQ(w.text(), R"({"id":"r1","enabled":true,"list":[1,-2,null,{},[]],"v":{"a":2,"b":1}})");
}

TEST(PrettyText, UsesTwoSpacesAndColonSpaceWithEmptyContainersInline) {
  Value v = {{"b", Value::array()}, {"a", {{"x", 1}, {"y", Value::object()}}}, {"c", {true, "s"}}};
  EXPECT_EQ(to_pretty_text(v),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": 1,\n"
            "    \"y\": {}\n"
            "  },\n"
            "  \"b\": [],\n"
            "  \"c\": [\n"
            "    true,\n"
            "    \"s\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(to_compact_text(Value::array()), "[]");
  EXPECT_EQ(to_compact_text(Value::object()), "{}");
}

// The store layout is the pretty text of the same value, whatever order the
// members come in: nested objects are sorted on their own, the outer object's
// re-sorting moves them whole, and kept compact text is re-indented.
TEST(TextWriter, StoreLayoutMatchesThePrettyTextOfTheValue) {
  TextWriter w(Layout::store);
  w.begin_object();
  w.key("zeta");
  w.begin_object();
  w.key("b");
  w.begin_array();
  w.unsigned_int(1);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("a");
  w.number(0.5);
  w.end_object();
  w.key("empty");
  w.begin_array();
  w.end_array();
  w.key("alpha");
  w.begin_array();
  EXPECT_TRUE(w.compact_value(R"({"k":[1,[]],"s":"a,b:{\"}"})"));
  EXPECT_TRUE(w.compact_value(R"( [ true ] )"));
  EXPECT_FALSE(w.compact_value(R"({"k":)"));
  w.signed_int(-3);
  w.end_array();
  w.key("a\"");
  w.null();
  w.key("a");
  w.string("x");
  w.end_object();

  const Value expected = {
      {"zeta", {{"b", {1, Value::object()}}, {"a", 0.5}}},
      {"empty", Value::array()},
      {"alpha", {{{"k", {1, Value::array()}}, {"s", "a,b:{\"}"}}, {true}, -3}},
      {"a\"", nullptr},
      {"a", "x"},
  };
  EXPECT_EQ(w.text(), to_pretty_text(expected));
}

TEST(ValueObject, KeepsKeysInAscendingByteOrder) {
  Value v = Value::object();
  for (const char* k : {"schema_version", "rules_enabled", "rules", "rule_sets", "A", "_", "a"}) v[k] = 0;
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "_", "a", "rule_sets", "rules", "rules_enabled", "schema_version"}));
}

TEST(ValueObject, InsertingAKeyAgainReplacesItsValue) {
  Value v = Value::object();
  v["k"] = 1;
  v["k"] = "two";
  EXPECT_EQ(to_compact_text(v), R"({"k":"two"})");
}

}  // namespace
}  // namespace brevanto::json
