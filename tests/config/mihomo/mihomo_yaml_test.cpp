/*
 * Checks the YAML writer from two sides: some expectations compare the written text itself, others
 * parse it again with testing::read_back and compare values. The document tests fill a YamlMapping
 * through yaml_set, move it into a YamlValue and pass that to write_yaml. Parsing back shows that
 * quoting loses nothing, while the exact comparisons hold the layout and the key form, which a
 * lenient parser would not notice.
 */
#include <gtest/gtest.h>

#include "config/mihomo/mihomo_parts.hpp"
#include "mihomo_test_support.hpp"
#include "subscription/yaml_writer.hpp"

namespace brevanto::config {
namespace {

TEST(MihomoYaml, AwkwardTextsReadBackAsTheSameStrings) {
  // Written plain, many of these would read back as something else: a number, a boolean, null, an
  // anchor, a comment or a nested structure. Others hold characters a plain line would lose, such
  // as outer blanks and line breaks.
  const std::vector<std::string> texts = {
      "",          "*",          "&anchor",     "!tag",        "#comment", "a #b",   "a: b",   "key:",
      "\"quoted\"", "'single'",  "yes",         "No",          "ON",       "off",    "y",      "null",
      "~",          "true",      "False",       "123",         "0x1F",     "1e3",    "1_000",  ".inf",
      "-.5",        "2001-12-14", "1:20",       "+.example.com", "- item",  "? key",  "|",      ">",
      "%TAG",       "@at",       "`tick`",      "[list]",      "{map}",    " lead",  "trail ", "two\nlines",
      "tab\there",  "back\\slash", "香港 01",   "bell\x07",    "\xc2\x85next", "line\xe2\x80\xa8sep",
      "AND,((NETWORK,udp),(DST-PORT,443)),REJECT", "GEOSITE,geolocation-!cn", "https://1.1.1.1/dns-query#proxy",
  };
  YamlMapping doc;
  YamlSequence seq;
  for (const auto& t : texts) {
    seq.push_back(yaml_text(t));
    // Each text serves as a key too, so key quoting is covered. The texts must stay distinct and
    // none may be "empty" or "list", since yaml_set replaces the value of a key that is already
    // there.
    yaml_set(doc, t.empty() ? "empty" : t, yaml_text(t));
  }
  yaml_set(doc, "list", YamlValue{std::move(seq)});
  const auto text = write_yaml(YamlValue{std::move(doc)});
  const auto back = testing::read_back(text);
  EXPECT_EQ(testing::texts_of(back.find("list")), texts);
  for (const auto& t : texts) {
    const auto* v = back.find(t.empty() ? "empty" : t);
    ASSERT_NE(v, nullptr) << t;
    EXPECT_EQ(*v, testing::text_value(t)) << t;
  }
}

TEST(MihomoYaml, TextsAreWrittenAsImportedEntriesWriteThem) {
  // A node's own entry is passed through beside texts the builder writes:
  // both take one form for the same text.
  using namespace std::string_view_literals;
  // The sv suffix keeps the nul byte in the first text; a view built from the bare literal would
  // end before it.
  const std::string_view texts[] = {"nul\0"sv, "unit\x1f", "del\x7f", "\xEF\xBB\xBF", "a\u0085b",
                                    "yes",     "NULL",     "443",     "node-a",       "bad\xFF"};
  for (const auto text : texts) {
    const std::string owned(text);
    const auto flow = yaml::write_flow(yaml::Value{owned}, 1024);
    ASSERT_TRUE(flow);
    EXPECT_EQ(write_yaml(yaml_text(owned)), *flow + "\n");
  }
}

TEST(MihomoYaml, LongKeysTakeTheExplicitForm) {
  // 1500 characters is past the 1024 that YAML allows for a key written on one line with its
  // colon.
  const std::string long_key(1500, 'k');
  YamlMapping doc;
  // One long key holds a list and the next a scalar, because the value follows the colon
  // differently: on lines of its own or on the same line.
  yaml_set(doc, long_key, strings_to_yaml_values(std::vector<std::string>{"system"}));
  yaml_set(doc, long_key + "x", yaml_text("v"));
  yaml_set(doc, "after", yaml_uint(1));
  const auto text = write_yaml(YamlValue{std::move(doc)});
  // libfyaml takes long implicit keys; the readers of the cores (libyaml's
  // lineage) refuse them, so the form itself is pinned here.
  EXPECT_TRUE(text.starts_with("? " + long_key + "\n:\n  - system\n? " + long_key + "x\n: v\nafter: 1\n")) << text;
  const auto back = testing::read_back(text);
  EXPECT_EQ(testing::keys_of(back), (std::vector<std::string>{long_key, long_key + "x", "after"}));
  EXPECT_EQ(testing::texts_of(back.find(long_key)), std::vector<std::string>{"system"});
  EXPECT_EQ(*back.find(long_key + "x"), testing::text_value("v"));
}

TEST(MihomoYaml, PlainWhereSafeAndBlockLayout) {
  YamlMapping inner;
  yaml_set(inner, "mode", yaml_text("websocket"));
  yaml_set(inner, "tls", yaml_bool(true));
  YamlMapping entry;
  yaml_set(entry, "name", yaml_text("node-a"));
  yaml_set(entry, "port", yaml_uint(443));
  yaml_set(entry, "opts", YamlValue{std::move(inner)});
  yaml_set(entry, "alpn", strings_to_yaml_values(std::vector<std::string>{"h2", "http/1.1"}));
  // Empty collections have no block form, so they come out as {} and [].
  yaml_set(entry, "empty", YamlValue{YamlMapping{}});
  yaml_set(entry, "none", YamlValue{YamlSequence{}});
  YamlMapping doc;
  // Set first and replaced at the end: the output opens with "secret: s3", so a replaced key keeps
  // its old place.
  yaml_set(doc, "secret", yaml_text(""));
  yaml_set(doc, "proxies", YamlValue{YamlSequence{YamlValue{std::move(entry)}}});
  yaml_set(doc, "nested", YamlValue{YamlSequence{strings_to_yaml_values(std::vector<std::string>{"a", "b"})}});
  yaml_set(doc, "secret", yaml_text("s3"));  // replaced in place
  EXPECT_EQ(write_yaml(YamlValue{std::move(doc)}),
            "secret: s3\n"
            "proxies:\n"
            "  - name: node-a\n"
            "    port: 443\n"
            "    opts:\n"
            "      mode: websocket\n"
            "      tls: true\n"
            "    alpn:\n"
            "      - h2\n"
            "      - http/1.1\n"
            "    empty: {}\n"
            "    none: []\n"
            "nested:\n"
            "  - - a\n"
            "    - b\n");
}

}  // namespace
}  // namespace brevanto::config
