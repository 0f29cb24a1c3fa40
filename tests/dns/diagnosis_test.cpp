/*
 * Runs whole diagnoses against a fake core and checks the parts they are made of. run() passes the
 * fixture's snapshot and core to run_dns_diagnosis, which gives every kept domain a configured
 * path, a live answer, or a note on why there is none. Tests set the core's state and answers
 * first, then read the report and, where it matters, the list of names the core was asked for.
 * Separate tests cover domain clean-up, response code texts, the pairing of answers with names,
 * and the JSON output.
 */
#include "dns/diagnosis.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "json/parse.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::dns {
namespace {

// A core whose state the test sets; queries answer from a table by name.
class FakeCore final : public DnsDiagCore {
 public:
  bool running = true;
  // Present by default so that live queries go ahead; a test resets it to model a configuration
  // without a controller.
  std::optional<ControllerAccess> access = ControllerAccess{.host = "127.0.0.1", .port = 9, .secret = "s"};
  // Keys are compared exactly, including case, so a key must be spelled as the diagnosis passes
  // the name on.
  std::map<std::string, std::expected<DnsQueryResponse, AppError>> answers;
  // Holds "name/type" for each query. Writes take the mutex but tests read it bare, so it may be
  // read only after a run has returned.
  std::vector<std::string> asked;

  bool is_core_running() override { return running; }
  std::optional<ControllerAccess> controller() override { return access; }
  std::expected<DnsQueryResponse, AppError> dns_query(const ControllerAccess&, std::string_view name,
                                                      std::string_view type, std::chrono::milliseconds) override {
    // Lets queries come in from several threads at once. Their order in the list is then open,
    // which is why a test searches it and does not compare positions.
    std::lock_guard lock(mutex_);
    asked.push_back(std::string(name) + "/" + std::string(type));
    auto it = answers.find(std::string(name));
    // A name without an entry acts as a failed query, so a test gets the error path simply by not
    // adding an answer.
    if (it == answers.end()) return std::unexpected(AppError::core("clash_api: no answer"));
    return it->second;
  }

 private:
  std::mutex mutex_;
};

class Diagnosis : public ::testing::Test {
 protected:
  Diagnosis() {
    // Mixed case on purpose: the report has to repeat this text as given, although the core is
    // still recognized.
    snapshot.core_type = "SingBox";
    // Marks the configuration as made by the application, which is what allows paths to be worked
    // out.
    snapshot.runtime_source = "generated";
    snapshot.data_dir = dir.path();
    snapshot.dns.fake_ip.enabled = false;
    snapshot.hosts_file = dir.path() / "no-hosts";
  }
  DnsDiagnosisReport run(std::vector<std::string> domains) { return run_dns_diagnosis(snapshot, core, domains); }

  testing::TempDir dir;
  DnsDiagSnapshot snapshot;
  FakeCore core;
};

TEST(NormalizeDiagnosisDomain, KeepsTheHostOfAUrl) {
  // Blanks, scheme, path and port are removed, but the capitals stay, because the live query uses
  // the name as typed.
  EXPECT_EQ(normalize_diagnosis_domain(" https://WWW.Example.com:8443/path?q "), "WWW.Example.com");
  EXPECT_EQ(normalize_diagnosis_domain("http://a.example/x:y"), "a.example");
  for (std::string_view empty : {"", "  ", ".", "http://", "https:///x"}) {
    SCOPED_TRACE(empty);
    EXPECT_EQ(normalize_diagnosis_domain(empty), std::nullopt);
  }
  std::vector<std::string> many = {"https://Case.example/x", "case.EXAMPLE", ""};
  // With the three above this makes 73 inputs. The blank one is dropped and "case.EXAMPLE" repeats
  // the first apart from case, leaving 71 for a limit of 64: Case.example and then d0 to d62.
  for (int i = 0; i < 70; ++i) many.push_back("d" + std::to_string(i) + ".example");
  const auto kept = keep_diagnosis_domains(many);
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept[0], "Case.example");
  EXPECT_EQ(kept[63], "d62.example");
}

