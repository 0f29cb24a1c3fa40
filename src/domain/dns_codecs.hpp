// Codecs of the DNS records for other codec tables (a rule set holds DNS
// rules). Include only from .cpp files: it pulls in the JSON codecs.
#pragma once
#include "domain/dns.hpp"
#include "json/codec.hpp"

namespace brevanto {

const json::Enum<DomainMatcher>& domain_matcher_enum();
const json::Enum<DnsRuleSetKind>& dns_rule_set_kind_enum();
const json::Enum<DnsMode>& dns_mode_enum();

const json::Record<DnsRule>& dns_rule_record();
const json::Record<FakeIpConfig>& fake_ip_config_record();
const json::Record<HostsEntry>& hosts_entry_record();
const json::Record<HostsConfig>& hosts_config_record();
const json::Record<DnsRuleSet>& dns_rule_set_record();
const json::Record<DnsSettings>& dns_settings_record();

// Reads an action in its tagged form (seven kinds) and maps it to the four
// actions.
json::Read<DnsAction> read_dns_action(const json::Value& v);

}  // namespace brevanto

namespace brevanto::json {

template <>
struct Codec<DomainMatcher> : EnumCodec<DomainMatcher, &domain_matcher_enum> {};
template <>
struct Codec<DnsRuleSetKind> : EnumCodec<DnsRuleSetKind, &dns_rule_set_kind_enum> {};
template <>
struct Codec<DnsMode> : EnumCodec<DnsMode, &dns_mode_enum> {};

// Written as {"kind": name}, read through the seven-kind tagged form.
template <>
struct Codec<DnsAction> {
  static Read<DnsAction> read(const Value& v) { return read_dns_action(v); }
  static Value to_value(DnsAction a) { return Value::object({{"kind", std::string(dns_action_name(a))}}); }
  static void write(TextWriter& w, DnsAction a) {
    w.begin_object();
    w.key("kind");
    w.string(dns_action_name(a));
    w.end_object();
  }
};

template <>
struct Codec<DnsRule> : RecordCodec<DnsRule, &dns_rule_record> {};
template <>
struct Codec<FakeIpConfig> : RecordCodec<FakeIpConfig, &fake_ip_config_record> {};
template <>
struct Codec<HostsEntry> : RecordCodec<HostsEntry, &hosts_entry_record> {};
template <>
struct Codec<HostsConfig> : RecordCodec<HostsConfig, &hosts_config_record> {};
template <>
struct Codec<DnsRuleSet> : RecordCodec<DnsRuleSet, &dns_rule_set_record> {};
template <>
struct Codec<DnsSettings> : RecordCodec<DnsSettings, &dns_settings_record> {};

}  // namespace brevanto::json
