/*
 * Checks that parse results are written alike by two routes: a json::TextWriter, compared with
 * exact text, and a json::Value, compared with that text once parsed. The text comparisons pin key
 * order and escaping, the value comparisons pin content. The tests go from a whole
 * ParsedSubscription to its parts, the node summaries and skipped entries, and end with the
 * enumerations, which are also read back.
 */
#include "domain/parse_result_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/core_state.hpp"
#include "domain/node_json.hpp"
#include "json/text_writer.hpp"
#include "support/json_read.hpp"
#include "support/sample_nodes.hpp"

namespace brevanto {
namespace {

using testing::parse_value;

TEST(ParsedSubscriptionJson, WritesNodesInTheNodeTextFormAndSkippedEntries) {
  ParsedSubscription parsed;
  parsed.nodes = {testing::full_node(), testing::minimal_node()};
  // A skipped entry without a name must be written as null, not dropped. The second name mixes
  // Chinese characters with quotes, so it shows that the characters stay as they are while the
  // quotes are escaped.
  parsed.skipped = {{std::nullopt, "unsupported scheme"}, {"节点 \"2\"", "missing port"}};
  parsed.format = SubscriptionFormat::Base64UriList;

  // The node text comes from proxy_node_to_json, so this test does not depend on the form of a
  // node itself. It pins that nodes are embedded unaltered, in list order, joined by commas.
  const auto expected = R"({"nodes":[)" + proxy_node_to_json(parsed.nodes[0]) + "," +
                        proxy_node_to_json(parsed.nodes[1]) +
                        R"(],"skipped":[{"name":null,"reason":"unsupported scheme"},)"
                        R"({"name":"节点 \"2\"","reason":"missing port"}],"format":"base64_uri_list"})";
  const auto text = parsed_subscription_to_json(parsed);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(parsed_subscription_to_value(parsed), parse_value(text));
}

TEST(ParsedSubscriptionJson, AlwaysWritesAllThreeKeys) {
  EXPECT_EQ(parsed_subscription_to_json({}), R"({"nodes":[],"skipped":[],"format":"clash_yaml"})");
  // Here format is spelt first although the text form puts it last: key order matters only for the
  // text, not when values are compared.
  EXPECT_EQ(parsed_subscription_to_value({}), parse_value(R"({"format":"clash_yaml","nodes":[],"skipped":[]})"));
}

TEST(NodeSummaryJson, LeavesOutAbsentTransportAndExtra) {
  struct Case {
    NodeSummary summary;
    std::string_view text;
  };
  // An absent optional drops its key, but a present empty string does not: the third case has no
  // transport yet still writes extra as "".
  const Case cases[] = {
      {{"trojan", "a", 443, false, std::nullopt, std::nullopt},
       R"({"protocol":"trojan","server":"a","port":443,"tls":false})"},
      {{"vless", "b", 8443, true, "ws", "reality"},
       R"({"protocol":"vless","server":"b","port":8443,"tls":true,"transport":"ws","extra":"reality"})"},
      {{"ss", "c", 1, false, std::nullopt, ""}, R"({"protocol":"ss","server":"c","port":1,"tls":false,"extra":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json::TextWriter w;
    serialize_node_summary_json(w, c.summary);
    EXPECT_EQ(w.text(), c.text);
    EXPECT_EQ(node_summary_to_value(c.summary), parse_value(c.text));
  }
}

TEST(SkippedEntriesJson, WritesAnArrayInListOrder) {
  const std::vector<SkippedEntry> entries = {{"a", "x"}, {std::nullopt, ""}};
  json::TextWriter w;
  serialize_skipped_entries_json(w, entries);
  EXPECT_EQ(w.text(), R"([{"name":"a","reason":"x"},{"name":null,"reason":""}])");
  // A second writer is needed because the first already holds the two-entry array.
  json::TextWriter empty;
  serialize_skipped_entries_json(empty, {});
  EXPECT_EQ(empty.text(), "[]");
  EXPECT_EQ(skipped_entry_to_value(entries[1]), parse_value(R"({"name":null,"reason":""})"));
}

TEST(ResultEnumerations, WriteAndReadTheirLowerCaseNames) {
  const std::pair<CoreState, std::string_view> states[] = {
      {CoreState::Stopped, "stopped"}, {CoreState::Starting, "starting"}, {CoreState::Running, "running"},
      {CoreState::Stopping, "stopping"}, {CoreState::Error, "error"},
  };
  for (const auto& [state, name] : states) {
    json::TextWriter w;
    serialize_core_state(w, state);
    EXPECT_EQ(w.text(), "\"" + std::string(name) + "\"");
    EXPECT_EQ(core_state_to_value(state), json::Value(std::string(name)));
    EXPECT_EQ(core_state_from_value(core_state_to_value(state)), state);
  }
  // Capitals are not folded: the name is `error`, and `Error` finds no state.
  EXPECT_EQ(core_state_from_name("Error"), std::nullopt);

  const std::pair<SubscriptionFormat, std::string_view> formats[] = {
      {SubscriptionFormat::ClashYaml, "clash_yaml"},       {SubscriptionFormat::UriList, "uri_list"},
      {SubscriptionFormat::Base64UriList, "base64_uri_list"}, {SubscriptionFormat::SingboxJson, "singbox_json"},
      {SubscriptionFormat::Manual, "manual"},
  };
  for (const auto& [format, name] : formats) {
    json::TextWriter w;
    serialize_subscription_format(w, format);
    EXPECT_EQ(w.text(), "\"" + std::string(name) + "\"");
    EXPECT_EQ(subscription_format_from_name(name), format);
    EXPECT_EQ(subscription_format_from_value(subscription_format_to_value(format)), format);
  }
  // A near miss is refused rather than taken for clash_yaml, and the message lists the accepted
  // names.
  EXPECT_EQ(testing::read_error_text(subscription_format_from_value(parse_value(R"("yaml")"))),
            "unknown variant `yaml`, expected one of `clash_yaml`, `uri_list`, `base64_uri_list`, `singbox_json`, "
            "`manual`");
}

}  // namespace
}  // namespace brevanto
