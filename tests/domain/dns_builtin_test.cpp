/*
 * Follows DNS rules and hosts from plain text lists to what the settings put into force. Rule
 * lines are parsed, or replaced by a fallback when a list gives nothing, and are then held in rule
 * sets beside hosts entries. The `effective_` functions read the switches and return the rules or
 * hosts that apply. The ensure, reset and dedupe functions instead change a `DnsSettings` in
 * place, so their tests look at the same object before and after the call. List and hosts files
 * are written to a temporary directory, while the shipped rule list is read from where the loader
 * finds it.
 */
#include "domain/dns_builtin.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace brevanto {
namespace {

using testing::TempDir;

// Leaves `enabled` and `matcher` at the record's defaults, so comparing whole rules below checks
// those two fields as well.
DnsRule rule(std::string id, std::string payload, DnsAction action = DnsAction::Local) {
  return {.id = std::move(id), .payload = std::move(payload), .action = action};
}

// With commas, a line is matcher, payload and action, each trimmed, and the matcher and action are
// read in any case. Without a comma the whole line is the payload of a suffix rule, so `DOMAIN`
// alone matches the suffix `DOMAIN` and is not a matcher lacking its payload.
TEST(BuiltinDnsRules, ReadEveryLineForm) {
  struct Case {
    std::string_view name, line;
    // The defaults below this field let a refused row stop here, since its other values are not
    // compared.
    bool accepted;
    DomainMatcher matcher = DomainMatcher::DomainSuffix;
    std::string_view payload = {};
    DnsAction action = DnsAction::Local;
  };
  const Case cases[] = {
      {"lower-case matcher, spaced commas", "domain-suffix , ads , proxy", true, DomainMatcher::DomainSuffix, "ads",
       DnsAction::Remote},
      {"keyword with reject", "KEYWORD,ads,REJECT", true, DomainMatcher::DomainKeyword, "ads", DnsAction::Block},
      {"matcher and payload only", "DOMAIN,a.com", true, DomainMatcher::Domain, "a.com", DnsAction::Local},
      {"unknown action", "SUFFIX,a.com,FAST", true, DomainMatcher::DomainSuffix, "a.com", DnsAction::Local},
      {"cn action, parts after the third", "SUFFIX,b.com,cn,x", true, DomainMatcher::DomainSuffix, "b.com",
       DnsAction::Domestic},
      {"payload case kept", "DOMAIN-SUFFIX,Corp.Example", true, DomainMatcher::DomainSuffix, "Corp.Example"},
      {"bare domain", "corp", true, DomainMatcher::DomainSuffix, "corp"},
      {"bare matcher word", "DOMAIN", true, DomainMatcher::DomainSuffix, "DOMAIN"},
      {"ip-cidr matcher", "IP-CIDR,10.0.0.0/8", false},
      {"bare line with a space", "a b", false},
      {"bare line with an ideographic space", "a\u3000b", false},
      {"empty payload", "DOMAIN,", false},
      {"empty matcher", ",a.com", false},
      {"comment", "# DOMAIN,a.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rules = parse_builtin_dns_rules(c.line);
    // A refused row has to leave the iteration here, because indexing `rules[0]` on an empty
    // vector is undefined.
    if (!c.accepted) {
      EXPECT_TRUE(rules.empty());
      continue;
    }
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].id, "bundled-builtin-1");
    EXPECT_TRUE(rules[0].enabled);
    EXPECT_EQ(rules[0].matcher, c.matcher);
    EXPECT_EQ(rules[0].payload, c.payload);
    EXPECT_EQ(rules[0].action, c.action);
  }
}

// Ids count accepted lines, not lines of the file. `home` stands on the fifth line but is the
// second rule, as the comment, the blank line and the `IP-CIDR` line take no number. The last line
// is read although no newline ends it.
TEST(BuiltinDnsRules, NumberAcceptedLinesOnly) {
  const auto rules = parse_builtin_dns_rules("# head\r\nlan\r\n\r\nIP-CIDR,1.1.1.1/32\n  home  \nSUFFIX,x.org");
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].id, "bundled-builtin-1");
  EXPECT_EQ(rules[1].id, "bundled-builtin-2");
  EXPECT_EQ(rules[1].payload, "home");
  EXPECT_EQ(rules[2].id, "bundled-builtin-3");
}

