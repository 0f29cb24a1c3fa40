/*
 * Checks how a DNS path is explained for a domain under the sing-box, xray and mihomo cores. The
 * fixture holds one snapshot that each test edits, and explain() turns it into a fresh analyzer
 * before asking about a name. Precedence is pinned by putting competing sources into one snapshot
 * and reading matched_by, which names the winner. Cached rule sets have to be written to the
 * temporary folder before the analyzer is built, because their content shows up in its entries.
 * The last tests call the name and label helpers without a snapshot.
 */
#include "dns/diag_analyzer.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace brevanto::dns {
namespace {

using testing::TempDir;

Rule domain_rule(RuleType type, std::string payload) {
  // Braced initializers run left to right, so id copies the payload before the move empties it.
  return {.id = payload, .type = type, .payload = std::move(payload), .enabled = true};
}

// The defaults give a proxied set that resolves remotely, so a test spells out only the strategy
// it is about. The set has no remote part; its rules come straight from the vector.
RuleSet local_set(std::string name, std::vector<Rule> rules, RuleSetStrategy strategy = RuleSetStrategy::Proxy,
                  RuleSetDnsStrategy dns = RuleSetDnsStrategy::Remote) {
  return {.id = name, .name = name, .strategy = strategy, .dns_strategy = dns, .rules = std::move(rules)};
}

class DiagAnalyzer : public ::testing::Test {
 protected:
  DiagAnalyzer() {
    snapshot.core_type = "singbox";
    snapshot.data_dir = dir.path();
    // With FakeIP on, plain names would be answered from the pool and never reach the default path
    // that most tests compare against.
    snapshot.dns.fake_ip.enabled = false;
    // Names a file that no test creates, so the hosts file of the machine running the tests cannot
    // change a result.
    snapshot.hosts_file = dir.path() / "no-hosts";
  }
  DnsPathExplanation explain(std::string_view domain) {
    // Builds the analyzer anew on each call, so a test may change the snapshot between two calls
    // and see the effect.
    return explain_dns_path(build_dns_diag_analyzer(snapshot), domain);
  }
  void add_host(std::string domain, std::string addr) {
    // Entries count only as part of the enabled static hosts, so the helper sets the switch along
    // with the entry.
    snapshot.dns.hosts.enabled = true;
    snapshot.dns.hosts.entries.push_back({.id = domain, .domain = std::move(domain), .addr = std::move(addr)});
  }
  // A cached remote rule set in the cache folder (or `folder`).
  RuleSet remote_set(std::string id, std::string body, std::string folder = "remote-rule-sets") {
    // The file is really written, whichever folder is given. With another folder the body is still
    // valid and only its place is wrong, which isolates the folder check.
    const auto path = dir.write(folder + "/" + id + ".json", body);
    RuleSet set{.id = id, .name = "N-" + id};
    // The set's own rule list stays empty, so a match can only come from the JSON that local_path
    // points to.
    set.remote = RemoteRuleSetConfig{.url = "https://example.com/x", .local_path = path.string()};
    return set;
  }

