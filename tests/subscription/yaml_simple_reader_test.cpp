#include "subscription/yaml_simple_reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/yaml_same.hpp"

namespace brevanto::yaml::detail {
namespace {

// The simple reader must give what libfyaml gives, or leave the text to it.
void expect_same_as_libfyaml(std::string_view text) {
  const auto simple = read_simple_yaml(text);
  if (!simple) return;
  const auto full = read_with_libfyaml(text);
  ASSERT_TRUE(full.has_value()) << "libfyaml refuses what the simple reader read:\n" << text;
  EXPECT_TRUE(testing::same_yaml(*simple, *full)) << text;
}

TEST(SimpleYamlReader, ReadsTheUsualSubscriptionShapesAsLibfyamlDoes) {
  const std::string_view cases[] = {
      "proxies:\n  - name: \"香港 01 | IPLC\"\n    server: a.example.com\n    port: 443\n    type: vmess\n"
      "    ws-opts:\n      path: /ray?ed=2048\n      headers:\n        Host: cdn.example.com\n",
      "proxies:\n- {name: 'it''s', type: ss, port: 8388, alpn: [h2, \"http/1.1\"], opts: {a: 1, b: [], c: {}}}\n"
      "- name: b\n  type: trojan\n",
      "# a comment line\nmixed-port: 7890\n\n  # indented comment\nallow-lan: false\nproxies:\n  -\n    name: x\n"
      "  - name: y\n    empty:\n    list:\n    - 1\n    - -2\n    - 0x1F\n    - .inf\n    - ~\n    - 1.5e3\n",
      "- a\n- [b, c]\n- \"d e\"\n-   f: g\n    h: i\n",
      "key: value with spaces   \nurl: http://x:80/a#frag\nn: null\nt: True\nq: \"\"\ne: ''\n",
      "1: one\n~: nothing\ntrue: yes\n\"quoted key\": 2\n'single': 3\n",
      "plain scalar alone",
      "[1, 2, {a: b}]\n",
      "a:\n  b:\n    c:\n      - d\n",
      "a: 1\na: 2\n",
      "nested:\n- a:\n  - x\n  b: 1\n",
  };
  for (const auto text : cases) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(read_simple_yaml(text).has_value());
    expect_same_as_libfyaml(text);
  }
}

TEST(SimpleYamlReader, LeavesEverythingElseToLibfyaml) {
  const std::string_view cases[] = {
      "",
      "# only a comment\n",
      "a: 1 # trailing comment\n",
      "base: &b {x: 1}\nuse: *b\n",
      "a:\n  <<: {x: 1}\n  y: 2\n",
      "tagged: !custom value\n",
      "text: |\n  block\n",
      "text: >\n  folded\n",
      "a: plain\n  continued\n",
      "a: \"escaped \\n\"\n",
      "a: \"open\n  quote\"\n",
      "---\na: 1\n---\nb: 2\n",
      "%YAML 1.2\n---\na: 1\n",
      "a:\tb\n",
      "a: b\r\n",
      "a: b: c\n",
      "a: [1, 2\n  , 3]\n",
      "a: {b:1}\n",
      "a: [1,]\n",
      "a: {b}\n",
      "? complex\n: key\n",
      "- - nested\n",
      "a: 1\n - b\n",
      "\xEF\xBB\xBF" "a: 1\n",
      "a: line\xE2\x80\xA8sep\n",
      "a:\n- x\n-\n",  // libfyaml refuses this one
  };
  for (const auto text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_simple_yaml(text).has_value());
  }
}

// The fuzzers' seeds hold the odd shapes libfyaml once got wrong or refused.
TEST(SimpleYamlReader, AgreesWithLibfyamlOnTheFuzzSeeds) {
  const auto corpus = std::filesystem::path(BREVANTO_FIXTURES).parent_path().parent_path() / "fuzz" / "corpus";
  std::size_t files = 0;
  for (const auto* name : {"yaml", "clash"}) {
    for (const auto& entry : std::filesystem::directory_iterator(corpus / name)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      SCOPED_TRACE(entry.path().string());
      expect_same_as_libfyaml(text.str());
      ++files;
    }
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace brevanto::yaml::detail
