/*
 * Fixes how DNS settings and their nested records are read from JSON and written back. Readers
 * take a parsed value, either an object or an array of fields by position, and return the record
 * or the text of the first error. Two writers exist, one building a value and one producing text
 * directly, and they must agree in content. A fault in a nested rule, set or hosts entry fails the
 * whole settings. Round trips tie readers and writers together, while tables pin the exact wording
 * of errors.
 */
#include "domain/dns_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_read.hpp"

namespace brevanto {
namespace {

using testing::keys_of;
using testing::parse_value;
using testing::read_error_text;

// An empty array is accepted because it is read as the positional form with nothing supplied, and
// each field of the settings has a default. Records with required fields refuse an array that
// stops too early.
TEST(DnsSettingsJson, EmptyObjectAndEmptyArrayReadAsTheDefaults) {
  for (auto text : {"{}", "[]"}) {
    SCOPED_TRACE(text);
    auto s = dns_settings_from_value(parse_value(text));
    // Going on to `*s` without a value would be undefined, so this check has to end the test. The
    // streamed `s.error()` is evaluated only on failure, when an error does exist.
    ASSERT_TRUE(s.has_value()) << s.error().text;
    // Comparing with a fresh record would still pass if a default changed, as both sides would
    // change together. The literal values below are what catches that.
    EXPECT_EQ(*s, DnsSettings{});
    EXPECT_TRUE(s->enabled);
    EXPECT_EQ(s->mode, DnsMode::Local);
    EXPECT_FALSE(s->rules_enabled);
    EXPECT_TRUE(s->fake_ip.enabled);
    EXPECT_EQ(s->fake_ip.bypass, (std::vector<std::string>{"local", "lan", "internal", "corp", "localhost"}));
    EXPECT_EQ(s->fake_ip.inet4_range, "198.18.0.0/15");
    EXPECT_EQ(s->fake_ip.inet6_range, "fc00::/18");
    EXPECT_EQ(s->hosts, HostsConfig{});
    EXPECT_TRUE(s->hijack);
    EXPECT_TRUE(s->cache);
    EXPECT_EQ(s->dns_final, "remote");
    EXPECT_TRUE(s->remote_dns.empty());
  }
}

// A missing `fake_ip` takes the default of the whole record, which is enabled with five bypass
// names. An empty object is present, so each of its fields takes its own default instead:
// disabled, with no bypass names. Writing `{}` is therefore not the same as leaving the key out.
TEST(DnsSettingsJson, FakeIpObjectTakesPerFieldDefaultsUnlikeAMissingKey) {
  auto s = dns_settings_from_value(parse_value(R"({"fake_ip":{}})"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->fake_ip, FakeIpConfig{});
  EXPECT_FALSE(s->fake_ip.enabled);
  EXPECT_TRUE(s->fake_ip.bypass.empty());
  EXPECT_EQ(s->fake_ip.inet4_range, "198.18.0.0/15");

  // In the array form a short array leaves fake_ip at the whole-record default.
  auto seq = dns_settings_from_value(parse_value(R"([false, "smart", true, []])"));
  // The four elements fill `enabled`, `mode`, `rules_enabled` and `rules`. `fake_ip` is fifth, so
  // it counts as missing.
  ASSERT_TRUE(seq.has_value()) << seq.error().text;
  EXPECT_FALSE(seq->enabled);
  EXPECT_EQ(seq->mode, DnsMode::Smart);
  EXPECT_EQ(seq->fake_ip, default_fake_ip_config());
}

// Seven names map to four modes, but the mode is for reading older or foreign spellings only in
// the sense that no writer puts it out: after a round trip it is Local.
TEST(DnsSettingsJson, ReadsModeByAnyOfItsNamesButNeverWritesIt) {
  struct Case {
    std::string_view name;
    DnsMode mode;
  };
  const Case cases[] = {{"local", DnsMode::Local},     {"system", DnsMode::Local},  {"smart", DnsMode::Smart},
                        {"smart_local", DnsMode::Smart}, {"smart_cn", DnsMode::SmartCn}, {"custom", DnsMode::Custom},
                        {"rules", DnsMode::Custom}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A braced list whose elements are pairs starting with a string becomes an object here, so
    // this builds `{"mode": name}` and not a nested array.
    json::Value v = {{"mode", std::string(c.name)}};
    auto s = dns_settings_from_value(v);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->mode, c.mode);
    EXPECT_FALSE(dns_settings_to_value(*s).contains("mode"));
    EXPECT_EQ(dns_settings_to_json(*s).find("\"mode\""), std::string::npos);
    auto back = dns_settings_from_value(dns_settings_to_value(*s));
    EXPECT_EQ(back->mode, DnsMode::Local);
  }
  // Names are matched with their case, so `Smart` is refused, and the error lists the aliases
  // along with the main names.
  EXPECT_EQ(read_error_text(dns_settings_from_value(parse_value(R"({"mode":"Smart"})"))),
            "unknown variant `Smart`, expected one of `local`, `system`, `smart`, `smart_local`, `smart_cn`, "
            "`custom`, `rules`");
}

// Gives many fields values other than their defaults, so that a field lost on the way shows up in
// a comparison. `mode` stays at its default on purpose of equality: it is not written, so another
// value could not survive the round trip.
DnsSettings full_settings() {
  DnsSettings s;
  s.rules_enabled = true;
  s.rules = {{.id = "r1", .matcher = DomainMatcher::Domain, .payload = "a.cn", .action = DnsAction::Domestic}};
  s.hosts = {.enabled = true, .include_system = true, .entries = {{.id = "h1", .domain = "nas", .addr = "10.0.0.2"}}};
  // The set is of the hosts kind yet holds DNS rules too, which makes the writers show that
  // neither list is dropped because of the kind.
  s.rule_sets = {{.id = "s1", .name = "Mine", .kind = DnsRuleSetKind::Hosts, .read_only = true,
                  .dns_rules = {{.id = "r2", .enabled = false, .payload = "x", .action = DnsAction::Block}},
                  .hosts = {{.id = "h2", .enabled = false, .domain = "d", .addr = "::1"}}}};
  s.unified_rules = true;
  s.dns_final = "cn";
  s.remote_dns = {"https://1.1.1.1/dns-query"};
  return s;
}

TEST(DnsSettingsJson, BothWritersHoldTheSameKeysInTheirOwnOrder) {
  const auto s = full_settings();
  const auto value = dns_settings_to_value(s);
  // The value gives its keys in sorted order, whereas the text below follows the order of the
  // fields.
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"cache", "dns_final", "enabled", "fake_ip", "hijack", "hosts",
                                                       "remote_dns", "rule_sets", "rules", "rules_enabled",
                                                       "unified_rules"}));
  EXPECT_EQ(keys_of(value["rules"][0]), (std::vector<std::string>{"action", "enabled", "id", "matcher", "payload"}));
  EXPECT_EQ(keys_of(value["rule_sets"][0]), (std::vector<std::string>{"builtin", "dns_rules", "enabled", "hosts", "id",
                                                                      "kind", "name", "read_only"}));

  const auto text = dns_settings_to_json(s);
  // The comparison is made on text, so the order of keys and the absence of spaces count. A new
  // field must be added here at the place where the text writer puts it.
  EXPECT_EQ(text,
            R"({"enabled":true,"rules_enabled":true,)"
            R"("rules":[{"id":"r1","enabled":true,"matcher":"domain","payload":"a.cn","action":{"kind":"domestic"}}],)"
            R"("fake_ip":{"enabled":true,"inet4_range":"198.18.0.0/15","inet6_enabled":false,"inet6_range":"fc00::/18",)"
            R"("bypass":["local","lan","internal","corp","localhost"]},)"
            R"("hosts":{"enabled":true,"include_system":true,"entries":[{"id":"h1","enabled":true,"domain":"nas","addr":"10.0.0.2"}]},)"
            R"("rule_sets":[{"id":"s1","name":"Mine","kind":"hosts","builtin":false,"read_only":true,"enabled":true,)"
            R"("dns_rules":[{"id":"r2","enabled":false,"matcher":"domain_suffix","payload":"x","action":{"kind":"block"}}],)"
            R"("hosts":[{"id":"h2","enabled":false,"domain":"d","addr":"::1"}]}],)"
            R"("unified_rules":true,"hijack":true,"cache":true,"dns_final":"cn","remote_dns":["https://1.1.1.1/dns-query"]})");
  // Parsed objects are equal when their members are, whatever the order, so this holds although
  // the two writers order keys differently.
  EXPECT_EQ(parse_value(text), value);

  auto back = dns_settings_from_value(value);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, s);
}

