/*
 * These tests check the plain-text copy of a rule set: how rules become lines, how the file name
 * follows from the set id, and how the copy is written, removed and reported on failure. Rendering
 * is compared as whole strings, so header, order and spacing all count. The file tests work in a
 * temporary folder and reach the copy through rule_set_file_path, the same path the writer uses.
 */
#include "rules/rule_export.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace brevanto::rules {
namespace {

// Braced initializers are evaluated left to right, so id copies the payload before the later
// initializer moves it away. Swapping the two could leave the id empty.
Rule rule(RuleType type, std::string payload, RuleTarget target, std::int32_t ord, bool enabled = true) {
  return Rule{.id = payload, .ord = ord, .type = type, .payload = std::move(payload), .target = target,
              .enabled = enabled};
}

// The blank line at the end belongs to the header and is written even when no rule follows.
constexpr std::string_view k_header = "# name: Mine\n# format: clash/shadowrocket DOMAIN-SUFFIX,host,DIRECT\n\n";

// Lines follow ord, not input order; of the two rules with key 5, the one given first comes first.
// Node, Smart and Chain all become PROXY and Block becomes REJECT. A disabled rule stays in the
// text as a comment, the blanks around curl are trimmed, and the Geoip rule is left out, so a set
// with nothing else renders as the header alone.
TEST(RenderRuleSetText, WritesEachRuleLineInOrderOfItsKey) {
  const std::vector<Rule> rules = {
      rule(RuleType::DomainSuffix, "b.example", RuleTarget::Node, 5),
      rule(RuleType::Geoip, "cn", RuleTarget::Direct, 0),
      rule(RuleType::IpCidr, "10.0.0.0/8", RuleTarget::Direct, 1),
      rule(RuleType::IpCidr, "192.168.0.0/16", RuleTarget::Block, 5, false),
      rule(RuleType::Process, "  curl  ", RuleTarget::Smart, 7),
      rule(RuleType::DomainKeyword, "ads", RuleTarget::Block, 8),
      rule(RuleType::Domain, "x.example", RuleTarget::Chain, 9),
  };
  EXPECT_EQ(render_rule_set_text("Mine", rules), std::string(k_header) +
                                                     "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve\n"
                                                     "DOMAIN-SUFFIX,b.example,PROXY\n"
                                                     "# disabled: IP-CIDR,192.168.0.0/16,REJECT\n"
                                                     "PROCESS-NAME,curl,PROXY\n"
                                                     "DOMAIN-KEYWORD,ads,REJECT\n"
                                                     "DOMAIN,x.example,PROXY\n");
  EXPECT_EQ(render_rule_set_text("Mine", {rule(RuleType::Geoip, "cn", RuleTarget::Direct, 0)}), k_header);
}

TEST(RenderRuleSetText, KeepsEveryRuleOnItsOwnLine) {
  // A line break inside a name or payload becomes a space. Otherwise the text after it would be
  // read as a rule of its own.
  const auto text = render_rule_set_text("Mi\nne", {rule(RuleType::Domain, "a.example\nDOMAIN,evil", RuleTarget::Direct, 1)});
  EXPECT_EQ(text, "# name: Mi ne\n# format: clash/shadowrocket DOMAIN-SUFFIX,host,DIRECT\n\n"
                  "DOMAIN,a.example DOMAIN,evil,DIRECT\n");
  // NEL, the other C1 controls and the Unicode line and paragraph separators
  // end a line for some readers too.
  const auto unicode = render_rule_set_text("N\xc2\x85m\xe2\x80\xa9", {
      rule(RuleType::Domain, "a\xc2\x85" "DOMAIN,b\xe2\x80\xa8" "DOMAIN,c\xc2\x9f" "d\x7f" "e", RuleTarget::Direct, 1)});
  // Each control or separator turns into one space, including the one that ends the name, which is
  // not trimmed. The literals above are split after hex escapes because a following D, d or e
  // would be taken as another hex digit.
  EXPECT_EQ(unicode, "# name: N m \n# format: clash/shadowrocket DOMAIN-SUFFIX,host,DIRECT\n\n"
                     "DOMAIN,a DOMAIN,b DOMAIN,c d e,DIRECT\n");
}

TEST(RuleSetFilePath, ReplacesEachOtherCharacterByOneUnderscore) {
  struct Case {
    std::string_view id, file;
  };
  // Replacement works per character, not per byte: the two Chinese characters take three UTF-8
  // bytes each but give two underscores. An empty id leaves just the extension.
  const Case cases[] = {{"rs-0123abcdef", "rs-0123abcdef.list"},
                        {"a.b/c", "a_b_c.list"},
                        {"规则x", "__x.list"},
                        {"", ".list"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(rule_set_file_path("/d", c.id), std::filesystem::path("/d/data/rules") / c.file);
  }
}

TEST(WriteRuleSetFile, WritesTheSameFileTwiceAndRemovesIt) {
  testing::TempDir dir;
  RuleSet set{.id = "rs-1", .name = "Mine", .rules = {rule(RuleType::Domain, "a.example", RuleTarget::Proxy, 1)}};
  ASSERT_TRUE(write_rule_set_file(dir.path(), set));
  const auto first = testing::read_file(rule_set_file_path(dir.path(), "rs-1"));
  ASSERT_TRUE(write_rule_set_file(dir.path(), set));
  EXPECT_EQ(testing::read_file(rule_set_file_path(dir.path(), "rs-1")), first);
  // The writes must leave no temporary neighbour behind.
  EXPECT_FALSE(std::filesystem::exists(rule_set_file_path(dir.path(), "rs-1").string() + ".tmp"));

  remove_rule_set_file(dir.path(), "rs-1");
  // Removing a copy that does not exist has to pass quietly.
  remove_rule_set_file(dir.path(), "never-written");
  EXPECT_FALSE(std::filesystem::exists(rule_set_file_path(dir.path(), "rs-1")));
}

TEST(SyncRuleSetCopy, ReportsAFailedWriteOnStandardErrorOnly) {
  testing::TempDir dir;
  // A regular file in this place makes creating the folder fail, which forces the error path.
  dir.write("data/rules", "a file where the folder should be");
  RuleSet set{.id = "rs-1", .name = "Mine"};
  auto written = write_rule_set_file(dir.path(), set);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message().starts_with("storage error: create rules export dir "));

  ::testing::internal::CaptureStderr();
  // Runs into the same failure, but here it surfaces as a line on standard error that names the
  // set and repeats the storage error.
  sync_rule_set_copy(dir.path(), set);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[brevanto] dump rule files rs-1: storage error: ")) << err;
}

}  // namespace
}  // namespace brevanto::rules
