#include "subscription/yaml_writer.hpp"

#include <gtest/gtest.h>

namespace brevanto::yaml {
namespace {

Value doc(std::string_view text) {
  auto value = parse_yaml(text);
  EXPECT_TRUE(value.has_value()) << value.error();
  return value ? std::move(*value) : Value{};
}

TEST(WriteFlow, WritesAnEntryAsOneLineClashUsersRecognise) {
  const auto entry =
      doc("name: HK 01\ntype: ss\nserver: 1.2.3.4\nport: 443\npassword: '443'\nudp: true\n"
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
    const auto value = doc(text);
    const auto written = write_flow(value, 1 << 20);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->find('\n'), std::string::npos) << *written;
    EXPECT_EQ(doc(*written), value) << *written;
  }
  Mapping long_key_map;
  long_key_map.push_back({Value{long_key}, Value{std::string("v")}});
  const Value value{std::move(long_key_map)};
  const auto written = write_flow(value, 1 << 20);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(doc(*written), value);
}

TEST(WriteFlow, GivesNothingPastTheBound) {
  const auto value = doc("[aaaa, bbbb, cccc]");
  EXPECT_EQ(write_flow(value, 18), "[aaaa, bbbb, cccc]");
  EXPECT_EQ(write_flow(value, 17), std::nullopt);
}

}  // namespace
}  // namespace brevanto::yaml
