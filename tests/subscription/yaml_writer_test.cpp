/*
 * Checks the writer that turns a Value into one line of flow-style YAML, and the double quoting of
 * texts. Two tests pin the exact output, for a typical entry and for escapes. The round-trip test
 * instead parses what was written and compares the values, so it leaves the spelling open.
 */
#include "subscription/yaml_writer.hpp"

#include <gtest/gtest.h>

#include "support/yaml_read.hpp"

namespace brevanto::yaml {
namespace {

using testing::yaml_doc;

TEST(WriteFlow, WritesAnEntryAsOneLineClashUsersRecognise) {
  // password is a text and has to come out quoted, or it would read back as a number; port is a
  // number and stays bare.
  const auto entry = yaml_doc(
      "name: HK 01\ntype: ss\nserver: 1.2.3.4\nport: 443\npassword: '443'\nudp: true\n"
      "plugin-opts: {mode: tls, host: a.example}\nalpn: [h2, http/1.1]\nweight: 0.5\nnote: ~");
  EXPECT_EQ(write_flow(entry, 4096),
            "{name: HK 01, type: ss, server: 1.2.3.4, port: 443, password: \"443\", udp: true, "
            "plugin-opts: {mode: tls, host: a.example}, alpn: [h2, http/1.1], weight: 0.5, note: null}");
}

TEST(WriteFlow, ReadsBackAsTheSameValue) {
  const std::string long_key(2000, 'k');
  const std::string_view cases[] = {
      // Texts another reader would take for something else.
      "['443', 'true', 'True', 'yes', 'No', 'on', 'null', '~', '', ' pad ', '1e3', '0x1F', '.inf', '...', '-1']",
      // Texts with characters YAML gives a meaning.
      "['a: b', '#x', 'a #b', '[x]', '{y}', 'x,y', '&a', '*a', '!t', '|', '>', '%', '@x', '`x', '\"q\"', 'it''s']",
      "[\"tab\\there\", \"line\\nbreak\", \"back\\\\slash\", \"nul\\0\", \"del\\x7F\", \"\\x85\\u2028\\u2029\\uFEFF\"]",
      "[名字, 'Hong Kong 香港', 'emoji 🚀']",
      "[1, -7, 18446744073709551615, 1.0, -0.5, 1e300, .inf, -.inf, true, false, null]",
      "{a: {b: [c, {d: []}]}, e: {}, '': empty key, 1: int key, null: null key, true: bool key}",
      "{[a, b]: sequence key, {k: v}: mapping key}",
      "{!custom x: tagged key, k: !custom tagged, s: !seq [1], m: !<tag:example.com,2024:x> {a: 1}}",
  };
  for (const auto text : cases) {
    SCOPED_TRACE(text);
    const auto value = yaml_doc(text);
    const auto written = write_flow(value, 1 << 20);
    ASSERT_TRUE(written.has_value());
    // Reading back would not reveal a line break, because flow YAML may span lines, so this is
    // checked apart.
    EXPECT_EQ(written->find('\n'), std::string::npos) << *written;
    EXPECT_EQ(yaml_doc(*written), value) << *written;
  }
  // YAML allows an implicit key at most 1024 characters, so a key of 2000 tests the writer beyond
  // the plain "key: value" form.
  Mapping long_key_map;
  long_key_map.push_back({Value{long_key}, Value{std::string("v")}});
  const Value value{std::move(long_key_map)};
  const auto written = write_flow(value, 1 << 20);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(yaml_doc(*written), value);
}

TEST(AppendDoubleQuoted, EscapesWhatWouldEndTheLineOrSpoilTheDocument) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero byte in the text; a view made from the bare literal would end
  // before it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"nul\0"sv, R"("nul\0")"},
      {"\x01\x1f\x7f", R"("\x01\x1F\x7F")"},
      {"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")"},
      {"\xC2\x85\xE2\x80\xA8\xE2\x80\xA9", R"("\N\L\P")"},
      {"\xEF\xBB\xBFmark", R"("\uFEFFmark")"},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},  // U+FFFD: one stray byte would refuse the whole document
      {"香港 01", R"("香港 01")"},
  };
  for (const auto& [text, quoted] : cases) {
    std::string out;
    append_double_quoted(out, text);
    EXPECT_EQ(out, quoted);
  }
}

TEST(WriteFlow, GivesNothingPastTheBound) {
  // The written text is exactly 18 bytes, so the bound is inclusive: 18 gives all of it, and 17
  // gives nothing rather than a cut text.
  const auto value = yaml_doc("[aaaa, bbbb, cccc]");
  EXPECT_EQ(write_flow(value, 18), "[aaaa, bbbb, cccc]");
  EXPECT_EQ(write_flow(value, 17), std::nullopt);
}

}  // namespace
}  // namespace brevanto::yaml
