/*
 * Checks how JSON text becomes nlohmann values and how failures are worded and located. Small
 * literal texts fix the results for repeated keys, number kinds, escapes, error positions and
 * nesting depth. Longer texts go through both parse_json and parse_json_scanning, whose results
 * must agree, so the scanning parser serves as the reference. The last test covers the form that
 * keeps the root members as a list, with the repeats and line numbers that a plain value drops.
 */
#include "json/parse.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/json_identical.hpp"

namespace brevanto::json {
namespace {

TEST(ParseJson, KeepsTheLastOfARepeatedKeyWithoutError) {
  auto v = parse_json(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ((*v)["a"], 3);
  EXPECT_EQ(v->size(), 2u);
}

TEST(ParseJson, KeepsIntegerFormsApart) {
  auto v = parse_json(R"([0, 18446744073709551615, -1, -9223372036854775808, 1.5, 80.0, 1e2, 18446744073709551616])");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const auto& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_TRUE(a[1].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::uint64_t>(), 18446744073709551615ull);
  // In nlohmann, is_number_integer() is also true for unsigned numbers, so the second test is
  // needed to show that -1 is stored as signed.
  EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
  EXPECT_EQ(a[3].get<std::int64_t>(), INT64_MIN);
  // The last of these is 2^64, one past the largest unsigned 64-bit integer, so it becomes
  // floating point although it is written as an integer.
  for (int i : {4, 5, 6, 7}) EXPECT_TRUE(a[i].is_number_float()) << i;
}

TEST(ParseJson, DecodesEscapesAndSurrogatePairs) {
  auto v = parse_json(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e2d", "\ud83d\ude00"])");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ((*v)[0], "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1], "é中");
  EXPECT_EQ((*v)[2], "😀");
}

TEST(ParseJson, ReportsErrorsWithLineAndColumn) {
  struct Case {
    std::string_view text, error;
  };
  // Lines and columns count from 1, and a line break restarts the column. At the end of the text
  // the column is that of the last byte, so "[1, 2" gives 5 and empty text gives 0. A trailing
  // comma is reported at the bracket after it: column 4 in "[1,]".
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {R"({"a": 1)", "EOF while parsing an object at line 1 column 7"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"nul!", "expected ident at line 1 column 4"},
      {"@", "expected value at line 1 column 1"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"("\ud800x")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_json(c.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), c.error);
  }
}

TEST(ParseJson, RejectsNestingDeeperThanTheLimitInsteadOfExhaustingTheStack) {
  std::string ok(k_max_depth, '[');
  ok += std::string(k_max_depth, ']');
  EXPECT_TRUE(parse_json(ok).has_value());

  // One level more than the accepted text above, so the two together fix the limit exactly.
  std::string deep(k_max_depth + 1, '[');
  deep += std::string(k_max_depth + 1, ']');
  auto v = parse_json(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().reason, "recursion limit exceeded");

  std::string huge(1'000'000, '{');
  EXPECT_FALSE(parse_json(huge).has_value());
}

// Large texts are read by simdjson; they must read exactly as the scanning
// parser reads them, number kinds included, and fail where it fails with its
// words.
TEST(ParseJson, LargeTextsReadAsTheScanningParserReadsThem) {
  const std::string nested_ok = std::string(k_max_depth, '[') + std::string(k_max_depth, ']');
  const std::string nested_deep = std::string(k_max_depth + 1, '{') + std::string(k_max_depth + 1, '}');
  // The list wrapped around nested_ok goes one level over the limit. The strings holding "x-0" and
  // "-0" look like a negative zero but must stay strings.
  const std::string cases[] = {
      R"([0, 18446744073709551615, -1, -9223372036854775808, -9223372036854775809, 1.5, 80.0, 1e2, 18446744073709551616])",
      "-0",
      R"({"a":-0,"b":[-0],"c":"x-0","d":-0.0,"e":-0e1})",
      R"({"x-0":"-0"})",
      "[1e-400, -1e-400, 5e-324, 1.7976931348623157e308, 0.1]",
      R"({"a":1,"b":2,"a":{"c":3}})",
      R"(["\ud83d\ude00", "\u00e9", "中文", "\\\"\/"])",
      nested_ok,
      "[" + nested_ok + "]",
      nested_deep,
      "\xEF\xBB\xBF{}",
      R"(["\udc00"])",
      R"(["\ud800"])",
      "[1e400]",
      "[1,]",
      "\"a\x01\"",
      "[\"\xff\"]",
      "{} x",
  };
  for (const auto& c : cases) {
    // Trailing white space carries the text past simdjson's threshold.
    const std::string text = c + std::string(8192, ' ');
    SCOPED_TRACE(c.substr(0, 80));
    const auto fast = parse_json(text);
    const auto scanned = parse_json_scanning(text);
    // Stops here on a mismatch, so testing fast alone below is enough to know which side of both
    // results may be read.
    ASSERT_EQ(fast.has_value(), scanned.has_value());
    if (fast) {
      // nlohmann's == treats 1 and 1.0 as equal, so a plain comparison would miss a number stored
      // as the wrong kind.
      EXPECT_TRUE(testing::identical_json(*fast, *scanned)) << fast->dump() << " vs " << scanned->dump();
    } else {
      EXPECT_EQ(fast.error().message(), scanned.error().message());
    }
  }
}

TEST(ParseJsonObjectText, ListsRootMembersInTextOrderWithRepeats) {
  auto t = parse_json_object_text("{\"b\": 1,\n \"a\": 2, \"b\": 3}");
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(t->is_object);
  ASSERT_EQ(t->entries.size(), 3u);
  EXPECT_EQ(t->entries[0].key, "b");
  EXPECT_EQ(t->entries[1].key, "a");
  EXPECT_EQ(t->entries[1].at.line, 2u);
  EXPECT_EQ(t->entries[2].value, 3);
}

}  // namespace
}  // namespace brevanto::json
