/*
 * Checks how DNS rules are written out as a text list, first as a string and then as a file.
 * Rendering filters and cleans the rules; exporting puts that same text under the data folder, or
 * removes the file when no rule qualifies. The tests cover the exact layout, payloads holding line
 * breaks, the life of the file, and a folder that cannot be created.
 */
#include "dns/user_rules_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace brevanto::dns {
namespace {

using testing::TempDir;

DnsRule rule(DomainMatcher matcher, std::string payload, DnsAction action, bool enabled = true) {
  // All rules share one id, which is harmless because the id does not appear in the output.
  return {.id = "r", .enabled = enabled, .matcher = matcher, .payload = std::move(payload), .action = action};
}

TEST(RenderUserDnsRules, WritesHeaderThenOneLinePerQualifyingRule) {
  // Of five rules three are written: the disabled one and the one with a blank payload are
  // skipped. Blanks and tabs around a payload are trimmed, and the order is kept.
  const std::vector<DnsRule> rules = {
      rule(DomainMatcher::DomainSuffix, "  example.com \t", DnsAction::Remote),
      rule(DomainMatcher::Domain, "off.example", DnsAction::Local, false),
      rule(DomainMatcher::Domain, "   ", DnsAction::Local),
      rule(DomainMatcher::DomainKeyword, "ads", DnsAction::Block),
      rule(DomainMatcher::Domain, "a,b", DnsAction::Domestic),
  };
  EXPECT_EQ(render_user_dns_rules(rules),
            "# name: user-dns-rules\n"
            "# User DNS rules (exported from DNS settings).\n"
            "# Format: MATCHER,payload,ACTION  (ACTION: LOCAL | DOMESTIC | REMOTE)\n"
            "\n"
            "DOMAIN-SUFFIX,example.com,REMOTE\n"
            "DOMAIN-KEYWORD,ads,BLOCK\n"
            "DOMAIN,a,b,DOMESTIC\n");
}

TEST(RenderUserDnsRules, ControlCharactersCannotAddRuleLines) {
  // The payloads hold CR LF, U+0085, U+2028 and U+2029, all of which some readers take as line
  // ends. The last literal is split because a hex escape would otherwise swallow the "e" of "end".
  const std::vector<DnsRule> rules = {
      rule(DomainMatcher::Domain, "evil.example\r\nDOMAIN-SUFFIX,bank.example,BLOCK", DnsAction::Local),
      rule(DomainMatcher::Domain, "c1\xc2\x85next", DnsAction::Local),
      rule(DomainMatcher::Domain, "ls\xe2\x80\xa8ps\xe2\x80\xa9" "end", DnsAction::Local),
  };
  const auto text = render_user_dns_rules(rules);
  ASSERT_TRUE(text);
  // Each character becomes one space, so CR LF leaves two, while the multi-byte ones below leave
  // one each. The text after the break stays part of the payload.
  EXPECT_NE(text->find("DOMAIN,evil.example  DOMAIN-SUFFIX,bank.example,BLOCK,LOCAL\n"), std::string::npos);
  EXPECT_NE(text->find("DOMAIN,c1 next,LOCAL\n"), std::string::npos);
  EXPECT_NE(text->find("DOMAIN,ls ps end,LOCAL\n"), std::string::npos);
  // Four header lines, counting the blank one, plus three rules; an eighth would mean that a
  // payload had broken out of its line.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 7);
}

TEST(ExportUserDnsRules, WritesThenDeletesWhenNothingQualifies) {
  TempDir dir;
  const auto path = user_dns_rules_path(dir.path());
  EXPECT_EQ(path, dir.path() / "data" / "dns" / "user-dns-rules.list");

  const std::vector<DnsRule> one = {rule(DomainMatcher::Domain, "a.example", DnsAction::Local)};
  ASSERT_TRUE(export_user_dns_rules(dir.path(), one));
  EXPECT_EQ(testing::read_file(path), *render_user_dns_rules(one));
  // No temporary file may be left next to the finished one.
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  // The same rule as before, now disabled, so the earlier file has to go away instead of staying
  // with old content.
  const std::vector<DnsRule> none = {rule(DomainMatcher::Domain, "a.example", DnsAction::Local, false)};
  ASSERT_TRUE(export_user_dns_rules(dir.path(), none));
  EXPECT_FALSE(std::filesystem::exists(path));
  // Only the file is deleted; its folder remains.
  EXPECT_TRUE(std::filesystem::is_directory(path.parent_path()));
  ASSERT_TRUE(export_user_dns_rules(dir.path(), none));  // deleting a missing file is no failure
}

TEST(ExportUserDnsRules, ReportsAFolderItCannotCreate) {
  TempDir dir;
  // A plain file named "data" occupies the place of the first folder on the path, so creating the
  // folders has to fail.
  dir.write("data", "a file where the folder should be");
  const std::vector<DnsRule> one = {rule(DomainMatcher::Domain, "a.example", DnsAction::Local)};
  auto result = export_user_dns_rules(dir.path(), one);
  ASSERT_FALSE(result);
  // Only the beginning is compared, as the rest of the message varies with the folder.
  EXPECT_TRUE(result.error().message().starts_with("storage error: create dns export dir ")) << result.error().message();
}

}  // namespace
}  // namespace brevanto::dns
