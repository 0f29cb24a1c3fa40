// JSON forms of the DNS records: a JSON value for the store file (keys sorted),
// compact text in declaration order for command results, and the readers for
// both the store and command arguments. Readers take the value by reference,
// so one reader serves values the caller owns and values it only borrows; each
// gives the record with every default filled in, or the first reading error.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "domain/dns.hpp"
#include "json/read_error.hpp"
#include "json/text_writer.hpp"
#include "json/value.hpp"

namespace brevanto {

// Value writers. `mode` is never written; every other field always is.
json::Value dns_settings_to_value(const DnsSettings& settings);
json::Value dns_rule_to_value(const DnsRule& rule);
json::Value fake_ip_config_to_value(const FakeIpConfig& config);
json::Value hosts_config_to_value(const HostsConfig& config);
json::Value hosts_entry_to_value(const HostsEntry& entry);
json::Value dns_rule_set_to_value(const DnsRuleSet& set);
json::Value dns_action_to_value(DnsAction action);  // {"kind": name}
json::Value domain_matcher_to_value(DomainMatcher matcher);
json::Value dns_rules_to_value(const std::vector<DnsRule>& rules);
json::Value hosts_entries_to_value(const std::vector<HostsEntry>& entries);
json::Value dns_rule_sets_to_value(const std::vector<DnsRuleSet>& sets);
// Puts the settings object under `key` of `object`, replacing what was there.
void value_entry_dns_settings(json::Value& object, std::string_view key, const DnsSettings& settings);

// Text writers, each appending one compact object in declaration order.
void serialize_dns_settings_json(json::TextWriter& w, const DnsSettings& settings);
void serialize_dns_rule_json(json::TextWriter& w, const DnsRule& rule);
void serialize_fake_ip_config_json(json::TextWriter& w, const FakeIpConfig& config);
void serialize_hosts_config_json(json::TextWriter& w, const HostsConfig& config);
void serialize_hosts_entry_json(json::TextWriter& w, const HostsEntry& entry);
void serialize_dns_rule_set_json(json::TextWriter& w, const DnsRuleSet& set);
void serialize_dns_action_json(json::TextWriter& w, DnsAction action);
// The command results: the whole settings, and a list of hosts entries.
std::string dns_settings_to_json(const DnsSettings& settings);
std::string hosts_entries_to_json(const std::vector<HostsEntry>& entries);

// Record readers: an object by keys or an array in declaration order.
std::expected<DnsSettings, json::ReadError> dns_settings_from_value(const json::Value& v);
std::expected<DnsRule, json::ReadError> dns_rule_from_value(const json::Value& v);
std::expected<FakeIpConfig, json::ReadError> fake_ip_config_from_value(const json::Value& v);
std::expected<HostsConfig, json::ReadError> hosts_config_from_value(const json::Value& v);
std::expected<HostsEntry, json::ReadError> hosts_entry_from_value(const json::Value& v);
std::expected<DnsRuleSet, json::ReadError> dns_rule_set_from_value(const json::Value& v);
std::expected<std::vector<DnsRule>, json::ReadError> dns_rules_from_value(const json::Value& v);
std::expected<std::vector<HostsEntry>, json::ReadError> hosts_entries_from_value(const json::Value& v);

// The action in its tagged form: kinds local, domestic, remote, system, block,
// fake_ip and server (with `server_id`), read as the four actions (system as
// local, fake_ip and server as remote; the server id is dropped).
std::expected<DnsAction, json::ReadError> wire_from_value(const json::Value& v);

// Enumerations: a name, or an object whose single key is the name and whose
// value is null. DnsMode accepts seven names for its four values.
std::expected<DomainMatcher, json::ReadError> domain_matcher_from_value(const json::Value& v);
std::expected<DnsRuleSetKind, json::ReadError> dns_rule_set_kind_from_value(const json::Value& v);
std::expected<DnsMode, json::ReadError> dns_mode_from_value(const json::Value& v);
std::expected<DomainMatcher, json::ReadError> domain_matcher_from_name(std::string_view name);
std::expected<DnsRuleSetKind, json::ReadError> dns_rule_set_kind_from_name(std::string_view name);
std::expected<DnsMode, json::ReadError> dns_mode_from_name(std::string_view name);

}  // namespace brevanto
