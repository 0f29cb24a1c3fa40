// The DNS diagnosis as the page asks for it: for each requested domain, the
// configured path and, while a core with a controller runs, the live answer
// the core gives to an A query; plus remarks on the whole report.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dns/core_link.hpp"
#include "dns/diag_analyzer.hpp"

namespace brevanto::dns {

struct DnsAnswerRow {
  std::string name;
  std::int64_t type = 0;
  std::int64_t ttl = 0;
  std::string data;
};

struct DnsLiveQuery {
  bool ok = false;               // the controller answered with response code 0
  std::int64_t status_code = -1;  // -1 when the query failed
  std::string status_text;        // empty when the query failed
  std::vector<DnsAnswerRow> answers;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> error;  // the failure's message text
};

struct DnsDomainDiagnosis {
  std::string domain;
  std::optional<DnsPathExplanation> path;
  std::optional<DnsLiveQuery> query;
  std::optional<std::string> query_note;  // why there is no live answer
};

struct DnsDiagnosisReport {
  std::string core_type;
  bool running = false;
  std::string runtime_source;
  std::vector<DnsDomainDiagnosis> results;
  std::vector<std::string> notes;
};

// Most domains one diagnosis looks at: it bounds the concurrent live queries.
inline constexpr std::size_t k_max_diagnosis_domains = 64;

// The host of a typed domain or URL: trimmed, "https://" or "http://" dropped,
// cut at the first "/" and then ":"; none for an empty result or ".".
std::optional<std::string> normalize_diagnosis_domain(std::string_view text);
// The normalised texts without repeats (ASCII case ignored, first kept), at most 64.
std::vector<std::string> keep_diagnosis_domains(std::span<const std::string> texts);

// "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED", else "RCODE n".
std::string dns_rcode_text(std::int64_t code);

// The live answer of one query as the report shows it.
DnsLiveQuery live_query_of(const std::expected<DnsQueryResponse, AppError>& outcome, std::uint64_t elapsed_ms);

// One record per name, in order: the path when an analyzer is given, the
// name's live answer moved out of `live` when there is one, otherwise `note`.
std::vector<DnsDomainDiagnosis> collect_dns_diagnoses(std::vector<std::string> names, const DnsDiagAnalyzer* analyzer,
                                                      std::map<std::string, DnsLiveQuery>& live,
                                                      const std::optional<std::string>& note);

// The whole diagnosis: analysis of `snapshot`, live queries through `core`
// side by side when it allows them, notes and results.
DnsDiagnosisReport run_dns_diagnosis(const DnsDiagSnapshot& snapshot, DnsDiagCore& core,
                                     std::span<const std::string> domains, const SrsSourceReader& srs = {});

std::string serialize_dns_diagnosis(const DnsDiagnosisReport& report);

}  // namespace brevanto::dns
