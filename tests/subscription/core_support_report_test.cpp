/*
 * Checks the report of which proxy entries sing-box, mihomo and Xray can run. Subscription text
 * goes through compute_core_support, which parses it and can fail, while core_support_of takes an
 * already parsed subscription and returns the report directly. Both results are held to the same
 * sums by expect_invariants, then compared with exact counts, labels and reasons. The first test
 * also pins the JSON text made from the report.
 */
#include "subscription/core_support_report.hpp"

#include <gtest/gtest.h>

namespace brevanto::subscription {
namespace {

// For each core, a recognized node is either counted as runnable or listed as unsupported, so the
// two add up to recognized. Entries that failed to parse stand outside that sum and appear in
// total_entries alone: 4 recognized plus 1 skipped gives 5 below.
void expect_invariants(const SubscriptionCoreSupport& report) {
  EXPECT_EQ(report.cores.singbox + report.unsupported.singbox.size(), report.recognized);
  EXPECT_EQ(report.cores.mihomo + report.unsupported.mihomo.size(), report.recognized);
  EXPECT_EQ(report.cores.xray + report.unsupported.xray.size(), report.recognized);
  EXPECT_EQ(report.total_entries, report.recognized + report.skipped.size());
}

TEST(ComputeCoreSupport, CountsWhatEachCoreRunsAndListsTheRest) {
  auto report = compute_core_support(
      "proxies:\n"
      "  - {name: t, type: trojan, server: t.example, port: 443, password: p}\n"
      "  - {name: legacy, type: SSR, server: r.example, port: 1}\n"
      "  - {name: q, type: TUIC, server: q.example, port: 443, uuid: u}\n"
      "  - {name: q, type: tuic, server: q2.example, port: 443, uuid: u}\n"
      "  - {name: broken, type: vmess, server: v.example, port: 443}\n");
  ASSERT_TRUE(report.has_value()) << report.error().message();
  expect_invariants(*report);
  EXPECT_EQ(report->format, SubscriptionFormat::ClashYaml);
  EXPECT_EQ(report->recognized, 4u);
  EXPECT_EQ(report->total_entries, 5u);
  // Trojan runs on all three cores, the two TUIC nodes on sing-box and mihomo, and the SSR node on
  // mihomo alone, which gives 3, 4 and 1.
  EXPECT_EQ(report->cores, (PerCore<std::uint64_t>{.singbox = 3, .mihomo = 4, .xray = 1}));
  const std::string unknown = "未建模类型：仅 mihomo 支持原文透传（多核模式可委托 mihomo）";
  EXPECT_EQ(report->unsupported.singbox, (std::vector<UnsupportedEntry>{{"legacy", "SSR", unknown}}));
  // Two nodes named q both stay, so entries are not merged by name. The label keeps the spelling
  // of the source, "TUIC" beside "tuic".
  EXPECT_EQ(report->unsupported.xray, (std::vector<UnsupportedEntry>{{"legacy", "SSR", "Xray 不支持该协议"},
                                                                     {"q", "TUIC", "Xray 不支持该协议"},
                                                                     {"q", "tuic", "Xray 不支持该协议"}}));
  EXPECT_TRUE(report->unsupported.mihomo.empty());
  EXPECT_EQ(report->skipped, (std::vector<SkippedEntry>{{"broken", "vmess: missing uuid"}}));

  const auto json = core_support_to_json(*report);
  // The prefix and suffix checks pin the key order and the empty mihomo list, and leave the long
  // sing-box reason to the struct comparison above.
  EXPECT_TRUE(json.starts_with(
      R"({"format":"clash_yaml","total_entries":5,"recognized":4,"cores":{"singbox":3,"mihomo":4,"xray":1},)"
      R"("unsupported":{"singbox":[{"name":"legacy","type_label":"SSR","reason":")"))
      << json;
  EXPECT_TRUE(json.ends_with(R"(],"mihomo":[],"xray":[)"
                             R"({"name":"legacy","type_label":"SSR","reason":"Xray 不支持该协议"},)"
                             R"({"name":"q","type_label":"TUIC","reason":"Xray 不支持该协议"},)"
                             R"({"name":"q","type_label":"tuic","reason":"Xray 不支持该协议"}]},)"
                             R"("skipped":[{"name":"broken","reason":"vmess: missing uuid"}]})"))
      << json;
}

TEST(ComputeCoreSupport, LabelsNodesByTheirSourceElseTheirProtocol) {
  ParsedSubscription parsed{.format = SubscriptionFormat::Manual};
  parsed.nodes.push_back(ProxyNode{.name = "raw", .protocol = Protocol::Unknown, .raw = "x"});
  parsed.nodes.push_back(ProxyNode{.name = "form", .protocol = Protocol::Unknown, .source = "manual"});
  const auto report = core_support_of(parsed);
  expect_invariants(report);
  ASSERT_EQ(report.unsupported.singbox.size(), 2u);
  EXPECT_EQ(report.unsupported.singbox[0].type_label, "unknown");
  EXPECT_EQ(report.unsupported.singbox[1].type_label, "manual");
  // Of the two Unknown nodes one counts for mihomo, while sing-box lists both.
  EXPECT_EQ(report.cores.mihomo, 1u);

  auto all_run = compute_core_support("trojan://p@a.example:443#A\ntrojan://p@b.example:443#B");
  ASSERT_TRUE(all_run.has_value());
  expect_invariants(*all_run);
  EXPECT_EQ(all_run->cores, (PerCore<std::uint64_t>{2, 2, 2}));
  EXPECT_TRUE(all_run->skipped.empty());
}

TEST(ComputeCoreSupport, PassesOnTheParseFailure) {
  auto report = compute_core_support("hello");
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().kind, AppErrorKind::SubscriptionParse);
  // Empty text has its own error, distinct from the parse error for text of no known format.
  EXPECT_EQ(compute_core_support("").error(), AppError::empty_subscription());
}

}  // namespace
}  // namespace brevanto::subscription
