// What the DNS diagnosis reads from outside: the controller's answer body, the
// cached rule-set documents, and the names the user types. Any bytes must be
// read or refused without crashing, and every explanation must name what
// decided it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dns/core_link.hpp"
#include "dns/diag_analyzer.hpp"
#include "dns/diagnosis.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brevanto;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)dns::parse_dns_query_response(text);
  if (auto rules = dns::read_headless_rules_text(text)) {
    for (const auto& word : rules->keywords) (void)word;
  }
  static const dns::DnsDiagAnalyzer analyzer = [] {
    dns::DnsDiagSnapshot snapshot;
    snapshot.core_type = "singbox";
    snapshot.hosts_file = "/nonexistent/hosts";
    snapshot.dns.rules_enabled = true;
    snapshot.dns.rules = {{.id = "a", .matcher = DomainMatcher::DomainSuffix, .payload = "*.example", .action = DnsAction::Block},
                          {.id = "b", .matcher = DomainMatcher::DomainKeyword, .payload = "ads", .action = DnsAction::Remote}};
    return dns::build_dns_diag_analyzer(snapshot);
  }();
  const std::vector<std::string> typed{std::string(text)};
  for (const auto& name : dns::keep_diagnosis_domains(typed))
    if (dns::explain_dns_path(analyzer, name).matched_by.empty()) std::abort();
  if (dns::explain_dns_path(analyzer, text).matched_by.empty()) std::abort();
  return 0;
}