  TempDir dir;
  DnsDiagSnapshot snapshot;
};

// Three things are normalized here: the payload "*.Example.com" becomes the suffix example.com,
// and the query "Example.COM." loses its capitals and its final dot. The static host for the same
// name must lose to the block.
TEST_F(DiagAnalyzer, SingboxBlockRuleSetWinsOverHostsAndRules) {
  snapshot.rule_sets.push_back(
      local_set("Ads", {domain_rule(RuleType::DomainSuffix, "*.Example.com")}, RuleSetStrategy::Block));
  add_host("example.com", "10.0.0.1");
  const auto path = explain("Example.COM.");
  // A blocked name is sent nowhere, hence the empty server list and via_proxy false.
  EXPECT_EQ(path, (DnsPathExplanation{.strategy = DnsPathStrategy::Block,
                                      .servers = {},
                                      .via_proxy = false,
                                      .matched_by = "规则集「Ads」（后缀 example.com）"}));
  EXPECT_EQ(explain("www.example.com").strategy, DnsPathStrategy::Block);
  // A suffix matches whole labels only. The text badexample.com ends in example.com, but no dot
  // precedes it, so the default path applies.
  EXPECT_EQ(explain("badexample.com").strategy, DnsPathStrategy::Remote);
}

TEST_F(DiagAnalyzer, XrayAndMihomoAskTheHostsFirstAndIgnoreTheBlock) {
  snapshot.rule_sets.push_back(local_set("Ads", {domain_rule(RuleType::DomainSuffix, "example.com")},
                                         RuleSetStrategy::Block, RuleSetDnsStrategy::Remote));
  add_host("example.com", "10.0.0.1");
  // The padded, capitalized " Mihomo " must be recognized like the plain name, so the core type is
  // trimmed and lowered before it is compared.
  for (std::string_view core : {"xray", " Mihomo "}) {
    SCOPED_TRACE(core);
    snapshot.core_type = core;
    EXPECT_EQ(explain("example.com"), (DnsPathExplanation{.strategy = DnsPathStrategy::Hosts,
                                                          .servers = {"10.0.0.1（静态映射）"},
                                                          .matched_by = "Hosts 静态映射（精确域名）"}));
  }
  snapshot.core_type = "xray";
  // The static host covers only the exact name, so www falls through to the rule set. Its Block
  // strategy is ignored under xray and its DNS strategy, Remote, decides. Only the first remote
  // server is listed; the second appears in the note as the fallback.
  EXPECT_EQ(explain("www.example.com"),
            (DnsPathExplanation{.strategy = DnsPathStrategy::Remote,
                                .servers = {"https://1.1.1.1/dns-query（DoH · 经主出站）"},
                                .via_proxy = true,
                                .matched_by = "规则集「Ads」（后缀 example.com）",
                                .note = "Xray 池内顺序回退（https://8.8.8.8/dns-query 备援）"}));
}

TEST_F(DiagAnalyzer, MihomoKeywordMatchesFallBackWithAPendingNote) {
  snapshot.core_type = "mihomo";
  // The keyword set comes first on purpose: the second query below matches both sets, and the
  // later exact rule still has to win.
  snapshot.rule_sets.push_back(local_set("K", {domain_rule(RuleType::DomainKeyword, "tube")}));
  snapshot.rule_sets.push_back(
      local_set("E", {domain_rule(RuleType::Domain, "tube.example")}, RuleSetStrategy::Proxy, RuleSetDnsStrategy::Local));
  // "mytube.example" contains "tube", but mihomo has no DNS policy form for keywords. The match is
  // therefore only remembered, the name takes the default path, and the note tells which rule was
  // passed over.
  const auto fallback = explain("mytube.example");
  EXPECT_EQ(fallback.strategy, DnsPathStrategy::Remote);
  EXPECT_EQ(fallback.note, "mihomo 并发竞速整池；关键词规则在 mihomo 下无 DNS 策略形式（规则集「K」（关键词 tube）），回落默认解析");
  // "tube.example" contains the keyword too, yet the exact rule of the second set gives a real
  // path. The remembered keyword note must then be dropped, which the nullopt check below
  // confirms.
  const auto exact = explain("tube.example");
  EXPECT_EQ(exact.strategy, DnsPathStrategy::Local);
  EXPECT_EQ(exact.servers, std::vector<std::string>{"system（系统解析）"});
  EXPECT_EQ(exact.matched_by, "规则集「E」（精确 tube.example）");
  EXPECT_EQ(exact.note, std::nullopt);
}

TEST_F(DiagAnalyzer, DnsRulesMatchByTheirMatcher) {
  snapshot.dns.rules_enabled = true;
  // Each rule tests one trait of matching: an upper-case keyword, a suffix with blanks and a
  // wildcard, a disabled rule, a leading dot with a non-ASCII letter, and a plain keyword. "ADS"
  // cannot match because names are lowered while keywords are not.
  snapshot.dns.rules = {
      {.id = "1", .matcher = DomainMatcher::DomainKeyword, .payload = "ADS", .action = DnsAction::Block},
      {.id = "2", .matcher = DomainMatcher::DomainSuffix, .payload = " *.cn.example ", .action = DnsAction::Domestic},
      {.id = "3", .enabled = false, .matcher = DomainMatcher::Domain, .payload = "off.example", .action = DnsAction::Block},
      {.id = "4", .matcher = DomainMatcher::Domain, .payload = ".Bücher.example", .action = DnsAction::Local},
      {.id = "5", .matcher = DomainMatcher::DomainKeyword, .payload = "track", .action = DnsAction::Block},
  };
  struct Case {
    std::string_view domain;
    DnsPathStrategy strategy;
    std::string_view matched_by;
  };
  // The suffix " *.cn.example " is reduced to cn.example, so it covers cn.example and a.cn.example
  // but not xcn.example. For the exact rule, both payload and query are converted to the same xn--
  // form, which is also the form shown in matched_by.
  const Case cases[] = {
      {"ads.example", DnsPathStrategy::Remote, "默认解析（dns_final = remote）"},  // keywords keep their case
      {"a.cn.example", DnsPathStrategy::Domestic, "DNS 规则（后缀 cn.example）"},
      {"cn.example", DnsPathStrategy::Domestic, "DNS 规则（后缀 cn.example）"},
      {"xcn.example", DnsPathStrategy::Remote, "默认解析（dns_final = remote）"},
      {"off.example", DnsPathStrategy::Remote, "默认解析（dns_final = remote）"},
      {"BÜCHER.example", DnsPathStrategy::Local, "DNS 规则（精确 xn--bcher-kva.example）"},
      {"tracker.example", DnsPathStrategy::Block, "DNS 规则（关键词 track）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    const auto path = explain(c.domain);
    EXPECT_EQ(path.strategy, c.strategy);
    EXPECT_EQ(path.matched_by, c.matched_by);
  }
  // Under sing-box one domestic server is listed, whereas mihomo lists its whole pool, as
  // DefaultPathNotesPerCore shows.
  EXPECT_EQ(explain("a.cn.example").servers, std::vector<std::string>{"223.5.5.5（UDP 明文 · 直连）"});
  snapshot.core_type = "xray";  // blocking DNS rules have no form there
  EXPECT_EQ(explain("tracker.example").strategy, DnsPathStrategy::Remote);
}

TEST_F(DiagAnalyzer, FakeIpPoolAndItsBypass) {
  snapshot.dns.fake_ip = default_fake_ip_config();
  // Added to the default bypass list, not replacing it, so the built-in "lan" suffix is still
  // there for the loop below.
  snapshot.dns.fake_ip.bypass.push_back("*.corp.example");
  // A bypass suffix covers the bare name itself as well as names below it, again without regard to
  // case or a final dot.
  for (std::string_view name : {"lan", "nas.lan", "Printer.LAN."}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(explain(name), (DnsPathExplanation{.strategy = DnsPathStrategy::Local,
                                                 .servers = {"系统解析（dns-local）"},
                                                 .matched_by = "FakeIP 旁路后缀（lan）"}));
  }
  EXPECT_EQ(explain("x.corp.example").matched_by, "FakeIP 旁路后缀（corp.example）");
  EXPECT_EQ(explain("example.com"), (DnsPathExplanation{.strategy = DnsPathStrategy::FakeIp,
                                                        .servers = {"FakeIP 池（198.18.0.0/15）"},
                                                        .matched_by = "A/AAAA 查询（FakeIP 启用）"}));
}

TEST_F(DiagAnalyzer, FakeIpCountsPerCore) {
  struct Case {
    std::string_view core;
    bool fake, tun;
    DnsPathStrategy strategy;
  };
  // Mihomo goes by the TUN switch here: it reports FakeIP with TUN on although the FakeIP setting
  // is off. Xray with FakeIP on but TUN off still resolves remotely.
  const Case cases[] = {
      {"mihomo", false, true, DnsPathStrategy::FakeIp}, {"mihomo", false, false, DnsPathStrategy::Remote},
      {"xray", true, false, DnsPathStrategy::Remote},   {"singbox", true, true, DnsPathStrategy::FakeIp},
  };
  for (const auto& c : cases) {
    // Mihomo occurs twice in the table, so the trace adds the flags to tell the rows apart.
    SCOPED_TRACE(std::string(c.core) + (c.fake ? " fake" : "") + (c.tun ? " tun" : ""));
    snapshot.core_type = c.core;
    snapshot.dns.fake_ip.enabled = c.fake;
    snapshot.tun_enabled = c.tun;
    EXPECT_EQ(explain("example.com").strategy, c.strategy);
  }
  // Relies on what the last row left behind, FakeIP and TUN both on. Only the core changes, and a
  // row added at the end with TUN off would break this check.
  snapshot.core_type = "mihomo";
  EXPECT_EQ(explain("example.com").note, "fake-ip-filter 内的后缀走真实解析");
}

TEST_F(DiagAnalyzer, DefaultPathNotesPerCore) {
  snapshot.core_type = "xray";
  snapshot.dns.fake_ip.enabled = true;
  snapshot.tun_enabled = true;
  // Even with TUN and FakeIP on, xray keeps the remote path and merely adds a second remark.
  // Remarks are joined by "；", the fallback remark first.
  EXPECT_EQ(explain("example.com").note,
            "Xray 池内顺序回退（https://8.8.8.8/dns-query 备援）；TUN + FakeIP 启用：A 查询可能由 fakedns 池直接应答");
  // Servers are trimmed and blank ones dropped, so this list shrinks to one entry.
  snapshot.dns.remote_dns = {" https://only.example/q ", ""};
  EXPECT_EQ(explain("example.com").servers, std::vector<std::string>{"https://only.example/q（DoH · 经主出站）"});

  snapshot.core_type = "mihomo";
  // Both switches go off again, since mihomo with TUN on would report FakeIP instead of the
  // default path.
  snapshot.dns.fake_ip.enabled = false;
  snapshot.tun_enabled = false;
  // Direct mode changes the label of the servers and clears via_proxy, while the strategy stays
  // Remote.
  snapshot.outbound_mode = OutboundMode::Direct;
  snapshot.dns.remote_dns = {"https://a.example/q", "https://b.example/q"};
  EXPECT_EQ(explain("example.com"),
            (DnsPathExplanation{.strategy = DnsPathStrategy::Remote,
                                .servers = {"https://a.example/q（DoH · 直连）", "https://b.example/q（DoH · 直连）"},
                                .via_proxy = false,
                                .matched_by = "默认解析（dns_final = remote）",
                                .note = "mihomo 并发竞速整池"}));
  // " CN " is trimmed, lowered and taken as another word for domestic; matched_by shows the
  // resolved word, not the typed one.
  snapshot.dns.dns_final = " CN ";
  const auto domestic = explain("example.com");
  EXPECT_EQ(domestic.matched_by, "默认解析（dns_final = domestic）");
  EXPECT_EQ(domestic.servers,
            (std::vector<std::string>{"223.5.5.5（UDP 明文 · 直连）", "119.29.29.29（UDP 明文 · 直连）"}));
}

TEST_F(DiagAnalyzer, CachedRuleSetsAreReadOnlyFromTheCacheFolder) {
  // Holds four rules: a plain suffix, one limited to query type 28, one that allows 1 and 28, and
  // an ad-guard pattern. The second must not match, because its list lacks type 1, while the third
  // does.
  const std::string body =
      R"({"version":2,"rules":[{"domain_suffix":["Geo.Example"]},{"domain":["aaaa.example"],"query_type":[28]},)"
      R"({"domain":["both.example"],"query_type":[1,28]},{"ad_guard_domain":["||ads.example^"]}]})";
  snapshot.rule_sets.push_back(remote_set("elsewhere", body, "other"));
  auto missing = remote_set("missing", body);
  // Points the path at a file in the right folder that was never written, so only the absence of
  // the file can exclude this set.
  missing.remote->local_path = (dir.path() / "remote-rule-sets" / "gone.json").string();
  snapshot.rule_sets.push_back(missing);
  // The file is readable, but a regex alone gives nothing to match with, so no entry results.
  snapshot.rule_sets.push_back(remote_set("regex-only", R"({"rules":[{"domain_regex":["^a"]}]})"));
  snapshot.rule_sets.push_back(remote_set("cached", body));

  // Built once and reused, so that the entries and the explanations below come from the same
  // state.
  const auto analyzer = build_dns_diag_analyzer(snapshot);
  // Four sets go in and one is left: the wrong folder, the absent file and the regex-only set each
  // drop out without an error.
  ASSERT_EQ(analyzer.rule_set_entries.size(), 1u);
  EXPECT_EQ(analyzer.approx_rule_sets, std::vector<std::string>{"N-cached"});  // ad_guard_domain approximates
  EXPECT_EQ(explain_dns_path(analyzer, "x.geo.example").matched_by, "规则集「N-cached」（后缀 geo.example）");
  // The flag belongs to the set as a whole. This name matched through a plain suffix, yet the
  // ad-guard rule elsewhere in the set makes the answer approximate.
  EXPECT_TRUE(explain_dns_path(analyzer, "x.geo.example").approx);
  EXPECT_EQ(explain_dns_path(analyzer, "aaaa.example").matched_by, "默认解析（dns_final = remote）");
  EXPECT_EQ(explain_dns_path(analyzer, "both.example").matched_by, "规则集「N-cached」（精确 both.example）");
  // "||ads.example^" was read as the suffix ads.example.
  EXPECT_EQ(explain_dns_path(analyzer, "ads.example").matched_by, "规则集「N-cached」（后缀 ads.example）");
}

TEST_F(DiagAnalyzer, XrayReadsOnlyTheGeositeListsAndAlwaysApproximates) {
  snapshot.core_type = "xray";
  const std::string body = R"({"rules":[{"domain_suffix":["cn.example"]}]})";
  // Both sets share one body, so only their ids can explain why the geoip one is left out.
  snapshot.rule_sets.push_back(remote_set("system-geoip-cn", body));
  snapshot.rule_sets.push_back(remote_set("system-geosite-cn", body));
  const auto analyzer = build_dns_diag_analyzer(snapshot);
  ASSERT_EQ(analyzer.rule_set_entries.size(), 1u);
  EXPECT_EQ(analyzer.rule_set_entries[0].name, "N-system-geosite-cn");
  // The body has nothing but a plain suffix, so the flag comes from the core being xray and not
  // from the content.
  EXPECT_TRUE(analyzer.rule_set_entries[0].approx);
  EXPECT_EQ(analyzer.approx_rule_sets, std::vector<std::string>{"N-system-geosite-cn"});
}

TEST(DomainToAsciiOrCopy, MapsOrKeepsTheName) {
  EXPECT_EQ(domain_to_ascii_or_copy("WWW.Example.COM"), "www.example.com");
  EXPECT_EQ(domain_to_ascii_or_copy("bücher.example"), "xn--bcher-kva.example");
  // A name that cannot be converted comes back untouched, even with its capital E, whereas a
  // converted name is lowered.
  EXPECT_EQ(domain_to_ascii_or_copy("xn--zz.Example"), "xn--zz.Example");
}

TEST(DnsLabels, FormatEveryElement) {
  const std::vector<std::string> servers = {"https://a/q", "https://b/q"};
  // The second argument marks a direct connection. The proxied wording here differs from the one
  // in xray's explanations above, so the two texts must be changed separately.
  EXPECT_EQ(label_doh_servers(servers, false),
            (std::vector<std::string>{"https://a/q（DoH · 经代理）", "https://b/q（DoH · 经代理）"}));
  // Looks at the second element to show that labelling goes on past the first.
  EXPECT_EQ(label_doh_servers(servers, true)[1], "https://b/q（DoH · 直连）");
  EXPECT_TRUE(label_static_hosts({}).empty());
  EXPECT_TRUE(label_udp_servers({}).empty());
}

}  // namespace
}  // namespace brevanto::dns
