/*
 * Checks how rules, rule sets, remote configs and set summaries become JSON, and how the first
 * three are read back. Rules and rule sets are written either as a value with sorted keys or as
 * text in field order, and both forms must read back to an equal record. The readers take an
 * object or an array by position, and enums take a name or an object with a single key. Refusals
 * are compared by their full error text, so a change of wording or of the order of checks shows
 * here.
 */
#include "domain/rule_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "support/json_read.hpp"

namespace brevanto {
namespace {

using testing::keys_of;
using testing::parse_value;
using testing::read_error_text;
using testing::text_keys;

// Fills the optional fields and lists too, since absent or empty ones are left out when written
// and their keys would go unchecked. The numbers sit at awkward places: ord and last_attempt are
// negative, and a rule_count of 4000000000 is above 2147483647, so it would not survive a signed
// 32-bit field. contains_ip is false instead of absent, which shows a writer that confuses the
// two.
RuleSet full_rule_set() {
  Rule r{.id = "r1", .ord = -5, .type = RuleType::Geoip, .payload = "cn", .target = RuleTarget::Smart,
         .enabled = true, .node_id = "n", .node_name = "N", .smart_include = {"hk"}, .smart_exclude = {"x"},
         .chain_id = "c", .chain_name = "C"};
  RemoteRuleSetConfig remote{.url = "https://e/x.srs", .format = "binary", .update_interval = "24h",
                             .target = RuleTarget::Proxy, .local_path = "/p", .download_status = "ok",
                             .download_error = "e", .last_update = 1700000000, .last_attempt = -1,
                             .rule_count = 4000000000u, .contains_ip = false};
  return {.id = "rs", .name = "Set", .builtin = true, .enabled = false, .ownership = RuleSetOwnership::System,
          .strategy = RuleSetStrategy::Filter, .node_id = "n", .node_name = "N", .node_ids = {"a", "b"},
          .smart_include = {"i"}, .smart_exclude = {"e"}, .chain_id = "c", .chain_name = "C",
          .dns_strategy = RuleSetDnsStrategy::Domestic, .remote = remote,
          .dns_rules = {{.id = "d", .payload = "p"}}, .rules = {r}};
}

TEST(RuleSetJson, RoundTripsEveryFieldWithTheKeyOrderOfEachForm) {
  const auto set = full_rule_set();
  const auto value = rule_set_to_value(set);
  // The value form sorts its keys by name, in the nested rule and remote objects as well.
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"builtin", "chain_id", "chain_name", "dns_rules", "dns_strategy",
                                                       "enabled", "id", "name", "node_id", "node_ids", "node_name",
                                                       "ownership", "remote", "rules", "smart_exclude",
                                                       "smart_include", "strategy"}));
  EXPECT_EQ(keys_of(value["rules"][0]),
            (std::vector<std::string>{"chain_id", "chain_name", "enabled", "id", "node_id", "node_name", "ord",
                                      "payload", "smart_exclude", "smart_include", "target", "type"}));
  EXPECT_EQ(keys_of(value["remote"]),
            (std::vector<std::string>{"contains_ip", "download_error", "download_status", "format", "last_attempt",
                                      "last_update", "local_path", "rule_count", "target", "update_interval", "url"}));

  const auto text = rule_set_to_json(set);
  // The text form follows the field order, so id comes first and the nested remote, dns_rules and
  // rules come last.
  EXPECT_EQ(text_keys(text), (std::vector<std::string>{"id", "name", "builtin", "enabled", "ownership", "strategy",
                                                        "node_id", "node_name", "node_ids", "smart_include",
                                                        "smart_exclude", "chain_id", "chain_name", "dns_strategy",
                                                        "remote", "dns_rules", "rules"}));
  EXPECT_EQ(rule_to_json(set.rules[0]),
            R"({"id":"r1","ord":-5,"type":"geoip","payload":"cn","target":"smart","enabled":true,"node_id":"n",)"
            R"("node_name":"N","smart_include":["hk"],"smart_exclude":["x"],"chain_id":"c","chain_name":"C"})");
  // Objects compare by content and not by the order in which keys were written, so this proves
  // that both forms carry the same data.
  EXPECT_EQ(parse_value(text), value);

  // Each form goes through the same reader, and comparing whole records catches a field that
  // either writer or the reader loses.
  for (const auto& v : {value, parse_value(text)}) {
    auto back = rule_set_from_value(v);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, set);
  }
}