TEST(DnsRcodeText, NamesTheKnownCodes) {
  EXPECT_EQ(dns_rcode_text(0), "NOERROR");
  EXPECT_EQ(dns_rcode_text(3), "NXDOMAIN");
  EXPECT_EQ(dns_rcode_text(5), "REFUSED");
  // A code without a known name is shown by its number.
  EXPECT_EQ(dns_rcode_text(9), "RCODE 9");
}

TEST(CollectDnsDiagnoses, PairsNamesWithTheirAnswersInRequestOrder) {
  std::map<std::string, DnsLiveQuery> live;
  live["b"] = DnsLiveQuery{.ok = true, .status_code = 0, .status_text = "NOERROR"};
  // Nobody asks for this name, so its entry must still be in the map afterwards.
  live["other"] = DnsLiveQuery{};
  // The map is changed by the call: the answer for "b" is taken out of it. A null analyzer means
  // that no result gets a path.
  const auto results = collect_dns_diagnoses({"a", "b", "c"}, nullptr, live, std::string("note"));
  ASSERT_EQ(results.size(), 3u);
  // The note explains a lacking answer, so "a" and "c" carry it while "b", which has one, does
  // not.
  EXPECT_EQ(results[0].query_note, "note");
  EXPECT_FALSE(results[0].query);
  EXPECT_TRUE(results[1].query);
  EXPECT_EQ(results[1].query_note, std::nullopt);
  EXPECT_EQ(results[2].query_note, "note");
  EXPECT_FALSE(results[2].path);
  EXPECT_EQ(live.size(), 1u);  // only the used answer is taken
  EXPECT_EQ(collect_dns_diagnoses({"x"}, nullptr, live, std::nullopt)[0].query_note, std::nullopt);
}

TEST_F(Diagnosis, NoLiveQueryWhenTheCoreCannotAnswer) {
  struct Case {
    std::string_view name;
    bool running;
    bool controller;
    std::string_view core, note;
  };
  // The rows also fix which reason wins. Xray is refused even with a controller, and without one
  // it still gives the xray note rather than the one about the controller.
  const Case cases[] = {
      {"stopped", false, true, "singbox", "内核未运行，仅展示配置路径"},
      {"xray with a controller", true, true, "xray", "Xray 内核无 DNS 查询 API，仅展示配置路径"},
      {"xray without", true, false, "xray", "Xray 内核无 DNS 查询 API，仅展示配置路径"},
      {"no controller", true, false, "mihomo", "当前配置未启用 Clash API，无法实时查询"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core.running = c.running;
    // The access is never put back, so rows that need a controller have to stand before those that
    // do not.
    if (!c.controller) core.access.reset();
    snapshot.core_type = c.core;
    const auto report = run({"a.example"});
    EXPECT_EQ(report.running, c.running);
    ASSERT_EQ(report.results.size(), 1u);
    EXPECT_EQ(report.results[0].query_note, c.note);
    EXPECT_TRUE(report.results[0].path);
  }
  // Checked after the loop, so it covers all rows: not a single query went out.
  EXPECT_TRUE(core.asked.empty());
}

TEST_F(Diagnosis, LiveAnswersFillEachResult) {
  core.answers["Ok.example"] =
      DnsQueryResponse{.status = 0, .answers = {{.name = "ok.example.", .type = 1, .ttl = 60, .data = "192.0.2.1"}}};
  core.answers["gone.example"] = DnsQueryResponse{.status = 3};
  // The URL is reduced to "Ok.example", which is the key set above; "down.example" has no entry
  // and so fails.
  const auto report = run({"https://Ok.example/", "gone.example", "down.example"});
  ASSERT_EQ(report.results.size(), 3u);
  const auto& ok = *report.results[0].query;
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.status_text, "NOERROR");
  ASSERT_EQ(ok.answers.size(), 1u);
  EXPECT_EQ(ok.answers[0].data, "192.0.2.1");
  const auto& gone = *report.results[1].query;
  // The core did answer, only with a code other than 0. So ok is false while error stays empty,
  // since the query itself worked.
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.status_code, 3);
  EXPECT_EQ(gone.status_text, "NXDOMAIN");
  EXPECT_EQ(gone.error, std::nullopt);
  const auto& down = *report.results[2].query;
  // Without a response there is no code; -1 and an empty text stand in for it, and the reason is
  // in error.
  EXPECT_EQ(down.status_code, -1);
  EXPECT_EQ(down.status_text, "");
  EXPECT_EQ(down.error, "core error: clash_api: no answer");
  // A failed query still counts as a query, so the note for lacking answers is not used.
  EXPECT_EQ(report.results[2].query_note, std::nullopt);
  // The live query asks for the name as typed; the path explains it lowered.
  EXPECT_NE(std::find(core.asked.begin(), core.asked.end(), "Ok.example/A"), core.asked.end());
  EXPECT_EQ(report.core_type, "SingBox");
}

