/*
 * Checks when a rule, or a whole rule set, has something to match. A rule is judged by its enabled
 * flag, its type and its payload. A set is judged by its rules, but once it has a remote config
 * the file at local_path decides instead, whatever rules the set also holds.
 */
#include "domain/rule_effect.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace brevanto {
namespace {

TEST(RuleYieldsMatchValue, NeedsAnEnabledRuleWithAUsablePayload) {
  struct Case {
    RuleType type;
    std::string_view payload;
    bool enabled;
    bool yields;
  };
  // A domain or suffix payload made of nothing but blanks, stars and dots counts as empty, while
  // ".*.cn" still has cn to match. A keyword of "*" counts as it stands, and a geoip rule yields
  // nothing even with a payload.
  const Case cases[] = {
      {RuleType::Domain, "example.com", true, true}, {RuleType::Domain, "example.com", false, false},
      {RuleType::Domain, " \t ", true, false},       {RuleType::Domain, " *.*. ", true, false},
      {RuleType::DomainSuffix, ".*.cn", true, true}, {RuleType::DomainSuffix, "..", true, false},
      {RuleType::DomainKeyword, "*", true, true},    {RuleType::IpCidr, "10.0.0.0/8", true, true},
      {RuleType::Process, "curl", true, true},       {RuleType::Geoip, "cn", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rule_type_name(c.type)) + " " + std::string(c.payload));
    const Rule rule{.type = c.type, .payload = std::string(c.payload), .enabled = c.enabled};
    EXPECT_EQ(rule_yields_match_value(rule), c.yields);
  }
}

TEST(RuleSetIsEmpty, AsksARemoteSetForItsDownloadedFile) {
  testing::TempDir dir;
  const auto file = dir.write("sets/a.srs", "");
  RuleSet set{.remote = RemoteRuleSetConfig{.url = "https://example.com/a.srs"}};
  set.rules = {Rule{.type = RuleType::Domain, .payload = "example.com", .enabled = true}};
  // local_path is not set yet, so the set counts as empty although it holds a usable domain rule.
  EXPECT_TRUE(rule_set_is_empty(set));
  // Blanks around the path are ignored. A folder or a missing file leaves the set empty, so the
  // path must name an existing file.
  for (const auto& [path, empty] : {std::pair{std::string("  "), true},
                                    {(dir / "sets").string(), true},
                                    {(dir / "missing.srs").string(), true},
                                    {" " + file.string() + " ", false}}) {
    SCOPED_TRACE(path);
    set.remote->local_path = path;
    EXPECT_EQ(rule_set_is_empty(set), empty);
  }

  // With the remote config gone the rules decide again, until the single rule turns into a geoip
  // rule, which yields no match value.
  set.remote.reset();
  EXPECT_FALSE(rule_set_is_empty(set));
  set.rules[0].type = RuleType::Geoip;
  EXPECT_TRUE(rule_set_is_empty(set));
}

}  // namespace
}  // namespace brevanto
