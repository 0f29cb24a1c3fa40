// Codecs of the rule records and enumerations for other codec tables (the
// rule commands' arguments). Include only from .cpp files: it pulls in the
// JSON codecs.
#pragma once
#include "domain/rule.hpp"
#include "json/codec.hpp"

namespace brevanto {

const json::Enum<RuleType>& rule_type_enum();
const json::Enum<RuleTarget>& rule_target_enum();
const json::Enum<RuleSetStrategy>& rule_set_strategy_enum();
const json::Enum<RuleSetOwnership>& rule_set_ownership_enum();
const json::Enum<RuleSetDnsStrategy>& rule_set_dns_strategy_enum();

const json::Record<Rule>& rule_record();
const json::Record<RemoteRuleSetConfig>& remote_rule_set_config_record();
const json::Record<RuleSet>& rule_set_record();
// Written only: the list rows are never read back.
const json::Record<RuleSetSummary>& rule_set_summary_record();

}  // namespace brevanto

namespace brevanto::json {

template <>
struct Codec<RuleType> : EnumCodec<RuleType, &rule_type_enum> {};
template <>
struct Codec<RuleTarget> : EnumCodec<RuleTarget, &rule_target_enum> {};
template <>
struct Codec<RuleSetStrategy> : EnumCodec<RuleSetStrategy, &rule_set_strategy_enum> {};
template <>
struct Codec<RuleSetOwnership> : EnumCodec<RuleSetOwnership, &rule_set_ownership_enum> {};
template <>
struct Codec<RuleSetDnsStrategy> : EnumCodec<RuleSetDnsStrategy, &rule_set_dns_strategy_enum> {};

template <>
struct Codec<Rule> : RecordCodec<Rule, &rule_record> {};
template <>
struct Codec<RemoteRuleSetConfig> : RecordCodec<RemoteRuleSetConfig, &remote_rule_set_config_record> {};
template <>
struct Codec<RuleSet> : RecordCodec<RuleSet, &rule_set_record> {};

}  // namespace brevanto::json