// A list that cannot be used is not reported as an error. A missing file, a file of comments and
// blanks, and one with bad bytes lead to the same four rules.
TEST(BuiltinDnsRules, FallBackWhenTheListGivesNothing) {
  TempDir dir;
  const std::vector<DnsRule> fallback = {rule("bypass-local", "local"), rule("bypass-lan", "lan"),
                                         rule("bypass-internal", "internal"), rule("bypass-corp", "corp")};
  EXPECT_EQ(fallback_dns_rules(), fallback);
  EXPECT_EQ(load_builtin_dns_rules_from(dir / "missing.list"), fallback);
  EXPECT_EQ(load_builtin_dns_rules_from(dir.write("comments.list", "# only\n\n   \n")), fallback);
  // The byte `0xE9` opens a multi-byte sequence in UTF-8 but is followed by a dot, so this text is
  // not valid UTF-8 and gives no rule.
  EXPECT_EQ(load_builtin_dns_rules_from(dir.write("latin1.list", "caf\xe9.fr\n")), fallback);
}

TEST(BuiltinDnsRules, TheShippedListReads) {
  const auto rules = load_builtin_dns_rules();
  // The fallback holds exactly four rules, so a longer list shows that the shipped file was really
  // found and read.
  ASSERT_GT(rules.size(), 4u);
  EXPECT_EQ(rules.front().id, "bundled-builtin-1");
  // Numbering starts at one and leaves no gaps, so the last id ends in the number of rules.
  EXPECT_EQ(rules.back().id, "bundled-builtin-" + std::to_string(rules.size()));
}

TEST(BuiltinDnsRules, PreferTheListInstalledBesideTheProgram) {
  TempDir dir;
  const auto shipped = load_builtin_dns_rules();
  EXPECT_EQ(load_builtin_dns_rules_in(std::nullopt), shipped);
  EXPECT_EQ(load_builtin_dns_rules_in(dir.path()), shipped);  // nothing installed there
  // The file now exists but yields no rule, and it counts as absent. A list of comments therefore
  // cannot be used to switch the built-in rules off.
  dir.write("dns/builtin-dns-rules.list", "# nothing usable\n");
  EXPECT_EQ(load_builtin_dns_rules_in(dir.path()), shipped);
  // One accepted line is enough for the installed list to win. It replaces the shipped rules and
  // is not merged with them, hence the size of one.
  dir.write("dns/builtin-dns-rules.list", "installed.example\n");
  const auto installed = load_builtin_dns_rules_in(dir.path());
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].payload, "installed.example");
}

// A line gives one pair for each name after the address, in order, with names put in lower case.
// Text after `#` is cut, and a line is dropped when its first word is not an IP address or no name
// follows. Repeated pairs are kept, so a caller that needs unique names must remove them itself.
TEST(SystemHosts, ReadPairsLineByLine) {
  const auto pairs = parse_hosts_text(
      "127.0.0.1\tAlpha.Lan beta\r\n"
      "::1 localhost # loopback\n"
      "# 10.0.0.1 commented\n"
      "not-an-ip host\n"
      "10.0.0.9\n"
      "10.0.0.1 dup\n10.0.0.1 dup\n");
  const std::vector<HostsPair> expected = {{"alpha.lan", "127.0.0.1"},
                                           {"beta", "127.0.0.1"},
                                           {"localhost", "::1"},
                                           {"dup", "10.0.0.1"},
                                           {"dup", "10.0.0.1"}};
  EXPECT_EQ(pairs, expected);
  TempDir dir;
  // A hosts file that does not exist reads as no pairs, not as a failure.
  EXPECT_TRUE(read_hosts_file(dir / "none").empty());
}

TEST(EffectiveHosts, ComesFromTheEnabledHostsSets) {
  TempDir dir;
  const auto hosts_file = dir.write("hosts", "192.0.2.1 a.test b.test\n192.0.2.2 c.test\n");
  DnsSettings settings;
  settings.hosts = {
      .enabled = false, .include_system = true, .entries = {{.id = "h", .domain = "x", .addr = "1.1.1.1"}}};

  // Without rule sets the stored hosts stand as they are.
  EXPECT_EQ(effective_hosts_config(settings, hosts_file), settings.hosts);

  const HostsEntry user{.id = "u1", .enabled = false, .domain = "user.test", .addr = "192.0.2.9"};
  // The system set brings the three names from the file, `mine` adds one entry and `off` adds
  // none, which makes the four entries expected below.
  settings.rule_sets = {builtin_system_hosts_rule_set(true),
                        {.id = "mine", .name = "m", .kind = DnsRuleSetKind::Hosts, .hosts = {user}},
                        {.id = "off", .name = "o", .kind = DnsRuleSetKind::Hosts, .enabled = false, .hosts = {user}}};
  const auto effective = effective_hosts_config(settings, hosts_file);
  EXPECT_TRUE(effective.enabled);
  // The file's names already stand in `entries`, so the flag comes back false even though the
  // stored hosts have it on.
  EXPECT_FALSE(effective.include_system);
  ASSERT_EQ(effective.entries.size(), 4u);
  EXPECT_EQ(effective.entries[0], (HostsEntry{.id = "system-0", .domain = "a.test", .addr = "192.0.2.1"}));
  // System ids count pairs from zero, unlike rule ids, which start at one. `c.test` is the third
  // pair and so gets `system-2`.
  EXPECT_EQ(effective.entries[2].id, "system-2");
  EXPECT_EQ(effective.entries[3], user);  // disabled entries of an enabled set are kept

  // Switching the sets off does not bring the stored hosts back. Their entry `x` stays hidden as
  // long as rule sets are present.
  for (auto& set : settings.rule_sets) set.enabled = false;
  const auto none = effective_hosts_config(settings, hosts_file);
  EXPECT_FALSE(none.enabled);
  EXPECT_TRUE(none.entries.empty());
}