// Errors are compared word for word, so their wording is part of what the readers promise. `null`
// is a value of the wrong type and not a missing key, so it gets no default.
TEST(DnsSettingsJson, ReportsTheFirstReadingError) {
  struct Case {
    std::string_view name, json, error;
  };
  // For a short array, the length in the error is the position of the first missing required
  // field, as fields with defaults are passed over. `["a"]` gives a rule its id; `enabled` and
  // `matcher` have defaults, and `payload` at position 3 is missing, so the text says 3 although
  // the array has one element. For an array that is too long, the number is its real length, such
  // as 6 for a rule of five fields.
  const Case cases[] = {
      {"null is not a missing flag", R"({"enabled":null})", "invalid type: null, expected a boolean"},
      {"null fake_ip", R"({"fake_ip":null})", "invalid type: null, expected struct FakeIpConfig"},
      {"settings as a string", R"("x")", R"(invalid type: string "x", expected struct DnsSettings)"},
      {"one bad rule fails the whole settings", R"({"rules":[{"id":"a","payload":"p"},{"id":"b"}]})",
       "missing field `payload`"},
      {"a rule without id", R"({"rules":[{"payload":"p"}]})", "missing field `id`"},
      {"action as a plain name", R"({"rules":[{"id":"a","payload":"p","action":"local"}]})",
       R"(invalid type: string "local", expected internally tagged enum Wire)"},
      {"matcher as a number", R"({"rules":[{"id":"a","payload":"p","matcher":2}]})",
       "invalid type: integer `2`, expected string or map"},
      {"matcher in capitals", R"({"rules":[{"id":"a","payload":"p","matcher":"Domain"}]})",
       "unknown variant `Domain`, expected one of `domain`, `domain_suffix`, `domain_keyword`"},
      {"bad entry in a rule set's hosts",
       R"({"rule_sets":[{"id":"s","name":"n","kind":"hosts","hosts":[{"id":"h","domain":"d"}]}]})",
       "missing field `addr`"},
      {"hosts entry without id names id first", R"({"hosts":{"entries":[{"domain":"d","addr":"a"}]}})",
       "missing field `id`"},
      {"rule set without kind", R"({"rule_sets":[{"id":"s","name":"n"}]})", "missing field `kind`"},
      {"rule set kind in capitals", R"({"rule_sets":[{"id":"s","name":"n","kind":"HOSTS"}]})",
       "unknown variant `HOSTS`, expected `dns` or `hosts`"},
      {"enumeration object with two members", R"({"rule_sets":[{"id":"s","name":"n","kind":{"dns":null,"hosts":null}}]})",
       "invalid value: map, expected map with a single key"},
      {"hosts entry array too short", R"({"hosts":{"entries":[["h",true]]}})",
       "invalid length 2, expected struct HostsEntry with 4 elements"},
      {"rule array with only an id", R"({"rules":[["a"]]})", "invalid length 3, expected struct DnsRule with 5 elements"},
      {"rule array too long", R"({"rules":[["a",true,"domain","p",{"kind":"local"},1]]})",
       "invalid length 6, expected fewer elements in array"},
      {"rule set array stops before kind", R"({"rule_sets":[["s","n"]]})",
       "invalid length 2, expected struct DnsRuleSet with 8 elements"},
      {"settings array too long", R"([true,"local",false,[],{},{},[],false,true,true,"remote",[],1])",
       "invalid length 13, expected fewer elements in array"},
      {"remote_dns element not a string", R"({"remote_dns":[1]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error_text(dns_settings_from_value(parse_value(c.json))), c.error);
  }
}

TEST(DnsRuleJson, ReadsOmittedFieldsAndEveryShape) {
  // `note` is not a field of a rule, and it is skipped whatever it contains. Just `id` and
  // `payload` are given here, and the rest come from defaults.
  auto minimal = dns_rule_from_value(parse_value(R"({"id":"a","payload":"p","note":[1,{"x":2}]})"));
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(*minimal, (DnsRule{.id = "a", .payload = "p"}));
  EXPECT_EQ(minimal->matcher, DomainMatcher::DomainSuffix);
  EXPECT_EQ(minimal->action, DnsAction::Local);
  EXPECT_TRUE(minimal->enabled);
  EXPECT_EQ(keys_of(dns_rule_to_value(*minimal)),
            (std::vector<std::string>{"action", "enabled", "id", "matcher", "payload"}));

  // The array stops after the payload, so the action takes its default. The matcher is written in
  // the other form an enumeration may have, an object with the name as its single key.
  auto seq = dns_rule_from_value(parse_value(R"(["a", false, {"domain_keyword": null}, "p"])"));
  ASSERT_TRUE(seq.has_value()) << seq.error().text;
  EXPECT_EQ(*seq, (DnsRule{.id = "a", .enabled = false, .matcher = DomainMatcher::DomainKeyword, .payload = "p"}));
}

// Reading loses detail: `system` becomes Local, while `fake_ip` and `server` become Remote.
// Writing the rule back then gives the broader kind, not the original one.
TEST(WireJson, ReadsSevenKindsAsFourActions) {
  struct Case {
    std::string_view json;
    DnsAction action;
  };
  // `kind` may stand after other members, so a reader cannot expect it first. `server_id` is
  // checked for `server` alone: with `block` a number is ignored, though it would be an error for
  // `server`.
  const Case cases[] = {
      {R"({"kind":"local"})", DnsAction::Local},
      {R"({"kind":"domestic"})", DnsAction::Domestic},
      {R"({"kind":"remote"})", DnsAction::Remote},
      {R"({"kind":"system"})", DnsAction::Local},
      {R"({"kind":"block","server_id":1,"x":[]})", DnsAction::Block},
      {R"({"kind":"fake_ip"})", DnsAction::Remote},
      {R"({"server_id":"dns-1","kind":"server","other":null})", DnsAction::Remote},
      {R"(["server","dns-1"])", DnsAction::Remote},
      {R"(["domestic"])", DnsAction::Domestic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto a = wire_from_value(parse_value(c.json));
    ASSERT_TRUE(a.has_value()) << a.error().text;
    EXPECT_EQ(*a, c.action);
  }

  auto rule =
      dns_rule_from_value(parse_value(R"({"id":"a","payload":"p","action":{"kind":"server","server_id":"s"}})"));
  ASSERT_TRUE(rule.has_value());
  // The server's id must be present for reading to succeed, but the action does not hold it, so
  // what is written is plain `remote`.
  EXPECT_EQ(dns_rule_to_value(*rule)["action"], parse_value(R"({"kind":"remote"})"));
  json::TextWriter w;
  // The text writer has its own code path, so the same rule is checked through it as well.
  serialize_dns_rule_json(w, *rule);
  EXPECT_EQ(w.text(), R"({"id":"a","enabled":true,"matcher":"domain_suffix","payload":"p","action":{"kind":"remote"}})");
}

TEST(WireJson, RefusesMalformedActions) {
  struct Case {
    std::string_view json, error;
  };
  // In the array form the first element is the kind, and lengths in errors count what follows it:
  // `["local",1]` is reported as 1 and `["server","a","b"]` as 2. An empty array has no first
  // element and so fails as a missing `kind`, just like an empty object.
  const Case cases[] = {
      {R"("local")", R"(invalid type: string "local", expected internally tagged enum Wire)"},
      {"null", "invalid type: null, expected internally tagged enum Wire"},
      {"{}", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"kind":"Local"})",
       "unknown variant `Local`, expected one of `local`, `domestic`, `remote`, `system`, `block`, `fake_ip`, `server`"},
      {R"(["local", 1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"kind":"server"})", "missing field `server_id`"},
      {R"({"kind":"server","server_id":1})", "invalid type: integer `1`, expected a string"},
      {R"(["server"])", "invalid length 0, expected struct variant Wire::Server with 1 element"},
      {R"(["server","a","b"])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_error_text(wire_from_value(parse_value(c.json))), c.error);
  }
}

TEST(DnsRuleSetJson, KeepsBothListsWhateverTheKind) {
  // Mixes the accepted forms in one record: the kind as an object with one key, the rule as an
  // object and the hosts entry as an array.
  auto set = dns_rule_set_from_value(parse_value(
      R"({"id":"s","name":"n","kind":{"hosts":null},"dns_rules":[{"id":"r","payload":"p"}],"hosts":[["h",true,"d","a"]]})"));
  ASSERT_TRUE(set.has_value()) << set.error().text;
  EXPECT_EQ(set->kind, DnsRuleSetKind::Hosts);
  EXPECT_TRUE(set->enabled);
  EXPECT_FALSE(set->builtin);
  EXPECT_FALSE(set->read_only);
  ASSERT_EQ(set->dns_rules.size(), 1u);
  ASSERT_EQ(set->hosts.size(), 1u);
  // The writer uses one form whatever was read, so equality is checked on the records and not on
  // the JSON.
  auto back = dns_rule_set_from_value(dns_rule_set_to_value(*set));
  EXPECT_EQ(*back, *set);
}

TEST(HostsEntriesJson, WritesTheSystemHostsListAsText) {
  std::vector<HostsEntry> entries = {{.id = "system-0", .domain = "localhost", .addr = "127.0.0.1"},
                                     {.id = "system-1", .enabled = false, .domain = "ip6", .addr = "::1"}};
  EXPECT_EQ(hosts_entries_to_json(entries),
            R"([{"id":"system-0","enabled":true,"domain":"localhost","addr":"127.0.0.1"},)"
            R"({"id":"system-1","enabled":false,"domain":"ip6","addr":"::1"}])");
  // No entries give an empty array, not `null`, so a consumer can loop over the result without a
  // special case.
  EXPECT_EQ(hosts_entries_to_json({}), "[]");
  EXPECT_EQ(*hosts_entries_from_value(hosts_entries_to_value(entries)), entries);
}

}  // namespace
}  // namespace brevanto
