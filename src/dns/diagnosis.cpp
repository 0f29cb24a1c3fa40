/*
 * Works out, for a list of typed domains, which DNS path the configuration gives each one and,
 * where the running core allows it, what that core answers now, then writes both as JSON.
 * run_dns_diagnosis drives the work: it reduces the texts to distinct hosts, builds an analyzer
 * from the snapshot, queries the controller with one task per host and lets collect_dns_diagnoses
 * join the two halves. Live answers are keyed by the same strings as the host list, so a name must
 * not change between query and join. Either half may be absent without failing the report.
 */
#include "dns/diagnosis.hpp"

#include <algorithm>
#include <chrono>
#include <future>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"
#include "domain/settings.hpp"
#include "json/text_writer.hpp"

namespace brevanto::dns {
namespace {

// What one task hands back through its future. The time is taken inside the task, so the wait for
// other futures is not counted in it.
struct TimedQuery {
  std::expected<DnsQueryResponse, AppError> outcome;
  std::uint64_t elapsed_ms = 0;
};

// Runs on a thread of its own and holds all its arguments by reference, so the caller must keep
// them alive and in place until the future is done.
TimedQuery controller_dns_query_task(DnsDiagCore& core, const ControllerAccess& access, const std::string& name) {
  const auto start = std::chrono::steady_clock::now();
  auto outcome = core.dns_query(access, name, "A", k_dns_query_timeout);
  // The steady clock is immune to changes of the system time, so the difference cannot be
  // negative. The cast drops fractions: 1.9 ms counts as 1.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return {std::move(outcome), static_cast<std::uint64_t>(elapsed.count())};
}

void write_optional_string(json::TextWriter& w, const std::optional<std::string>& text) {
  if (text)
    w.string(*text);
  else
    w.null();
}

void write_path(json::TextWriter& w, const DnsPathExplanation& p) {
  w.begin_object();
  w.key("strategy");
  w.string(dns_path_strategy_name(p.strategy));
  w.key("servers");
  w.begin_array();
  for (const auto& s : p.servers) w.string(s);
  w.end_array();
  w.key("via_proxy");
  w.boolean(p.via_proxy);
  w.key("matched_by");
  w.string(p.matched_by);
  w.key("approx");
  w.boolean(p.approx);
  w.key("note");
  write_optional_string(w, p.note);
  w.end_object();
}

void write_live_query(json::TextWriter& w, const DnsLiveQuery& q) {
  w.begin_object();
  w.key("ok");
  w.boolean(q.ok);
  w.key("status_code");
  w.signed_int(q.status_code);
  w.key("status_text");
  w.string(q.status_text);
  w.key("answers");
  w.begin_array();
  for (const auto& a : q.answers) {
    w.begin_object();
    w.key("name");
    w.string(a.name);
    w.key("type");
    w.signed_int(a.type);
    w.key("ttl");
    w.signed_int(a.ttl);
    w.key("data");
    w.string(a.data);
    w.end_object();
  }
  w.end_array();
  w.key("elapsed_ms");
  w.unsigned_int(q.elapsed_ms);
  w.key("error");
  write_optional_string(w, q.error);
  w.end_object();
}

}  // namespace

std::optional<std::string> normalize_diagnosis_domain(std::string_view text) {
  text = trim_unicode_space(text);
  while (text.starts_with("https://")) text.remove_prefix(8);
  while (text.starts_with("http://")) text.remove_prefix(7);
  // Without a "/" find gives npos, and substr then keeps the whole text; the same holds for ":"
  // below.
  text = text.substr(0, text.find('/'));
  text = text.substr(0, text.find(':'));
  // The cuts can expose new trailing space, as in "example.com /x".
  text = trim_unicode_space(text);
  if (text.empty() || text == ".") return std::nullopt;
  return std::string(text);
}

std::vector<std::string> keep_diagnosis_domains(std::span<const std::string> texts) {
  std::vector<std::string> kept;
  for (const auto& text : texts) {
    // The limit counts kept hosts, not inputs, so blanks and repeats use up no place.
    if (kept.size() == k_max_diagnosis_domains) break;
    auto domain = normalize_diagnosis_domain(text);
    if (!domain) continue;
    // The spelling that came first survives: "Example.com" followed by "example.com" keeps only
    // "Example.com".
    const bool repeated =
        std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return equals_ignore_ascii_case(k, *domain); });
    if (!repeated) kept.push_back(std::move(*domain));
  }
  return kept;
}

std::string dns_rcode_text(std::int64_t code) {
  switch (code) {
    case 0:
      return "NOERROR";
    case 1:
      return "FORMERR";
    case 2:
      return "SERVFAIL";
    case 3:
      return "NXDOMAIN";
    case 4:
      return "NOTIMP";
    case 5:
      return "REFUSED";
    default:
      return "RCODE " + std::to_string(code);
  }
}

DnsLiveQuery live_query_of(const std::expected<DnsQueryResponse, AppError>& outcome, std::uint64_t elapsed_ms) {
  // A failure returns with the defaults, ok false and status_code -1, plus the error text. A reply
  // with code 3 also has ok false, but carries "NXDOMAIN" and no error, so the two cases stay
  // apart.
  DnsLiveQuery q{.elapsed_ms = elapsed_ms};
  if (!outcome) {
    q.error = outcome.error().message();
    return q;
  }
  q.ok = outcome->status == 0;
  q.status_code = outcome->status;
  q.status_text = dns_rcode_text(outcome->status);
  q.answers.reserve(outcome->answers.size());
  for (const auto& a : outcome->answers) q.answers.push_back({a.name, a.type, a.ttl, a.data});
  return q;
}

