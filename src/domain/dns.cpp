/*
 * Turns the DNS enumerations into the names their JSON forms use and supplies the fake-IP values
 * for settings without a `fake_ip` object.
 */
#include "domain/dns.hpp"

namespace brevanto {

FakeIpConfig default_fake_ip_config() {
  FakeIpConfig c;
  // Set explicitly because the member initialiser leaves the pool off; both ranges keep theirs.
  c.enabled = true;
  c.bypass = {"local", "lan", "internal", "corp", "localhost"};
  return c;
}

std::string_view domain_matcher_name(DomainMatcher matcher) {
  switch (matcher) {
    case DomainMatcher::Domain: return "domain";
    case DomainMatcher::DomainSuffix: return "domain_suffix";
    case DomainMatcher::DomainKeyword: return "domain_keyword";
  }
  // Reached only by a value outside the enumeration.
  return "domain_suffix";
}

std::string_view dns_action_name(DnsAction action) {
  switch (action) {
    case DnsAction::Local: return "local";
    case DnsAction::Domestic: return "domestic";
    case DnsAction::Remote: return "remote";
    case DnsAction::Block: return "block";
  }
  return "local";
}

std::string_view dns_rule_set_kind_name(DnsRuleSetKind kind) {
  return kind == DnsRuleSetKind::Hosts ? "hosts" : "dns";
}

}  // namespace brevanto
