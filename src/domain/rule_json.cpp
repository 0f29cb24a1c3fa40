#include "domain/rule_json.hpp"

#include "domain/dns_codecs.hpp"
#include "domain/json_forms.hpp"
#include "domain/rule_codecs.hpp"

namespace brevanto {

using json::defaulted;
using json::omit_empty;
using json::optional;
using json::Record;
using json::required;
using json::Value;

const json::Enum<RuleType>& rule_type_enum() {
  static const auto e = json::enum_from_names(&rule_type_name, 6);
  return e;
}
const json::Enum<RuleTarget>& rule_target_enum() {
  static const auto e = json::enum_from_names(&rule_target_name, 6);
  return e;
}
const json::Enum<RuleSetStrategy>& rule_set_strategy_enum() {
  static const auto e = json::enum_from_names(&rule_set_strategy_name, 7);
  return e;
}
const json::Enum<RuleSetOwnership>& rule_set_ownership_enum() {
  static const auto e = json::enum_from_names(&rule_set_ownership_name, 3);
  return e;
}
const json::Enum<RuleSetDnsStrategy>& rule_set_dns_strategy_enum() {
  static const auto e = json::enum_from_names(&rule_set_dns_strategy_name, 3);
  return e;
}

// In the array form the optional fields may be missing at the end: a rule
// needs its first six values, a remote part its first four.
const Record<Rule>& rule_record() {
  static const Record<Rule> r("struct Rule", {
                                                 required("id", &Rule::id),
                                                 required("ord", &Rule::ord),
                                                 required("type", &Rule::type),
                                                 required("payload", &Rule::payload),
                                                 required("target", &Rule::target),
                                                 required("enabled", &Rule::enabled),
                                                 optional("node_id", &Rule::node_id).seq_default(),
                                                 optional("node_name", &Rule::node_name).seq_default(),
                                                 omit_empty("smart_include", &Rule::smart_include),
                                                 omit_empty("smart_exclude", &Rule::smart_exclude),
                                                 optional("chain_id", &Rule::chain_id).seq_default(),
                                                 optional("chain_name", &Rule::chain_name).seq_default(),
                                             });
  return r;
}

const Record<RemoteRuleSetConfig>& remote_rule_set_config_record() {
  using R = RemoteRuleSetConfig;
  static const Record<R> r("struct RemoteRuleSetConfig", {
                                                             required("url", &R::url),
                                                             defaulted("format", &R::format),
                                                             defaulted("update_interval", &R::update_interval),
                                                             required("target", &R::target),
                                                             optional("local_path", &R::local_path).seq_default(),
                                                             defaulted("download_status", &R::download_status),
                                                             optional("download_error", &R::download_error).seq_default(),
                                                             optional("last_update", &R::last_update).seq_default(),
                                                             optional("last_attempt", &R::last_attempt).seq_default(),
                                                             optional("rule_count", &R::rule_count).seq_default(),
                                                             optional("contains_ip", &R::contains_ip).seq_default(),
                                                         });
  return r;
}

// `rules` has no default: a set without it is not a set this program wrote.
const Record<RuleSet>& rule_set_record() {
  static const Record<RuleSet> r("struct RuleSet", {
                                                       required("id", &RuleSet::id),
                                                       required("name", &RuleSet::name),
                                                       required("builtin", &RuleSet::builtin),
                                                       defaulted("enabled", &RuleSet::enabled),
                                                       defaulted("ownership", &RuleSet::ownership),
                                                       defaulted("strategy", &RuleSet::strategy),
                                                       optional("node_id", &RuleSet::node_id).seq_default(),
                                                       optional("node_name", &RuleSet::node_name).seq_default(),
                                                       omit_empty("node_ids", &RuleSet::node_ids),
                                                       omit_empty("smart_include", &RuleSet::smart_include),
                                                       omit_empty("smart_exclude", &RuleSet::smart_exclude),
                                                       optional("chain_id", &RuleSet::chain_id).seq_default(),
                                                       optional("chain_name", &RuleSet::chain_name).seq_default(),
                                                       defaulted("dns_strategy", &RuleSet::dns_strategy),
                                                       optional("remote", &RuleSet::remote).seq_default(),
                                                       omit_empty("dns_rules", &RuleSet::dns_rules),
                                                       required("rules", &RuleSet::rules),
                                                   });
  return r;
}

const Record<RuleSetSummary>& rule_set_summary_record() {
  using S = RuleSetSummary;
  static const Record<S> r("struct RuleSetSummary", {
                                                        required("id", &S::id),
                                                        required("name", &S::name),
                                                        required("builtin", &S::builtin),
                                                        required("rule_count", &S::rule_count),
                                                        required("enabled", &S::enabled),
                                                        required("ownership", &S::ownership),
                                                        required("strategy", &S::strategy),
                                                        optional("node_id", &S::node_id),
                                                        optional("node_name", &S::node_name),
                                                        omit_empty("node_ids", &S::node_ids),
                                                        omit_empty("smart_include", &S::smart_include),
                                                        omit_empty("smart_exclude", &S::smart_exclude),
                                                        optional("chain_id", &S::chain_id),
                                                        optional("chain_name", &S::chain_name),
                                                        required("dns_strategy", &S::dns_strategy),
                                                        required("resettable", &S::resettable),
                                                        optional("remote", &S::remote),
                                                    });
  return r;
}

// ---------------------------------------------------------------------------

Value rule_type_to_value(RuleType type) { return json::value_of(type); }
Value rule_target_to_value(RuleTarget target) { return json::value_of(target); }
Value rule_set_strategy_to_value(RuleSetStrategy strategy) { return json::value_of(strategy); }
Value rule_set_ownership_to_value(RuleSetOwnership ownership) { return json::value_of(ownership); }
Value rule_set_dns_strategy_to_value(RuleSetDnsStrategy strategy) { return json::value_of(strategy); }
Value rule_to_value(const Rule& rule) { return json::value_of(rule); }
Value rule_set_to_value(const RuleSet& set) { return json::value_of(set); }
Value remote_rule_set_config_to_value(const RemoteRuleSetConfig& remote) { return json::value_of(remote); }
Value rule_list_to_value(const std::vector<Rule>& rules) { return json::value_of(rules); }
Value rule_set_list_to_value(const std::vector<RuleSet>& sets) { return json::value_of(sets); }

void value_entry_rules(Value& object, std::string_view key, const std::vector<Rule>& rules) {
  object[std::string(key)] = rule_list_to_value(rules);
}
void value_entry_rule_sets(Value& object, std::string_view key, const std::vector<RuleSet>& sets) {
  object[std::string(key)] = rule_set_list_to_value(sets);
}

void serialize_rule_type_json(json::TextWriter& w, RuleType type) { json::write_json(w, type); }
void serialize_rule_target_json(json::TextWriter& w, RuleTarget target) { json::write_json(w, target); }
void serialize_rule_set_strategy_json(json::TextWriter& w, RuleSetStrategy strategy) {
  json::write_json(w, strategy);
}
void serialize_rule_json(json::TextWriter& w, const Rule& rule) { json::write_json(w, rule); }
void serialize_remote_rule_set_config_json(json::TextWriter& w, const RemoteRuleSetConfig& remote) {
  json::write_json(w, remote);
}
void serialize_rule_set_json(json::TextWriter& w, const RuleSet& set) { json::write_json(w, set); }
void serialize_rule_set_summary_json(json::TextWriter& w, const RuleSetSummary& summary) {
  json::write_record(rule_set_summary_record(), summary, w);
}

std::string rule_to_json(const Rule& rule) { return json::text_of(rule); }
std::string rule_set_to_json(const RuleSet& set) { return json::text_of(set); }
std::string rule_list_to_json(const std::vector<Rule>& rules) { return json::text_of(rules); }
std::string rule_set_summaries_to_json(const std::vector<RuleSetSummary>& summaries) {
  json::TextWriter w;
  w.begin_array();
  for (const auto& s : summaries) serialize_rule_set_summary_json(w, s);
  w.end_array();
  return w.take();
}

std::expected<Rule, json::ReadError> rule_from_value(const Value& v) { return json::Codec<Rule>::read(v); }
std::expected<RuleSet, json::ReadError> rule_set_from_value(const Value& v) { return json::Codec<RuleSet>::read(v); }
std::expected<RemoteRuleSetConfig, json::ReadError> remote_rule_set_config_from_value(const Value& v) {
  return json::Codec<RemoteRuleSetConfig>::read(v);
}

std::expected<RuleType, json::ReadError> rule_type_from_value(const Value& v) { return rule_type_enum().read(v); }
std::expected<RuleTarget, json::ReadError> rule_target_from_value(const Value& v) {
  return rule_target_enum().read(v);
}
std::expected<RuleSetStrategy, json::ReadError> rule_set_strategy_from_value(const Value& v) {
  return rule_set_strategy_enum().read(v);
}
std::expected<RuleSetOwnership, json::ReadError> rule_set_ownership_from_value(const Value& v) {
  return rule_set_ownership_enum().read(v);
}
std::expected<RuleSetDnsStrategy, json::ReadError> rule_set_dns_strategy_from_value(const Value& v) {
  return rule_set_dns_strategy_enum().read(v);
}
std::expected<RuleType, json::ReadError> rule_type_from_name(std::string_view name) {
  return rule_type_enum().from_name(name);
}
std::expected<RuleTarget, json::ReadError> rule_target_from_name(std::string_view name) {
  return rule_target_enum().from_name(name);
}
std::expected<RuleSetStrategy, json::ReadError> rule_set_strategy_from_name(std::string_view name) {
  return rule_set_strategy_enum().from_name(name);
}
std::expected<RuleSetOwnership, json::ReadError> rule_set_ownership_from_name(std::string_view name) {
  return rule_set_ownership_enum().from_name(name);
}
std::expected<RuleSetDnsStrategy, json::ReadError> rule_set_dns_strategy_from_name(std::string_view name) {
  return rule_set_dns_strategy_enum().from_name(name);
}

}  // namespace brevanto