std::vector<DnsDomainDiagnosis> collect_dns_diagnoses(std::vector<std::string> names, const DnsDiagAnalyzer* analyzer,
                                                      std::map<std::string, DnsLiveQuery>& live,
                                                      const std::optional<std::string>& note) {
  std::vector<DnsDomainDiagnosis> out;
  out.reserve(names.size());
  for (auto& name : names) {
    DnsDomainDiagnosis d;
    if (analyzer) d.path = explain_dns_path(*analyzer, name);
    // extract takes the whole entry out of the map, so the answer can be moved instead of copied.
    // A second record of the same name would find nothing, which is why the names should be
    // distinct.
    if (auto node = live.extract(name)) {
      d.query = std::move(node.mapped());
    } else {
      // The note can itself be empty: when queries were allowed but this one gave no result, the
      // record has neither an answer nor a note.
      d.query_note = note;
    }
    // Moved last, because the path and the map lookup above still read the name.
    d.domain = std::move(name);
    out.push_back(std::move(d));
  }
  return out;
}

DnsDiagnosisReport run_dns_diagnosis(const DnsDiagSnapshot& snapshot, DnsDiagCore& core,
                                     std::span<const std::string> domains, const SrsSourceReader& srs) {
  DnsDiagnosisReport report{.core_type = snapshot.core_type,
                            .running = core.is_core_running(),
                            .runtime_source = snapshot.runtime_source};
  // Held in a local for the whole run, since the query tasks refer to it.
  const auto access = core.controller();
  const CoreKind kind = parse_core_kind(snapshot.core_type);
  auto names = keep_diagnosis_domains(domains);

  std::optional<DnsDiagAnalyzer> analyzer;
  try {
    analyzer = build_dns_diag_analyzer(snapshot, srs);
  } catch (const std::exception&) {
    // Without an analyzer the report still carries the live answers.
  }

  if (analyzer && !analyzer->approx_rule_sets.empty()) {
    std::string names_text;
    for (const auto& n : analyzer->approx_rule_sets) names_text += (names_text.empty() ? "" : "、") + n;
    report.notes.push_back("规则集 " + names_text + " 的成员按本地缓存近似判定，内核以自身数据为准");
  }
  // A runtime source that parses marks a custom configuration. The analyzer may exist even then,
  // but its paths are withheld below.
  const bool custom = parse_runtime_source(snapshot.runtime_source).has_value();
  if (custom) report.notes.emplace_back("自定义配置：查询路径推演不可用（配置非应用生成）");

  // The first reason that applies wins, so a stopped Xray core is reported as not running. The
  // note is also the gate: once it has a value, no query is started.
  std::optional<std::string> note;
  if (!report.running) {
    note = "内核未运行，仅展示配置路径";
  } else if (kind == CoreKind::Xray) {
    note = "Xray 内核无 DNS 查询 API，仅展示配置路径";
  } else if (!access) {
    note = "当前配置未启用 Clash API，无法实时查询";
  }

  std::map<std::string, DnsLiveQuery> live;
  if (!note) {
    // Every query starts before any is awaited, so they run side by side,
    // each bounded by its own time-out.
    std::vector<std::future<TimedQuery>> pending;
    // Each name adds exactly one entry, an empty future if no thread could start, so pending[i]
    // belongs to names[i].
    pending.reserve(names.size());
    for (const auto& name : names) {
      try {
        // The async policy forces a thread; the default one may defer the work until get(), which
        // would run the queries one after another. The ref wrappers are needed because std::async
        // otherwise copies its arguments.
        pending.push_back(std::async(std::launch::async, controller_dns_query_task, std::ref(core),
                                     std::cref(*access), std::cref(name)));
      } catch (const std::system_error&) {
        pending.emplace_back();  // no thread for it: no answer for this name
      }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!pending[i].valid()) continue;
      try {
        // get() waits for the task and rethrows whatever it threw, hence the try around each name
        // rather than around the loop.
        auto result = pending[i].get();
        live.emplace(names[i], live_query_of(result.outcome, result.elapsed_ms));
      } catch (const std::exception&) {
        // A query that did not complete leaves its domain without an answer.
      }
    }
  }

  const DnsDiagAnalyzer* explain = analyzer && !custom ? &*analyzer : nullptr;
  // All futures have been waited for by now, so no task still reads the names and they can be
  // moved.
  report.results = collect_dns_diagnoses(std::move(names), explain, live, note);
  return report;
}

// A missing path, query or note is written as null rather than left out, so each result has the
// same keys.
std::string serialize_dns_diagnosis(const DnsDiagnosisReport& report) {
  json::TextWriter w;
  w.begin_object();
  w.key("core_type");
  w.string(report.core_type);
  w.key("running");
  w.boolean(report.running);
  w.key("runtime_source");
  w.string(report.runtime_source);
  w.key("results");
  w.begin_array();
  for (const auto& r : report.results) {
    w.begin_object();
    w.key("domain");
    w.string(r.domain);
    w.key("path");
    if (r.path)
      write_path(w, *r.path);
    else
      w.null();
    w.key("query");
    if (r.query)
      write_live_query(w, *r.query);
    else
      w.null();
    w.key("query_note");
    write_optional_string(w, r.query_note);
    w.end_object();
  }
  w.end_array();
  w.key("notes");
  w.begin_array();
  for (const auto& n : report.notes) w.string(n);
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace brevanto::dns
