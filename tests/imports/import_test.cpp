#include "imports/import.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "domain/node_id.hpp"
#include "subscription/custom_config.hpp"
#include "subscription/detect.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::imports {
namespace {

using testing::FakeClock;
using testing::TempDir;

constexpr std::uint64_t k_import_gib = 1ull << 30;
constexpr std::string_view k_link_a = "trojan://pw@a.example:443#A";
constexpr std::string_view k_link_b = "trojan://pw@b.example:443#B";

ProxyNode trojan(std::string name, std::string server, std::string password = "pw") {
  ProxyNode node{.name = std::move(name),
                 .server = std::move(server),
                 .protocol = Protocol::Trojan,
                 .port = 443,
                 .config = proto::Trojan{.password = std::move(password)}};
  return assign_node_id(std::move(node));
}

std::vector<std::string> names_of(const std::vector<ProxyNode>& nodes) {
  std::vector<std::string> names;
  for (const auto& node : nodes) names.push_back(node.name);
  return names;
}

bool looks_like_subscription_id(const std::string& id) {
  static const std::regex k_hex32("[0-9a-f]{32}");
  return std::regex_match(id, k_hex32);
}

class ImportTest : public ::testing::Test {
 protected:
  FakeClock clock_{1'700'000'000'123};
};

// ---------------------------------------------------------------------------
// The common step.

TEST_F(ImportTest, BuildsTheRecordWithScopedIdsAndTheParsersSkippedEntries) {
  auto a = trojan("A", "a.example");
  a.latency_ms = 80;
  a.latency_at = 5;
  ParsedSubscription parsed{
      .nodes = {a, trojan("B", "b.example"), a}, .skipped = {{"line-3", "bad"}}, .format = SubscriptionFormat::UriList};
  const SubscriptionSource source = subscription_source::Url{"https://sub.example/x"};

  auto outcome = import_parsed_nodes("Mine", source, parsed, std::nullopt, ImportOrigin::Supplied, clock_);
  const Subscription expected{.id = derive_subscription_id(source, clock_),
                              .name = "Mine",
                              .source = source,
                              .last_update = 1'700'000'000,
                              .node_count = 2,
                              .enabled = true,
                              .format = "uri_list",
                              .skipped_count = 1};  // the dropped duplicate does not count
  EXPECT_EQ(outcome.subscription, expected);
  EXPECT_EQ(outcome.skipped, parsed.skipped);
  EXPECT_EQ(outcome.stored_text, std::nullopt);
  ASSERT_EQ(names_of(outcome.nodes), (std::vector<std::string>{"A", "B"}));
  for (const auto& node : outcome.nodes) {
    EXPECT_EQ(node.id, prefixed_node_id(node, expected.id));
    EXPECT_EQ(node.latency_ms, std::nullopt);
    EXPECT_EQ(node.latency_at, std::nullopt);
  }

  // The same nodes again keep their ids; another subscription gives others.
  auto again = import_parsed_nodes("Mine", source, parsed, expected.id, ImportOrigin::Supplied, clock_);
  EXPECT_EQ(again.nodes, outcome.nodes);
  auto elsewhere = import_parsed_nodes("Other", source, parsed, "other-id", ImportOrigin::Supplied, clock_);
  EXPECT_EQ(elsewhere.subscription.id, "other-id");
  EXPECT_NE(elsewhere.nodes[0].id, outcome.nodes[0].id);

  FakeClock before_epoch(-5'000);
  EXPECT_EQ(
      import_parsed_nodes("x", source, parsed, "id", ImportOrigin::Supplied, before_epoch).subscription.last_update, 0);
}

TEST_F(ImportTest, KeepsOneServerUnderTwoNamesAndRewritesTheClashingId) {
  testing::clear_app_log();
  ParsedSubscription parsed{.nodes = {trojan("Route 1", "a.example"), trojan("Route 2", "a.example")}};
  auto outcome =
      import_parsed_nodes("s", subscription_source::Text{"t"}, parsed, "sub", ImportOrigin::Supplied, clock_);
  ASSERT_EQ(outcome.nodes.size(), 2u);
  EXPECT_EQ(outcome.nodes[0].id, prefixed_node_id(outcome.nodes[0], "sub"));
  EXPECT_NE(node_outbound_tag(outcome.nodes[0].id), node_outbound_tag(outcome.nodes[1].id));
  EXPECT_EQ(testing::app_log_messages("import", LogLevel::Warn),
            (std::vector<std::string>{"1 个节点与同订阅节点标识冲突，已改写 id 以避免 tag 重复"}));
}

TEST_F(ImportTest, DropsInformationNodesOfAFetchedBodyAndRenamesThemElsewhere) {
  ParsedSubscription parsed{
      .nodes = {trojan("剩余流量：10 GB", "info.example", "1"), trojan("套餐到期：2025-12-31", "info.example", "2"),
                trojan("香港 01", "hk.example")},
      .format = SubscriptionFormat::ClashYaml};
  const SubscriptionSource source = subscription_source::Text{"t"};

  auto fetched = import_parsed_nodes("s", source, parsed, "id", ImportOrigin::Fetched, clock_);
  EXPECT_EQ(names_of(fetched.nodes), (std::vector<std::string>{"香港 01"}));
  EXPECT_EQ(fetched.subscription.node_count, 1u);
  EXPECT_EQ(fetched.subscription.skipped_count, 0u);
  EXPECT_EQ(fetched.subscription.traffic,
            (SubscriptionTraffic{.quota_remaining = 10 * k_import_gib, .expire = 1767139200}));

  auto supplied = import_parsed_nodes("s", source, parsed, "id", ImportOrigin::Supplied, clock_);
  EXPECT_EQ(names_of(supplied.nodes),
            (std::vector<std::string>{"trojan-info.example-443", "trojan-info.example-443", "香港 01"}));
  EXPECT_EQ(supplied.subscription.traffic, std::nullopt);

  // Renamed information nodes of one server and credential are duplicates.
  parsed.nodes[1] = trojan("官网", "info.example", "1");
  auto renamed = import_parsed_nodes("s", source, parsed, "id", ImportOrigin::Supplied, clock_);
  EXPECT_EQ(renamed.nodes.size(), 2u);

  // Every node an information node: an empty, yet valid, outcome.
  ParsedSubscription only_info{.nodes = {trojan("官网", "info.example")}};
  EXPECT_TRUE(import_parsed_nodes("s", source, only_info, "id", ImportOrigin::Fetched, clock_).nodes.empty());
}

// ---------------------------------------------------------------------------
// Ids.

TEST_F(ImportTest, DerivesOneIdPerSource) {
  const auto id = [this](SubscriptionSource source) { return derive_subscription_id(source, clock_); };
  const auto url = [&id](std::string text) { return id(subscription_source::Url{std::move(text)}); };

  const auto base = url("https://sub.example/api?token=1");
  EXPECT_TRUE(looks_like_subscription_id(base)) << base;
  for (auto same : {"https://sub.example:443/api?token=1", "https://sub.example/api?token=1#frag",
                    "  HTTPS://SUB.example/api?token=1 "})
    EXPECT_EQ(url(same), base) << same;
  EXPECT_EQ(url("http://sub.example"), url("http://sub.example:80/"));
  EXPECT_NE(url("https://sub.example:8443/api?token=1"), base);
  EXPECT_NE(url("https://sub.example/api?token=2"), base);
  EXPECT_EQ(url(" not a url "), url("not a url"));

  EXPECT_NE(id(subscription_source::File{"/a"}), id(subscription_source::Text{"/a"}));
  EXPECT_EQ(id(subscription_source::Node{std::string(k_link_a)}), id(subscription_source::Node{std::string(k_link_a)}));
  EXPECT_NE(id(subscription_source::Custom{"{}", CustomConfigKind::Singbox}),
            id(subscription_source::Custom{"{}", CustomConfigKind::Xray}));

  // Nodes from the form have nothing to be told apart by but the time.
  const auto form_first = id(subscription_source::Node{});
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_NE(id(subscription_source::Node{}), form_first);
}

TEST_F(ImportTest, UniqueIdAvoidsEveryStoredId) {
  std::vector<Subscription> stored(1);
  stored[0].id = "abc";
  EXPECT_EQ(unique_subscription_id(stored, "fresh", clock_), "fresh");
  const auto other = unique_subscription_id(stored, "abc", clock_);
  EXPECT_NE(other, "abc");
  EXPECT_TRUE(looks_like_subscription_id(other)) << other;
}

// ---------------------------------------------------------------------------
// The imports.

TEST_F(ImportTest, SingleNodeFromALinkOrElseTheForm) {
  ManualNodeDraft form{.protocol = "trojan", .server = "f.example", .port = 8443, .password = "pw"};

  auto linked = import_single_node(std::nullopt, std::string("  ") + std::string(k_link_a) + "\n", form, "id", clock_);
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  EXPECT_EQ(linked->subscription.name, "A");
  EXPECT_EQ(linked->subscription.source, SubscriptionSource(subscription_source::Node{std::string(k_link_a)}));
  EXPECT_EQ(linked->subscription.format, "uri_list");

  auto named = import_single_node("  Home  ", k_link_a, std::nullopt, "id", clock_);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->subscription.name, "Home");
  EXPECT_EQ(names_of(named->nodes), (std::vector<std::string>{"Home"}));

  auto from_form = import_single_node(" ", " \t", form, "id", clock_);
  ASSERT_TRUE(from_form.has_value()) << from_form.error().message();
  EXPECT_EQ(from_form->subscription.source, SubscriptionSource(subscription_source::Node{}));
  EXPECT_EQ(from_form->subscription.format, "manual");
  EXPECT_EQ(from_form->subscription.name, "trojan-f.example-8443");
  EXPECT_FALSE(from_form->subscription.auto_update);
  EXPECT_EQ(from_form->stored_text, std::nullopt);

  struct Failure {
    std::string_view name;
    std::optional<std::string_view> uri;
    std::optional<ManualNodeDraft> form;
    std::string message;
  };
  const Failure failures[] = {
      {"link of spaces, no form", "   ", std::nullopt,
       "subscription parse error: node requires a share URI or a filled form"},
      {"nothing", std::nullopt, std::nullopt, "subscription parse error: node requires a share URI or a filled form"},
      {"unreadable link, form ignored", "bogus://x", form, "no proxies found in subscription"},
      {"form without server", std::nullopt, ManualNodeDraft{.protocol = "trojan", .port = 1},
       "invalid proxy entry 'node': server is required"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    auto outcome = import_single_node(std::nullopt, f.uri, f.form, "id", clock_);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), f.message);
  }
}