TEST_F(Diagnosis, CustomConfigurationHasNoPathsAndApproximatedSetsAreNamed) {
  snapshot.runtime_source = "singbox:sub-1";
  for (std::string id : {"one", "two"}) {
    // The regex is what makes the set approximate; the plain domain beside it gives the set
    // something to match, so it is kept and not dropped.
    const auto path = dir.write("remote-rule-sets/" + id + ".json", R"({"rules":[{"domain_regex":["x"],"domain":["a"]}]})");
    RuleSet set{.id = id, .name = "Set " + id};
    set.remote = RemoteRuleSetConfig{.url = "https://example.com/" + id, .local_path = path.string()};
    snapshot.rule_sets.push_back(set);
  }
  const auto report = run({"a.example"});
  // Both sets share one note, their names joined by "、", and it comes before the note on the
  // custom configuration.
  EXPECT_EQ(report.notes, (std::vector<std::string>{"规则集 Set one、Set two 的成员按本地缓存近似判定，内核以自身数据为准",
                                                    "自定义配置：查询路径推演不可用（配置非应用生成）"}));
  EXPECT_FALSE(report.results[0].path);
  EXPECT_TRUE(report.results[0].query);  // live queries still run
}

TEST_F(Diagnosis, ReportIsWrittenWithEveryKeyInOrder) {
  // With the core stopped there is no query and hence no elapsed time, so the whole text can be
  // compared.
  core.running = false;
  snapshot.dns.rules_enabled = true;
  snapshot.dns.rules = {{.id = "b", .matcher = DomainMatcher::Domain, .payload = "x.example", .action = DnsAction::Block}};
  const auto text = serialize_dns_diagnosis(run({"x.example"}));
  // Absent values are written as null and empty lists as [], so a reader finds the same keys in
  // each report.
  EXPECT_EQ(text,
            R"({"core_type":"SingBox","running":false,"runtime_source":"generated","results":[{"domain":"x.example",)"
            R"("path":{"strategy":"block","servers":[],"via_proxy":false,"matched_by":"DNS 规则（精确 x.example）",)"
            R"("approx":false,"note":null},"query":null,"query_note":"内核未运行，仅展示配置路径"}],"notes":[]})");
  DnsDiagnosisReport with_query;
  // The 12 is the elapsed time handed in, which keeps the output fixed. Only the query part is
  // searched for, because the rest of this report is left at its defaults.
  with_query.results.push_back({.domain = "a", .query = live_query_of(DnsQueryResponse{.status = 0, .answers = {{"a.", 1, 5, "192.0.2.9"}}}, 12)});
  EXPECT_NE(serialize_dns_diagnosis(with_query).find(
                R"("query":{"ok":true,"status_code":0,"status_text":"NOERROR","answers":[{"name":"a.","type":1,"ttl":5,"data":"192.0.2.9"}],"elapsed_ms":12,"error":null})"),
            std::string::npos);
}

}  // namespace
}  // namespace brevanto::dns
