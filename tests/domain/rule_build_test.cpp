/*
 * Checks the helpers that build rules and rule sets: the digest that gives a rule its identity,
 * the default direct rules, and the constructors for local and other sets. The digest cases
 * compare ids with each other instead of with stored text, so they pin which inputs matter and
 * leave the hash itself open. The constructor cases look at trimmed text, the shape of the id and
 * the strategies that follow from the target.
 */
#include "domain/rule_build.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevanto {
namespace {

// An empty text passes too, so the callers below check the length as well.
bool is_lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(RuleIdentityDigest, CountsWhatMakesARuleDifferent) {
  const std::vector<std::string> none;
  const std::vector<std::string> hk{"hk"};
  const std::vector<std::string> hk_jp{"hk", "jp"};
  const std::vector<std::string> jp_hk{"jp", "hk"};
  // A case that passes no chain runs with an absent one, so its digest can differ only through the
  // other inputs.
  const auto id = [&](RuleType type, std::string_view payload, RuleTarget target, const std::vector<std::string>& in,
                      const std::vector<std::string>& out, std::optional<std::string> chain = std::nullopt) {
    return rule_identity_digest(type, payload, target, in, out, chain);
  };
  const auto base = id(RuleType::DomainSuffix, "cn", RuleTarget::Direct, none, none);
  EXPECT_EQ(base.size(), 24u);
  EXPECT_TRUE(is_lower_hex(base));

  // Blanks around the payload do not count but its letter case does: "  cn\t" hashes like "cn",
  // while "CN" is another rule.
  EXPECT_EQ(id(RuleType::DomainSuffix, "  cn\t", RuleTarget::Direct, none, none), base);
  EXPECT_NE(id(RuleType::DomainSuffix, "CN", RuleTarget::Direct, none, none), base);
  EXPECT_NE(id(RuleType::DomainSuffix, "cn", RuleTarget::Proxy, none, none), base);
  // Keywords count for smart targets only, in their order and list.
  EXPECT_EQ(id(RuleType::DomainSuffix, "cn", RuleTarget::Direct, hk, hk), base);
  EXPECT_NE(id(RuleType::Domain, "a", RuleTarget::Smart, hk_jp, none),
            id(RuleType::Domain, "a", RuleTarget::Smart, jp_hk, none));
  EXPECT_NE(id(RuleType::Domain, "a", RuleTarget::Smart, hk, none),
            id(RuleType::Domain, "a", RuleTarget::Smart, none, hk));
  // The chain id counts for chain targets when it names a chain.
  const auto chain = new_rule(RuleType::Domain, "a", RuleTarget::Chain, 0).id;
  // new_rule was given no chain id, so an empty chain text must give the same digest as an absent
  // one, while "c1" must change it.
  EXPECT_EQ(id(RuleType::Domain, "a", RuleTarget::Chain, none, none, std::string()), chain);
  EXPECT_NE(id(RuleType::Domain, "a", RuleTarget::Chain, none, none, std::string("c1")), chain);
}

TEST(DefaultDirectRules, AreTheSevenShippedRules) {
  const auto rules = default_direct_rules();
  ASSERT_EQ(rules.size(), 7u);
  // Rows are compared by index, so the rules must come back in this order, by rising ord with gaps
  // such as 33 to 50.
  const std::vector<std::pair<std::int32_t, std::string>> expected = {
      {10, "local"},          {20, "localhost"},   {30, "10.0.0.0/8"}, {31, "172.16.0.0/12"},
      {32, "192.168.0.0/16"}, {33, "127.0.0.0/8"}, {50, "cn"},
  };
  for (std::size_t i = 0; i < rules.size(); ++i) {
    EXPECT_EQ(rules[i].ord, expected[i].first);
    EXPECT_EQ(rules[i].payload, expected[i].second);
    EXPECT_EQ(rules[i].target, RuleTarget::Direct);
    EXPECT_TRUE(rules[i].enabled);
  }
  EXPECT_EQ(rules[2].type, RuleType::IpCidr);
  EXPECT_EQ(rules[6].type, RuleType::DomainSuffix);
}

TEST(NewLocalRuleSet, TrimsTheNameAndTakesAFreshId) {
  const auto a = new_local_rule_set("  Mine ", {new_rule(RuleType::Domain, "a.com", RuleTarget::Proxy, 1)});
  const auto b = new_local_rule_set("  Mine ", {});
  EXPECT_EQ(a.name, "Mine");
  // The 23 characters are the three of "rs-" and 20 hex digits.
  ASSERT_EQ(a.id.size(), 23u);
  EXPECT_TRUE(a.id.starts_with("rs-"));
  EXPECT_TRUE(is_lower_hex(std::string_view(a.id).substr(3)));
  // Both sets have the same name, so an id made from the name alone would fail here.
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.rules.size(), 1u);
  EXPECT_EQ(a.ownership, RuleSetOwnership::User);
  EXPECT_EQ(a.strategy, RuleSetStrategy::Proxy);
  EXPECT_EQ(a.dns_strategy, RuleSetDnsStrategy::Remote);
  EXPECT_FALSE(a.remote.has_value());
}

TEST(NewRuleSet, FollowsTheTarget) {
  const auto smart = new_rule_set("s", " https://x/y.json ", RuleTarget::Smart);
  EXPECT_EQ(smart.strategy, RuleSetStrategy::Filter);
  EXPECT_EQ(smart.dns_strategy, RuleSetDnsStrategy::Remote);
  // Stops the test here if remote is absent, because the lines below read through it.
  ASSERT_TRUE(smart.remote.has_value());
  EXPECT_EQ(smart.remote->url, "https://x/y.json");
  EXPECT_EQ(smart.remote->format, "source");
  EXPECT_EQ(smart.remote->update_interval, "disabled");
  // A direct target moves DNS to Local as well, while the smart one above keeps it Remote.
  const auto direct = new_rule_set("d", "u", RuleTarget::Direct);
  EXPECT_EQ(direct.strategy, RuleSetStrategy::Direct);
  EXPECT_EQ(direct.dns_strategy, RuleSetDnsStrategy::Local);
}

}  // namespace
}  // namespace brevanto