TEST_F(ImportTest, PastedTextIsTrimmedNamedAndKept) {
  const std::string text =
      "\n " + std::string(k_link_a) + "\n" + std::string(k_link_a) + "\n" + std::string(k_link_b) + " \n\t";
  auto outcome = import_subscription_text(std::nullopt, text, std::nullopt, clock_);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  const std::string trimmed = std::string(k_link_a) + "\n" + std::string(k_link_a) + "\n" + std::string(k_link_b);
  EXPECT_EQ(outcome->subscription.name, "多节点");
  EXPECT_EQ(outcome->subscription.source, SubscriptionSource(subscription_source::Text{trimmed}));
  EXPECT_EQ(outcome->subscription.id, derive_subscription_id(subscription_source::Text{trimmed}, clock_));
  EXPECT_EQ(outcome->stored_text, trimmed);
  EXPECT_EQ(names_of(outcome->nodes), (std::vector<std::string>{"A", "B"}));  // the repeated link once
  EXPECT_EQ(import_subscription_text(" Mine ", text, "id", clock_)->subscription.name, "Mine");
}

TEST_F(ImportTest, PastedTextLimitCountsTheTrimmedBytes) {
  // A link and a comment line that fill the limit exactly.
  std::string text = std::string(k_link_a) + "\n#";
  text.resize(k_max_import_bytes, 'x');
  auto at_limit = import_subscription_text(std::nullopt, "  \n" + text + "\n\n", "id", clock_);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
  EXPECT_EQ(at_limit->stored_text->size(), k_max_import_bytes);

  auto over = import_subscription_text(std::nullopt, text + "x", "id", clock_);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "io error: config too large (8388609 bytes, max 8388608)");
}