TEST(EffectiveDnsRules, PreferRuleSetsOverTopLevelRules) {
  DnsSettings settings;
  settings.rules_enabled = true;
  settings.rules = {rule("a", "a.com"), rule("b", "b.com")};
  EXPECT_EQ(effective_dns_rules(settings), settings.rules);
  settings.rules_enabled = false;
  EXPECT_TRUE(effective_dns_rules(settings).empty());

  settings.rules_enabled = true;
  // A disabled set still hides the top-level rules, so `a.com` and `b.com` do not come through
  // although `rules_enabled` is on.
  settings.rule_sets = {builtin_dns_rule_set({rule("c", "c.com")}, false)};
  EXPECT_TRUE(effective_dns_rules(settings).empty());
  // The set's switch decides what is returned, not the rule's own: a disabled rule of an enabled
  // set comes back as it is, and whoever uses the result must check `enabled`. The hosts set adds
  // nothing here.
  auto off = rule("d", "d.com");
  off.enabled = false;
  settings.rule_sets = {builtin_dns_rule_set({off}, true), builtin_system_hosts_rule_set(true)};
  EXPECT_EQ(effective_dns_rules(settings), std::vector<DnsRule>{off});
}

// The text is trimmed and read in any case, and `cn` is another name for `domestic`. Empty or
// unknown text means `remote`.
TEST(DnsFinalRole, ReadsTheStoredText) {
  const std::pair<std::string_view, std::string_view> cases[] = {{" CN ", "domestic"}, {"domestic", "domestic"},
                                                                 {"Local", "local"},   {"", "remote"},
                                                                 {"remote", "remote"}, {"anything", "remote"}};
  for (const auto& [text, role] : cases) {
    DnsSettings settings;
    settings.dns_final = std::string(text);
    EXPECT_EQ(dns_final_role(settings), role) << text;
  }
}

TEST(DedupeRemoteDns, TrimsDropsRepeatsAndKeepsEight) {
  DnsSettings settings;
  // Ten different addresses, `r0` to `r9`, go in. The first eight stay, so `r7` ends up last.
  for (int i = 0; i < 10; ++i) settings.remote_dns.push_back("https://r" + std::to_string(i) + "/dns-query");
  dedupe_remote_dns(settings);
  ASSERT_EQ(settings.remote_dns.size(), 8u);
  EXPECT_EQ(settings.remote_dns.back(), "https://r7/dns-query");

  // Trimming comes before comparing, which makes ` a ` and `a` repeats. Empty text is dropped, and
  // case counts, so `A` stays.
  settings.remote_dns = {" a ", "a", "", "A"};
  dedupe_remote_dns(settings);
  EXPECT_EQ(settings.remote_dns, (std::vector<std::string>{"a", "A"}));
}

// Settings without rule sets take the migration path: the old top-level rules and hosts are copied
// into new sets, with the two built-in sets in front.
TEST(EnsureBuiltinDnsRuleSets, MigratesSettingsWithoutRuleSets) {
  DnsSettings settings;
  settings.mode = DnsMode::Custom;
  settings.rules = {rule("a", "a.com"), rule("b", "b.com")};
  settings.hosts = {.enabled = true,
                    .include_system = true,
                    .entries = {{.id = "1", .domain = "x", .addr = "1.1.1.1"},
                                {.id = "2", .domain = "y", .addr = "1.1.1.2"},
                                {.id = "3", .domain = "z", .addr = "1.1.1.3"}}};
  // The call changes `settings` in place, so a copy is needed to show later that the old hosts
  // were left alone.
  const auto old_hosts = settings.hosts;
  ensure_builtin_dns_rule_sets(settings);

  // Custom mode is folded into Local, and its meaning moves to `rules_enabled`.
  EXPECT_EQ(settings.mode, DnsMode::Local);
  EXPECT_TRUE(settings.rules_enabled);  // custom mode meant the rules were in force
  ASSERT_EQ(settings.rule_sets.size(), 3u);
  EXPECT_EQ(settings.rule_sets[0], builtin_dns_rule_set(settings.rules, true));
  EXPECT_EQ(settings.rule_sets[1], builtin_system_hosts_rule_set(true));
  EXPECT_EQ(settings.rule_sets[2].id, "migrated-hosts");
  EXPECT_EQ(settings.rule_sets[2].name, "自定义 Hosts");
  EXPECT_TRUE(settings.rule_sets[2].enabled);
  EXPECT_EQ(settings.rule_sets[2].hosts, old_hosts.entries);
  // Migration copies and does not move: the old rules and hosts remain beside the new sets.
  EXPECT_EQ(settings.rules.size(), 2u);
  EXPECT_EQ(settings.hosts, old_hosts);
}