TEST(RuleSetJson, MinimalSetTakesDefaultsAndWritesOnlyTheAlwaysWrittenKeys) {
  // Only id, name, builtin and rules are given. The key note is unknown to the reader, which skips
  // it instead of failing, and it does not come back when the set is written.
  auto set =
      rule_set_from_value(parse_value(R"({"id":"u","name":"Mine","builtin":false,"rules":[],"note":"by hand"})"));
  ASSERT_TRUE(set.has_value()) << set.error().text;
  EXPECT_TRUE(set->enabled);
  EXPECT_EQ(set->ownership, RuleSetOwnership::User);
  EXPECT_EQ(set->strategy, RuleSetStrategy::Proxy);
  EXPECT_EQ(set->dns_strategy, RuleSetDnsStrategy::Remote);
  EXPECT_FALSE(set->remote.has_value());
  // Absent optional fields and empty lists are left out, with rules as the exception: it is
  // written even when empty, because the reader refuses a set without it.
  EXPECT_EQ(rule_set_to_json(*set),
            R"({"id":"u","name":"Mine","builtin":false,"enabled":true,"ownership":"user","strategy":"proxy",)"
            R"("dns_strategy":"remote","rules":[]})");
  EXPECT_EQ(keys_of(rule_set_to_value(*set)), (std::vector<std::string>{"builtin", "dns_strategy", "enabled", "id",
                                                                         "name", "ownership", "rules", "strategy"}));
}

TEST(RuleJson, LeavesOutAbsentAndEmptyFields) {
  // A null node_id reads as absent and an empty smart_include as an empty list, so neither key is
  // written again.
  auto rule = rule_from_value(parse_value(
      R"({"id":"a","ord":1,"type":"domain","payload":"x","target":"direct","enabled":false,"node_id":null,"smart_include":[]})"));
  ASSERT_TRUE(rule.has_value()) << rule.error().text;
  EXPECT_FALSE(rule->node_id.has_value());
  EXPECT_EQ(rule_to_json(*rule), R"({"id":"a","ord":1,"type":"domain","payload":"x","target":"direct","enabled":false})");
  // Reading the shortened form gives an equal rule, so leaving those keys out loses nothing.
  EXPECT_EQ(*rule_from_value(rule_to_value(*rule)), *rule);
}