TEST_F(ImportTest, PastedTextFailures) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \n\t ", "empty subscription content"},
      {"# only a comment\nhttp-not-a-link",
       "subscription parse error: unable to detect format (expected sing-box JSON, "
       "Clash YAML/JSON, or proxy URI list)"},
      {"trojan://@a.example:1", "no proxies found in subscription"},
  };
  for (const auto& [text, message] : cases) {
    auto outcome = import_subscription_text("n", text, "id", clock_);
    ASSERT_FALSE(outcome.has_value()) << text;
    EXPECT_EQ(outcome.error().message(), message);
  }
}

TEST_F(ImportTest, LocalFileIsImportedAsItsText) {
  TempDir dir;
  const auto path = dir.write("home.yaml", "\n" + std::string(k_link_a) + "\n");
  auto outcome = import_local_config_file(std::nullopt, path, std::nullopt, clock_);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->subscription.name, "home");
  EXPECT_EQ(outcome->subscription.source, SubscriptionSource(subscription_source::Text{std::string(k_link_a)}));
  EXPECT_EQ(outcome->stored_text, std::string(k_link_a));
  EXPECT_EQ(import_local_config_file("  Mine ", path, "id", clock_)->subscription.name, "Mine");
  EXPECT_EQ(import_local_config_file(" ", dir.write(".links", k_link_a), "id", clock_)->subscription.name, ".links");
}

