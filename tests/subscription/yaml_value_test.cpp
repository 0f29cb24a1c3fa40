/*
 * Checks how YAML text becomes Value trees: scalar types, quoting, tags, aliases, merge keys,
 * streams and the limits on input. Tests that parse a single document go through doc(), which
 * reports a parse error as a test failure and carries on with an empty Value. Expected trees are
 * built by hand, with str() for texts, and compared with ==. Streams and the failure cases call
 * parse_yaml_stream directly, since they need the list of documents or the error itself.
 */
#include "subscription/yaml_value.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace brevanto::yaml {
namespace {

// EXPECT does not end the test, so after a failed parse the caller goes on with a null Value. The
// streamed error() is evaluated on failure alone, never on a result that holds a value.
Value doc(std::string_view text) {
  auto value = parse_yaml(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error();
  return value ? *value : Value{};
}

Value str(std::string_view s) { return Value{std::string(s)}; }

TEST(ParseYaml, ResolvesPlainScalarsByTheCoreSchema) {
  struct Case {
    std::string_view text;
    Value value;
  };
  // Each row fixes the type as well as the number: "443" and even "-0" are expected unsigned, "-1"
  // signed. 18446744073709551615 is the largest uint64, so one more becomes a double. The smallest
  // int64 is written as a subtraction because its digits without the sign do not fit the signed
  // type.
  const Case cases[] = {
      {"~", Value{}},
      {"null", Value{}},
      {"NULL", Value{}},
      {"", Value{}},
      {"true", Value{true}},
      {"False", Value{false}},
      {"yes", str("yes")},
      {"on", str("on")},
      {"tRue", str("tRue")},  // YAML 1.1 words stay texts
      {"443", Value{std::uint64_t{443}}},
      {"+443", Value{std::uint64_t{443}}},
      {"-1", Value{std::int64_t{-1}}},
      {"-0", Value{std::uint64_t{0}}},
      {"0o17", Value{std::uint64_t{15}}},
      {"0x1F", Value{std::uint64_t{31}}},
      {"18446744073709551615", Value{std::uint64_t{18446744073709551615u}}},
      {"-9223372036854775808", Value{std::int64_t{-9223372036854775807 - 1}}},
      {"18446744073709551616", Value{18446744073709551616.0}},
      {"1.5", Value{1.5}},
      {"-.5", Value{-0.5}},
      {"1e3", Value{1000.0}},
      {"5.", Value{5.0}},
      {"-.inf", Value{-HUGE_VAL}},
      {"0x", str("0x")},
      {"1_000", str("1_000")},
      {"0b11", str("0b11")},
      {"1.2.3", str("1.2.3")},
      {"'443'", str("443")},
      {"\"true\"", str("true")},
      {"|\n  null\n", str("null\n")},
      {"!!str 443", str("443")},
      {"!!int \"12\"", Value{std::uint64_t{12}}},
      {"!!int abc", str("abc")},
      {"! 12", str("12")},
      {"!!float 1", Value{1.0}},
  };
  for (const auto& c : cases) EXPECT_EQ(doc(c.text), c.value) << c.text;
  // NaN is unequal to itself, so it is checked with isnan on the stored number instead of by a row
  // in the table.
  const auto nan = doc(".NaN");
  ASSERT_NE(nan.as_float(), nullptr);
  EXPECT_TRUE(std::isnan(*nan.as_float()));
}

TEST(ParseYaml, ReadsSingleQuotedScalarsWithEscapesAndFolding) {
  struct Case {
    std::string text, value;
  };
  // In the folding rows one line break becomes a space, and n breaks in a row leave n - 1
  // newlines: the three after a in the sixth row give two. Blanks around a break go, those before
  // the closing quote stay. The 24 quotes between a and b are 12 escaped pairs.
  const Case cases[] = {
      {"'x''y'", "x'y"},
      {"''''''''''''", "'''''"},  // five escaped quotes in a row
      {"'a" + std::string(24, '\'') + "b'", "a" + std::string(12, '\'') + "b"},
      {"'p\n\n  q \n r'", "p\nq r"},
      {"'a \r\n b'", "a b"},
      {"'a\n\n\n  b  '", "a\n\nb  "},
      {"'a\n\n'", "a\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(doc(c.text), str(c.value)) << c.text;
}

TEST(ParseYaml, KeepsOtherTagsAroundTheirValue) {
  const auto value = doc("a: !secret 12\nb: !list [x]");
  const auto* a = value.find("a");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->as_tagged(), nullptr);
  EXPECT_EQ(a->as_tagged()->tag, "!secret");
  // What stands under the tag is still resolved: 12 comes out as an integer, not as a text.
  EXPECT_EQ(a->untagged(), Value{std::uint64_t{12}});
  EXPECT_EQ(value.find("b")->untagged(), Value{Sequence{str("x")}});
}

TEST(ParseYaml, ExpandsAliasesAndMergeKeys) {
  // The ports tell the sources apart: base has 1, extra 2, and one has its own 9. type and cipher
  // occur in base alone, so finding them shows that the merge took place.
  const auto value = doc(R"(
base: &base {type: ss, port: 1, cipher: aes}
extra: &extra {udp: true, port: 2}
one: {<<: *base, name: a, port: 9}
two:
  <<: [*extra, *base]
  name: b
list: &l [1, 2]
copy: *l
quoted: {"<<": *base}
)");
  const auto* one = value.find("one");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(*one->find("port"), Value{std::uint64_t{9}});  // the mapping's own key wins
  EXPECT_EQ(*one->find("cipher"), str("aes"));
  EXPECT_EQ(*one->find("name"), str("a"));
  // The merge key is used up by the merge; its entries take its place.
  EXPECT_EQ(one->find("<<"), nullptr);
  const auto* two = value.find("two");
  EXPECT_EQ(*two->find("port"), Value{std::uint64_t{2}});  // the earlier merged mapping wins
  EXPECT_EQ(*two->find("type"), str("ss"));
  EXPECT_EQ(*value.find("copy"), (Value{Sequence{Value{std::uint64_t{1}}, Value{std::uint64_t{2}}}}));
  ASSERT_NE(value.find("quoted")->find("<<"), nullptr);  // only a plain "<<" merges
}

TEST(ParseYaml, LaterOfRepeatedKeysCounts) {
  const auto value = doc("a: 1\na: 2");
  EXPECT_EQ(*value.find("a"), Value{std::uint64_t{2}});
  // Both entries stay in the mapping and find() picks the later, so code that walks as_mapping()
  // meets the key twice.
  EXPECT_EQ(value.as_mapping()->size(), 2u);
}

TEST(ParseYamlStream, ReadsEveryDocument) {
  auto docs = parse_yaml_stream("a: 1\n---\n---\n- x\n");
  ASSERT_TRUE(docs.has_value()) << docs.error();
  ASSERT_EQ(docs->size(), 3u);
  // Nothing stands between the two markers, and that still counts as a document, a null one.
  EXPECT_TRUE((*docs)[1].is_null());
  EXPECT_EQ((*docs)[2], Value{Sequence{str("x")}});
  // Empty text is a stream of no documents, while parse_yaml reads the same text as null.
  EXPECT_TRUE(parse_yaml_stream("")->empty());
}

TEST(ParseYaml, FailsWithAPositionOrTheLimitMet) {
  // Ten levels of ten aliases each: 10^10 nodes if expanded.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    const std::string prev(1, static_cast<char>(c - 1));
    // For 'b' this appends "b: &b [*a, *a, ...]", so each key stands for ten times the nodes of
    // the one before.
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += (i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  // Few aliases of one long text: a small node count, gigabytes if copied.
  std::string text_bomb = "a: &a " + std::string(1 << 20, 'x') + "\nb: [";
  // With the last one added below, 101 aliases of 1 MiB stand for about 101 MiB, past the bound of
  // 16777216 bytes, in little more than a hundred nodes.
  for (int i = 0; i < 100; ++i) text_bomb += "*a, ";
  text_bomb += "*a]\n";
  struct Case {
    std::string name, text, message;
  };
  // The second row shows that one broken document fails the whole stream, though the first is
  // sound. The last is a single byte over the size limit.
  const Case cases[] = {
      {"syntax", "a: b: c", "invalid nested block mapping on the same line at line 1 column 5"},
      {"second document broken", "a: 1\n---\n[x", "flow sequence without a closing bracket"},
      {"unknown alias", "a: *nope", "unknown anchor nope"},
      {"not utf-8", "a: \xff", "YAML text is not valid UTF-8"},
      {"too deep", std::string(200, '[') + std::string(200, ']'), "nesting deeper than 128 levels"},
      {"alias bomb", bomb, "aliases expand to more than 1000000 nodes"},
      {"alias text bomb", text_bomb, "aliases expand to more than 16777216 bytes"},
      {"too large", std::string(k_max_text_bytes + 1, ' '), "YAML text too large (16777217 bytes, max 16777216)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_yaml_stream(c.text);
    // ASSERT leaves the whole test, so later rows do not run; going on would call error() on a
    // result without one.
    ASSERT_FALSE(value.has_value());
    // Just the start is compared, so a message may go on with details such as a position.
    EXPECT_TRUE(value.error().starts_with(c.message)) << value.error();
  }
}

}  // namespace
}  // namespace brevanto::yaml