TEST(EnsureBuiltinDnsRuleSets, RestoresTheBuiltInSets) {
  const DnsRuleSet user{.id = "user", .name = "u", .kind = DnsRuleSetKind::Dns};
  DnsSettings settings;
  // One user set is enough to leave the migration path. The missing built-in sets are then added
  // in front, switched off, with the shipped rules in the DNS one.
  settings.rule_sets = {user};
  ensure_builtin_dns_rule_sets(settings);
  ASSERT_EQ(settings.rule_sets.size(), 3u);
  EXPECT_EQ(settings.rule_sets[0], builtin_dns_rule_set(load_builtin_dns_rules(), false));
  EXPECT_EQ(settings.rule_sets[1], builtin_system_hosts_rule_set(false));
  EXPECT_EQ(settings.rule_sets[2], user);

  // Fixed fields come back; the user's rules and switch stay.
  settings.rule_sets[0].name = "renamed";
  settings.rule_sets[0].enabled = true;
  settings.rule_sets[0].dns_rules = {rule("mine", "mine.com")};
  // For the system hosts set, the flag and the entry list are both fixed: the next call makes it
  // read-only again and discards the entry added here.
  settings.rule_sets[1].read_only = false;
  settings.rule_sets[1].hosts = {{.id = "h", .domain = "d", .addr = "1.1.1.1"}};
  ensure_builtin_dns_rule_sets(settings);
  EXPECT_EQ(settings.rule_sets[0], builtin_dns_rule_set({rule("mine", "mine.com")}, true));
  EXPECT_EQ(settings.rule_sets[1], builtin_system_hosts_rule_set(false));
}

TEST(EnsureBuiltinDnsRuleSets, KeepsOnlyHostsSetsWithUnifiedRules) {
  DnsSettings settings;
  settings.unified_rules = true;
  settings.rule_sets = {{.id = "user", .name = "u", .kind = DnsRuleSetKind::Dns}};
  ensure_builtin_dns_rule_sets(settings);
  // The user's DNS set is removed, not just disabled, so turning unified rules on and calling this
  // loses the rules it held.
  EXPECT_EQ(settings.rule_sets, std::vector<DnsRuleSet>{builtin_system_hosts_rule_set(false)});

  // With unified rules the system hosts set is only ensured, not rewritten.
  settings.rule_sets[0].name = "kept";
  ensure_builtin_dns_rule_sets(settings);
  EXPECT_EQ(settings.rule_sets[0].name, "kept");
}

TEST(ResetBuiltinDnsRules, RefillsTheRulesAndKeepsTheSwitch) {
  DnsSettings settings;
  // The built-in DNS set stands second here and is refilled in that place, so code must not assume
  // that it is at index 0. Its switch stays off.
  settings.rule_sets = {builtin_system_hosts_rule_set(false), builtin_dns_rule_set({rule("mine", "mine.com")}, false)};
  reset_builtin_dns_rules(settings);
  EXPECT_EQ(settings.rule_sets[1], builtin_dns_rule_set(load_builtin_dns_rules(), false));

  settings.rule_sets = {builtin_system_hosts_rule_set(false)};
  reset_builtin_dns_rules(settings);
  ASSERT_EQ(settings.rule_sets.size(), 2u);
  // A missing set is put in front and switched on, whereas `ensure_builtin_dns_rule_sets` adds a
  // missing one switched off.
  EXPECT_EQ(settings.rule_sets[0], builtin_dns_rule_set(load_builtin_dns_rules(), true));
}

// The shipped rules are stored but not in force: with no rule sets and `rules_enabled` off,
// `effective_dns_rules` returns nothing for these settings.
TEST(DefaultDnsSettings, HoldTheShippedRulesAndNoSets) {
  const auto settings = default_dns_settings();
  EXPECT_EQ(settings.rules, load_builtin_dns_rules());
  EXPECT_TRUE(settings.rule_sets.empty());
  EXPECT_FALSE(settings.rules_enabled);
  EXPECT_FALSE(settings.unified_rules);
  EXPECT_EQ(settings.fake_ip, default_fake_ip_config());
  EXPECT_EQ(settings.dns_final, "remote");
}

}  // namespace
}  // namespace brevanto