TEST_F(ImportTest, LocalFileFailures) {
  TempDir dir;
  const auto too_large = dir.write("big.txt", "");
  std::filesystem::resize_file(too_large, k_max_import_bytes + 1);
  const auto missing = dir / "missing.yaml";
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {missing, "io error: file not found: " + missing.string()},
      {too_large, "io error: file too large (8388609 bytes, max 8388608)"},
      {dir.path(), "io error: not a regular file"},
      {dir.write("latin1.txt", "trojan://pw@a.example:443#caf\xe9"), "io error: stream did not contain valid UTF-8"},
      {dir.write("blank.txt", " \n"), "empty subscription content"},
  };
  for (const auto& [path, message] : cases) {
    auto outcome = import_local_config_file(std::nullopt, path, "id", clock_);
    ASSERT_FALSE(outcome.has_value()) << path;
    EXPECT_EQ(outcome.error().message(), message);
  }
}

TEST_F(ImportTest, CustomConfigurationIsKeptValidatedAndDisabled) {
  const std::string text = R"({"outbounds":[{"type":"direct"}],"inbounds":[{"type":"mixed"}]})";
  const auto kept = subscription::validate_custom_singbox_config(text);
  ASSERT_TRUE(kept.has_value());

  auto outcome = import_custom_config(std::nullopt, text, std::nullopt, clock_);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  const SubscriptionSource source = subscription_source::Custom{*kept, CustomConfigKind::Singbox};
  const Subscription expected{.id = derive_subscription_id(source, clock_),
                              .name = "sing-box",
                              .source = source,
                              .last_update = 1'700'000'000,
                              .enabled = false,
                              .format = "singbox"};
  EXPECT_EQ(outcome->subscription, expected);
  EXPECT_TRUE(outcome->nodes.empty());
  EXPECT_EQ(outcome->stored_text, *kept);

  auto mihomo = import_custom_config(" Work ", "mixed-port: 7890\nproxies: []\n", "id", clock_);
  ASSERT_TRUE(mihomo.has_value()) << mihomo.error().message();
  EXPECT_EQ(mihomo->subscription.name, "Work");
  EXPECT_EQ(mihomo->subscription.format, "mihomo");
  EXPECT_EQ(import_custom_config("", R"({"outbounds":[{"protocol":"freedom"}]})", "id", clock_)->subscription.name,
            "Xray");

  auto blank = import_custom_config(std::nullopt, "  ", "id", clock_);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error(), AppError::empty_subscription());
  auto broken = import_custom_config(std::nullopt, "[1]", "id", clock_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), subscription::detect_custom_config_kind("[1]").error());
}

// ---------------------------------------------------------------------------
// Results and file reads.

TEST(SerializeImportResult, LeavesOutEmptySkippedAndNoteLists) {
  ImportResult result{
      .subscription = {.id = "s", .name = "n", .source_kind = "text"}, .node_count = 3, .skipped_count = 0};
  EXPECT_EQ(serialize_import_result(result),
            R"({"subscription":{"id":"s","name":"n","source_kind":"text","source_display":"","last_update":0,)"
            R"("node_count":0,"enabled":false,"format":null,"skipped_count":0,"auto_update":false,)"
            R"("auto_update_interval_min":1},"node_count":3,"skipped_count":0})");
  result.skipped = {{std::nullopt, "bad"}};
  result.skipped_count = 1;
  EXPECT_TRUE(serialize_import_result(result).ends_with(
      R"("node_count":3,"skipped_count":1,"skipped":[{"name":null,"reason":"bad"}]})"));
  result.notes = {{"A", "tcp with header auto: read as plain tcp"}};
  EXPECT_TRUE(serialize_import_result(result).ends_with(
      R"("skipped":[{"name":null,"reason":"bad"}],"notes":[{"name":"A","note":"tcp with header auto: read as plain tcp"}]})"));
}

TEST(ReadFileTask, AnswersTheTextOrTheReason) {
  TempDir dir;
  EXPECT_EQ(read_file_task(dir.write("a.json", "{}\n")), "{}\n");
  const auto missing = dir / "missing.json";
  EXPECT_EQ(read_file_task(missing), std::unexpected("file not found: " + missing.string()));
  EXPECT_EQ(read_file_task(dir.write("b.json", "\xff")),
            std::unexpected(std::string("stream did not contain valid UTF-8")));
  EXPECT_EQ(read_file_task(dir.path()), std::unexpected(std::string("not a regular file")));
}

}  // namespace
}  // namespace brevanto::imports
