/*
 * Converts the DNS records to and from JSON by means of tables that name each key or enumerator.
 * The Codec specialisations in dns_codecs.hpp point at the table functions, so a nested record,
 * such as the rules within a rule set, is handled by its own table. Actions are the exception:
 * they are read through a wider tagged form and then reduced to DnsAction. The functions in the
 * lower half are thin entry points for callers that hold a Value, a TextWriter or a bare name, and
 * they add no checks or repairs of their own.
 */
#include "domain/dns_json.hpp"

#include <variant>

#include "domain/dns_codecs.hpp"
#include "domain/json_forms.hpp"

namespace brevanto {

using json::defaulted;
using json::read_only;
using json::Record;
using json::required;
using json::Value;

// The table is a local static, built on the first call, so tables that use one another do not
// depend on the initialisation order of source files. The returned reference stays valid while the
// program runs.
const json::Enum<DomainMatcher>& domain_matcher_enum() {
  // Three is the number of enumerators; adding one means changing this count together with
  // domain_matcher_name.
  static const auto e = json::enum_from_names(&domain_matcher_name, 3);
  return e;
}

const json::Enum<DnsRuleSetKind>& dns_rule_set_kind_enum() {
  // The count follows the two kinds. dns_rule_set_kind_name answers "dns" for anything but Hosts,
  // so a third kind needs a name there as well.
  static const auto e = json::enum_from_names(&dns_rule_set_kind_name, 2);
  return e;
}

// Earlier versions named the modes differently; every name they wrote is still
// accepted. The first name of each value is the one the program uses.
const json::Enum<DnsMode>& dns_mode_enum() {
  // Seven names for four values: "rules", for example, reads as Custom, which
  // ensure_builtin_dns_rule_sets later turns into Local with `rules_enabled` set.
  static const json::Enum<DnsMode> e({
      {"local", DnsMode::Local},
      {"system", DnsMode::Local},
      {"smart", DnsMode::Smart},
      {"smart_local", DnsMode::Smart},
      {"smart_cn", DnsMode::SmartCn},
      {"custom", DnsMode::Custom},
      {"rules", DnsMode::Custom},
  });
  return e;
}

namespace {

// The action as stored by every version: seven kinds, of which only the four
// of DnsAction are written today.
namespace wire {
// One type per kind, mostly empty, so that the variant records which kind was read and action_of
// can choose by overload.
struct Local {};
struct Domestic {};
struct Remote {};
struct System {};
struct Block {};
struct FakeIp {};
// The id is part of the stored form, but action_of does not use it, so it is lost once the action
// has been read.
struct Server {
  std::string server_id;
};
}  // namespace wire
using Wire = std::variant<wire::Local, wire::Domestic, wire::Remote, wire::System, wire::Block, wire::FakeIp,
                          wire::Server>;

// Only the server kind carries data besides its tag, hence the one record among the kinds.
const Record<wire::Server>& wire_server_record() {
  static const Record<wire::Server> r("struct variant Wire::Server", {required("server_id", &wire::Server::server_id)},
                                      true);
  return r;
}

const json::Union<Wire>& wire_union() {
  using json::struct_variant;
  using json::unit_variant;
  // The key "kind" selects the alternative. A type added to Wire needs an entry here to be
  // readable and an overload in action_of.
  static const json::Union<Wire> u("Wire", "kind",
                                   {
                                       unit_variant<Wire, wire::Local>("local"),
                                       unit_variant<Wire, wire::Domestic>("domestic"),
                                       unit_variant<Wire, wire::Remote>("remote"),
                                       unit_variant<Wire, wire::System>("system"),
                                       unit_variant<Wire, wire::Block>("block"),
                                       unit_variant<Wire, wire::FakeIp>("fake_ip"),
                                       struct_variant<Wire, wire::Server>("server", wire_server_record()),
                                   });
  return u;
}

DnsAction action_of(const Wire& w) {
  // There is no catch-all overload, so a new alternative in Wire does not compile until it is
  // mapped here.
  struct Visit {
    DnsAction operator()(const wire::Local&) const { return DnsAction::Local; }
    DnsAction operator()(const wire::Domestic&) const { return DnsAction::Domestic; }
    DnsAction operator()(const wire::Remote&) const { return DnsAction::Remote; }
    // System has no counterpart in DnsAction and joins Local; FakeIp and Server below join Remote.
    // The step cannot be undone: {"kind": "server", "server_id": "x"} is written back as {"kind":
    // "remote"}.
    DnsAction operator()(const wire::System&) const { return DnsAction::Local; }
    DnsAction operator()(const wire::Block&) const { return DnsAction::Block; }
    DnsAction operator()(const wire::FakeIp&) const { return DnsAction::Remote; }
    DnsAction operator()(const wire::Server&) const { return DnsAction::Remote; }
  };
  return std::visit(Visit{}, w);
}

}  // namespace

json::Read<DnsAction> read_dns_action(const Value& v) {
  auto w = wire_union().read(v);
  // The read error is passed on unchanged; `w` may be dereferenced only after this test.
  if (!w) return std::unexpected(w.error());
  return action_of(*w);
}

const Record<DnsRule>& dns_rule_record() {
  // Keys marked defaulted take the member initialisers of DnsRule when missing: {"id": "a",
  // "payload": "lan"} reads as an enabled suffix rule with action Local.
  static const Record<DnsRule> r("struct DnsRule", {
                                                       required("id", &DnsRule::id),
                                                       defaulted("enabled", &DnsRule::enabled),
                                                       defaulted("matcher", &DnsRule::matcher),
                                                       required("payload", &DnsRule::payload),
                                                       defaulted("action", &DnsRule::action),
                                                   });
  return r;
}

const Record<FakeIpConfig>& fake_ip_config_record() {
  // An empty object reads as a disabled pool with no bypass suffixes. That differs from a settings
  // object without `fake_ip`, which gets the enabled pool with five suffixes.
  static const Record<FakeIpConfig> r("struct FakeIpConfig", {
                                                                 defaulted("enabled", &FakeIpConfig::enabled),
                                                                 defaulted("inet4_range", &FakeIpConfig::inet4_range),
                                                                 defaulted("inet6_enabled", &FakeIpConfig::inet6_enabled),
                                                                 defaulted("inet6_range", &FakeIpConfig::inet6_range),
                                                                 defaulted("bypass", &FakeIpConfig::bypass),
                                                             });
  return r;
}

const Record<HostsEntry>& hosts_entry_record() {
  // Only `enabled` may be missing, and the entry then counts as enabled.
  static const Record<HostsEntry> r("struct HostsEntry", {
                                                             required("id", &HostsEntry::id),
                                                             defaulted("enabled", &HostsEntry::enabled),
                                                             required("domain", &HostsEntry::domain),
                                                             required("addr", &HostsEntry::addr),
                                                         });
  return r;
}

const Record<HostsConfig>& hosts_config_record() {
  // An empty object reads as hosts switched off, without the system file and without entries.
  static const Record<HostsConfig> r("struct HostsConfig", {
                                                               defaulted("enabled", &HostsConfig::enabled),
                                                               defaulted("include_system", &HostsConfig::include_system),
                                                               defaulted("entries", &HostsConfig::entries),
                                                           });
  return r;
}

const Record<DnsRuleSet>& dns_rule_set_record() {
  // `kind` is required although the member has an initialiser, so a set that does not state its
  // kind is not taken for a DNS set. Both lists may be missing, so a hosts set need not carry
  // `dns_rules`.
  static const Record<DnsRuleSet> r("struct DnsRuleSet", {
                                                             required("id", &DnsRuleSet::id),
                                                             required("name", &DnsRuleSet::name),
                                                             required("kind", &DnsRuleSet::kind),
                                                             defaulted("builtin", &DnsRuleSet::builtin),
                                                             defaulted("read_only", &DnsRuleSet::read_only),
                                                             defaulted("enabled", &DnsRuleSet::enabled),
                                                             defaulted("dns_rules", &DnsRuleSet::dns_rules),
                                                             defaulted("hosts", &DnsRuleSet::hosts),
                                                         });
  return r;
}

const Record<DnsSettings>& dns_settings_record() {
  // `mode` is read but not written. A stored "custom" therefore lasts only if
  // ensure_builtin_dns_rule_sets has turned it into `rules_enabled` before the settings are
  // written. The helper read_only used for it has nothing to do with the data key of that name in
  // a rule set.
  static const Record<DnsSettings> r("struct DnsSettings", {
                                                               defaulted("enabled", &DnsSettings::enabled),
                                                               read_only("mode", &DnsSettings::mode),
                                                               defaulted("rules_enabled", &DnsSettings::rules_enabled),
                                                               defaulted("rules", &DnsSettings::rules),
                                                               defaulted("fake_ip", &DnsSettings::fake_ip),
                                                               defaulted("hosts", &DnsSettings::hosts),
                                                               defaulted("rule_sets", &DnsSettings::rule_sets),
                                                               defaulted("unified_rules", &DnsSettings::unified_rules),
                                                               defaulted("hijack", &DnsSettings::hijack),
                                                               defaulted("cache", &DnsSettings::cache),
                                                               defaulted("dns_final", &DnsSettings::dns_final),
                                                               defaulted("remote_dns", &DnsSettings::remote_dns),
                                                           });
  return r;
}

// ---------------------------------------------------------------------------

Value dns_settings_to_value(const DnsSettings& settings) { return json::value_of(settings); }
Value dns_rule_to_value(const DnsRule& rule) { return json::value_of(rule); }
Value fake_ip_config_to_value(const FakeIpConfig& config) { return json::value_of(config); }
Value hosts_config_to_value(const HostsConfig& config) { return json::value_of(config); }
Value hosts_entry_to_value(const HostsEntry& entry) { return json::value_of(entry); }
Value dns_rule_set_to_value(const DnsRuleSet& set) { return json::value_of(set); }
// Gives an object rather than a bare name: Block becomes {"kind": "block"}.
Value dns_action_to_value(DnsAction action) { return json::value_of(action); }
Value domain_matcher_to_value(DomainMatcher matcher) { return json::value_of(matcher); }
Value dns_rules_to_value(const std::vector<DnsRule>& rules) { return json::value_of(rules); }
Value hosts_entries_to_value(const std::vector<HostsEntry>& entries) { return json::value_of(entries); }
Value dns_rule_sets_to_value(const std::vector<DnsRuleSet>& sets) { return json::value_of(sets); }

// The key is copied into a string, so the caller's view need not outlive the call.
void value_entry_dns_settings(Value& object, std::string_view key, const DnsSettings& settings) {
  object[std::string(key)] = dns_settings_to_value(settings);
}

// These write straight to `w`, while the functions above build a Value. For actions the two paths
// are separate code, to_value and write in Codec<DnsAction>, so a change of form has to be made in
// both or the outputs differ.
void serialize_dns_settings_json(json::TextWriter& w, const DnsSettings& settings) { json::write_json(w, settings); }
void serialize_dns_rule_json(json::TextWriter& w, const DnsRule& rule) { json::write_json(w, rule); }
void serialize_fake_ip_config_json(json::TextWriter& w, const FakeIpConfig& config) { json::write_json(w, config); }
void serialize_hosts_config_json(json::TextWriter& w, const HostsConfig& config) { json::write_json(w, config); }
void serialize_hosts_entry_json(json::TextWriter& w, const HostsEntry& entry) { json::write_json(w, entry); }
void serialize_dns_rule_set_json(json::TextWriter& w, const DnsRuleSet& set) { json::write_json(w, set); }
void serialize_dns_action_json(json::TextWriter& w, DnsAction action) { json::write_json(w, action); }

std::string dns_settings_to_json(const DnsSettings& settings) { return json::text_of(settings); }
std::string hosts_entries_to_json(const std::vector<HostsEntry>& entries) { return json::text_of(entries); }

// Returns the settings as stored. Repairing the rule sets and trimming `remote_dns` are separate
// steps, ensure_builtin_dns_rule_sets and dedupe_remote_dns, which the caller has to run.
std::expected<DnsSettings, json::ReadError> dns_settings_from_value(const Value& v) {
  return json::Codec<DnsSettings>::read(v);
}
std::expected<DnsRule, json::ReadError> dns_rule_from_value(const Value& v) { return json::Codec<DnsRule>::read(v); }
std::expected<FakeIpConfig, json::ReadError> fake_ip_config_from_value(const Value& v) {
  return json::Codec<FakeIpConfig>::read(v);
}
std::expected<HostsConfig, json::ReadError> hosts_config_from_value(const Value& v) {
  return json::Codec<HostsConfig>::read(v);
}
std::expected<HostsEntry, json::ReadError> hosts_entry_from_value(const Value& v) {
  return json::Codec<HostsEntry>::read(v);
}
std::expected<DnsRuleSet, json::ReadError> dns_rule_set_from_value(const Value& v) {
  return json::Codec<DnsRuleSet>::read(v);
}
// Takes the bare list of rules, without a rule set or settings object around it.
std::expected<std::vector<DnsRule>, json::ReadError> dns_rules_from_value(const Value& v) {
  return json::Codec<std::vector<DnsRule>>::read(v);
}
std::expected<std::vector<HostsEntry>, json::ReadError> hosts_entries_from_value(const Value& v) {
  return json::Codec<std::vector<HostsEntry>>::read(v);
}

// Yields the reduced DnsAction, not a Wire: {"kind": "system"} comes back as Local, and the caller
// cannot tell it from a stored "local".
std::expected<DnsAction, json::ReadError> wire_from_value(const Value& v) { return read_dns_action(v); }

// Uses the same table as domain_matcher_from_name, so a name is accepted or refused alike whether
// it arrives as a Value or as plain text.
std::expected<DomainMatcher, json::ReadError> domain_matcher_from_value(const Value& v) {
  return domain_matcher_enum().read(v);
}
std::expected<DnsRuleSetKind, json::ReadError> dns_rule_set_kind_from_value(const Value& v) {
  return dns_rule_set_kind_enum().read(v);
}
std::expected<DnsMode, json::ReadError> dns_mode_from_value(const Value& v) { return dns_mode_enum().read(v); }
std::expected<DomainMatcher, json::ReadError> domain_matcher_from_name(std::string_view name) {
  return domain_matcher_enum().from_name(name);
}
std::expected<DnsRuleSetKind, json::ReadError> dns_rule_set_kind_from_name(std::string_view name) {
  return dns_rule_set_kind_enum().from_name(name);
}
// Earlier names work here too: "system" gives Local and "smart_local" gives Smart.
std::expected<DnsMode, json::ReadError> dns_mode_from_name(std::string_view name) {
  return dns_mode_enum().from_name(name);
}

}  // namespace brevanto
