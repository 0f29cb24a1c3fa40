// JSON forms of rules and rule sets: a JSON value for the store file (keys
// sorted), compact text in declaration order for command results, and readers
// for the store and for command arguments alike. Optional fields are left out
// while absent and the lists the records name are left out while empty;
// nothing is written as null.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "domain/rule.hpp"
#include "json/read_error.hpp"
#include "json/text_writer.hpp"
#include "json/value.hpp"

namespace brevanto {

// Value writers.
json::Value rule_type_to_value(RuleType type);
json::Value rule_target_to_value(RuleTarget target);
json::Value rule_set_strategy_to_value(RuleSetStrategy strategy);
json::Value rule_set_ownership_to_value(RuleSetOwnership ownership);
json::Value rule_set_dns_strategy_to_value(RuleSetDnsStrategy strategy);
json::Value rule_to_value(const Rule& rule);
json::Value rule_set_to_value(const RuleSet& set);
json::Value remote_rule_set_config_to_value(const RemoteRuleSetConfig& remote);
json::Value rule_list_to_value(const std::vector<Rule>& rules);
json::Value rule_set_list_to_value(const std::vector<RuleSet>& sets);
// Put the array of the list under `key` of `object`, replacing what was there.
void value_entry_rules(json::Value& object, std::string_view key, const std::vector<Rule>& rules);
void value_entry_rule_sets(json::Value& object, std::string_view key, const std::vector<RuleSet>& sets);

// Text writers, each appending one compact value.
void serialize_rule_type_json(json::TextWriter& w, RuleType type);
void serialize_rule_target_json(json::TextWriter& w, RuleTarget target);
void serialize_rule_set_strategy_json(json::TextWriter& w, RuleSetStrategy strategy);
void serialize_rule_json(json::TextWriter& w, const Rule& rule);
void serialize_remote_rule_set_config_json(json::TextWriter& w, const RemoteRuleSetConfig& remote);
void serialize_rule_set_json(json::TextWriter& w, const RuleSet& set);
// Keys: id, name, builtin, rule_count, enabled, ownership, strategy, the node,
// keyword and chain fields, dns_strategy, resettable, remote.
void serialize_rule_set_summary_json(json::TextWriter& w, const RuleSetSummary& summary);

// Command results.
std::string rule_to_json(const Rule& rule);
std::string rule_set_to_json(const RuleSet& set);
std::string rule_list_to_json(const std::vector<Rule>& rules);                           // list_rules
std::string rule_set_summaries_to_json(const std::vector<RuleSetSummary>& summaries);  // list_rule_sets

// Record readers: an object by keys or an array in declaration order.
std::expected<Rule, json::ReadError> rule_from_value(const json::Value& v);
std::expected<RuleSet, json::ReadError> rule_set_from_value(const json::Value& v);
std::expected<RemoteRuleSetConfig, json::ReadError> remote_rule_set_config_from_value(const json::Value& v);

// Enumerations: a name, or an object whose single key is the name and whose
// value is null; names are exact (no aliases, no case folding).
std::expected<RuleType, json::ReadError> rule_type_from_value(const json::Value& v);
std::expected<RuleTarget, json::ReadError> rule_target_from_value(const json::Value& v);
std::expected<RuleSetStrategy, json::ReadError> rule_set_strategy_from_value(const json::Value& v);
std::expected<RuleSetOwnership, json::ReadError> rule_set_ownership_from_value(const json::Value& v);
std::expected<RuleSetDnsStrategy, json::ReadError> rule_set_dns_strategy_from_value(const json::Value& v);
std::expected<RuleType, json::ReadError> rule_type_from_name(std::string_view name);
std::expected<RuleTarget, json::ReadError> rule_target_from_name(std::string_view name);
std::expected<RuleSetStrategy, json::ReadError> rule_set_strategy_from_name(std::string_view name);
std::expected<RuleSetOwnership, json::ReadError> rule_set_ownership_from_name(std::string_view name);
std::expected<RuleSetDnsStrategy, json::ReadError> rule_set_dns_strategy_from_name(std::string_view name);

}  // namespace brevanto