TEST(RemoteRuleSetConfigJson, MissingTextsTakeTheirDefaultsAndAreWrittenBack) {
  auto remote = remote_rule_set_config_from_value(parse_value(R"({"url":"https://e/x","target":"proxy"})"));
  ASSERT_TRUE(remote.has_value()) << remote.error().text;
  // download_status, format and update_interval are written although the input lacked them,
  // because they hold default texts. Fields without a value, such as local_path and rule_count,
  // stay out.
  EXPECT_EQ(json::to_compact_text(remote_rule_set_config_to_value(*remote)),
            R"({"download_status":"idle","format":"source","target":"proxy","update_interval":"disabled","url":"https://e/x"})");
  // By position the values are url, format, update_interval and target. Target is required, so
  // four values are the fewest that can be read, and the fields after them take their defaults.
  auto seq = remote_rule_set_config_from_value(parse_value(R"(["https://e/x", "binary", "1h", "block"])"));
  ASSERT_TRUE(seq.has_value()) << seq.error().text;
  EXPECT_EQ(seq->target, RuleTarget::Block);
  EXPECT_EQ(seq->download_status, "idle");
}

TEST(RuleJson, RefusesMalformedRecords) {
  struct Case {
    std::string_view name;
    // One function pointer type serves all three readers, although they return different records.
    std::expected<int, json::ReadError> (*read)(const json::Value&);
    std::string_view json, error;
  };
  // Each wrapper drops the record and passes on the error, with 0 standing for success. The
  // wrappers must stay free of captures, since a lambda with captures does not convert to a
  // function pointer.
  auto rule = [](const json::Value& v) -> std::expected<int, json::ReadError> {
    auto r = rule_from_value(v);
    if (!r) return std::unexpected(r.error());
    return 0;
  };
  auto set = [](const json::Value& v) -> std::expected<int, json::ReadError> {
    auto r = rule_set_from_value(v);
    if (!r) return std::unexpected(r.error());
    return 0;
  };
  auto remote = [](const json::Value& v) -> std::expected<int, json::ReadError> {
    auto r = remote_rule_set_config_from_value(v);
    if (!r) return std::unexpected(r.error());
    return 0;
  };
  // The lengths follow from where the last required field stands. In a rule that is the sixth of
  // 12, so six values pass, five are too few and thirteen are too many. In a set it is rules, the
  // 17th and last, so sixteen values fail. The ord 2147483648 is one above the largest i32. A list
  // may be left out but may not be null, unlike an optional text such as node_id.
  const Case cases[] = {
      {"rule set without rules", set, R"({"id":"u","name":"n","builtin":false})", "missing field `rules`"},
      {"rule set of sixteen values", set, R"(["u","n",false,true,"user","proxy",null,null,[],[],[],null,null,"remote",null,[]])",
       "invalid length 16, expected struct RuleSet with 17 elements"},
      {"rule set as a string", set, R"("u")", R"(invalid type: string "u", expected struct RuleSet)"},
      {"bad rule fails the set", set, R"({"id":"u","name":"n","builtin":false,"rules":[{"id":"r"}]})",
       "missing field `ord`"},
      {"six values are enough", rule, R"(["a",1,"domain","x","direct",true])", ""},
      {"five values", rule, R"(["a",1,"domain","x","direct"])", "invalid length 5, expected struct Rule with 12 elements"},
      {"thirteen values", rule, R"(["a",1,"domain","x","direct",true,null,null,[],[],null,null,1])",
       "invalid length 13, expected fewer elements in array"},
      {"ord past i32", rule, R"({"id":"a","ord":2147483648,"type":"domain","payload":"x","target":"direct","enabled":true})",
       "invalid value: integer `2147483648`, expected i32"},
      {"filter is no rule target", rule,
       R"({"id":"a","ord":1,"type":"domain","payload":"x","target":"filter","enabled":true})",
       "unknown variant `filter`, expected one of `direct`, `proxy`, `block`, `node`, `smart`, `chain`"},
      {"null for a list", rule,
       R"({"id":"a","ord":1,"type":"domain","payload":"x","target":"direct","enabled":true,"smart_exclude":null})",
       "invalid type: null, expected a sequence"},
      {"remote without target", remote, R"({"url":"u"})", "missing field `target`"},
      {"remote rule_count negative", remote, R"({"url":"u","target":"proxy","rule_count":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"remote array of three", remote, R"(["u","source","disabled"])",
       "invalid length 3, expected struct RemoteRuleSetConfig with 11 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.read(parse_value(c.json));
    // An empty error text marks an input that must be accepted.
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text;
    } else {
      EXPECT_EQ(read_error_text(r), c.error);
    }
  }
}

TEST(RuleEnumJson, ReadsExactNamesAndSingleKeyObjects) {
  struct Case {
    std::string_view json, error;
  };
  // An enum name may also come as the single key of an object whose value is null. The name is
  // matched with its case, and an object with no key or with two is refused.
  const Case cases[] = {
      {R"("direct")", ""},
      {R"({"direct":null})", ""},
      {R"("Direct")", "unknown variant `Direct`, expected one of `direct`, `proxy`, `block`, `node`, `smart`, `chain`"},
      {R"({"direct":{}})", "invalid type: map, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"direct":null,"proxy":null})", "invalid value: map, expected map with a single key"},
      {"1", "invalid type: integer `1`, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto t = rule_target_from_value(parse_value(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(t.has_value()) << t.error().text;
      EXPECT_EQ(*t, RuleTarget::Direct);
    } else {
      EXPECT_EQ(read_error_text(t), c.error);
    }
  }
  // The same word can belong to several enums: proxy is both a strategy and a rule target, while
  // filter is a strategy only and is refused as a target in the cases above.
  EXPECT_EQ(*rule_set_strategy_from_name("filter"), RuleSetStrategy::Filter);
  EXPECT_EQ(*rule_set_strategy_from_name("proxy"), RuleSetStrategy::Proxy);
  EXPECT_EQ(*rule_target_from_name("proxy"), RuleTarget::Proxy);
  EXPECT_EQ(*rule_type_from_name("ip_cidr"), RuleType::IpCidr);
  EXPECT_EQ(*rule_set_dns_strategy_from_name("domestic"), RuleSetDnsStrategy::Domestic);
  EXPECT_EQ(read_error_text(rule_set_ownership_from_name("users")),
            "unknown variant `users`, expected one of `builtin`, `user`, `system`");
}

TEST(RuleSetSummary, CountsRulesAndMarksTheResettableSets) {
  RuleSet set{.id = "system-geosite-cn", .name = "n", .rules = {Rule{.id = "a"}, Rule{.id = "b"}}};
  // The count comes from the rules list while there is no remote config. A remote config without a
  // count of its own changes nothing, but once it has one that number wins, so 1200 replaces the 2
  // rules held here.
  EXPECT_EQ(summarize_rule_set(set).rule_count, 2u);
  set.remote = RemoteRuleSetConfig{.url = "u"};
  EXPECT_EQ(summarize_rule_set(set).rule_count, 2u);
  set.remote->rule_count = 1200;
  EXPECT_EQ(summarize_rule_set(set).rule_count, 1200u);

  struct Case {
    std::string_view id;
    bool resettable;
  };
  // The id must match to the letter: a capital S, a trailing blank or a missing tail makes the set
  // one that cannot be reset. The summary must give the same answer as the direct check, so both
  // are asked.
  const Case cases[] = {{"system-geosite-cn", true},  {"system-geoip-cn", true},    {"system-geolocation-not-cn", true},
                        {"System-geosite-cn", false}, {"system-geosite-cn ", false}, {"system-geosite", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_system_rule_set_id(c.id), c.resettable);
    EXPECT_EQ(summarize_rule_set(RuleSet{.id = std::string(c.id)}).resettable, c.resettable);
  }
}

TEST(RuleSetSummary, WritesRowsWithoutRules) {
  // The row gives the number of rules in place of the rules themselves.
  RuleSet plain{.id = "u", .name = "Mine", .rules = {Rule{.id = "a"}}};
  EXPECT_EQ(rule_set_summaries_to_json({summarize_rule_set(plain)}),
            R"([{"id":"u","name":"Mine","builtin":false,"rule_count":1,"enabled":true,"ownership":"user",)"
            R"("strategy":"proxy","dns_strategy":"remote","resettable":false}])");

  auto full = summarize_rule_set(full_rule_set());
  json::TextWriter w;
  serialize_rule_set_summary_json(w, full);
  // In a row remote comes last, after resettable, and neither dns_rules nor rules appears although
  // the source set has both.
  EXPECT_EQ(text_keys(w.text()), (std::vector<std::string>{"id", "name", "builtin", "rule_count", "enabled",
                                                            "ownership", "strategy", "node_id", "node_name",
                                                            "node_ids", "smart_include", "smart_exclude", "chain_id",
                                                            "chain_name", "dns_strategy", "resettable", "remote"}));
  // No sets must still give a valid empty array.
  EXPECT_EQ(rule_set_summaries_to_json({}), "[]");
}

}  // namespace
}  // namespace brevanto
