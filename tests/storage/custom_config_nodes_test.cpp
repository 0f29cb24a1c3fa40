/*
 * Checks how the proxy outbounds of a custom configuration become node rows.
 * `custom_config_source` finds the custom subscription named by the runtime source, and
 * `custom_config_node_rows` parses its text into rows. A tag made of "node-" and the first 16
 * characters of a stored node's id is shown under that node's name; other tags are shown as they
 * are.
 */
#include "storage/custom_config_nodes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/sample_store.hpp"

namespace brevanto::storage {
namespace {

// Stored node HK; custom subscription c (disabled) holding `content`, which the
// runtime source names.
StoreData fixture(std::string content, CustomConfigKind kind = CustomConfigKind::Singbox) {
  StoreData store;
  auto custom = testing::custom_subscription("c");
  custom.name = "Mine";
  custom.source = subscription_source::Custom{std::move(content), kind};
  store.subscriptions = {testing::url_subscription("a"), custom};
  store.nodes = {testing::stored_node("a", "香港 HK 01", "hk.example.com")};
  // The spaces are deliberate: the setting has to be trimmed before it is split into kind and id.
  store.settings.runtime_source = " singbox:c ";
  return store;
}

// Joins both steps, so having no custom source gives an empty list while a parse failure stays an
// error.
std::expected<std::vector<NodeView>, AppError> rows_of(const StoreData& store) {
  const auto source = custom_config_source(store);
  if (!source) return std::vector<NodeView>{};
  return custom_config_node_rows(*source);
}

std::string outbound(std::string_view tag) {
  return fmt::format(R"({{"type":"trojan","tag":"{}","server":"s.example.com","server_port":443,"password":"p"}})",
                     tag);
}

TEST(CustomConfigNodes, ListTheOutboundsAsRowsOfTheSubscription) {
  // This store is built only to learn the id of the HK node. The test relies on the second
  // `fixture` call giving that node the same id.
  const auto store = fixture("{}");
  const auto prefix = store.nodes[0].node.id.substr(0, 16);
  std::string upper = prefix;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only the first tag is sure to match the stored node. The others end in a wrong character, are
  // one short, differ in case or have no prefix, and the direct outbound gives no row.
  const auto text = fmt::format(R"({{"outbounds":[{},{},{},{},{},{{"type":"direct","tag":"direct"}}]}})",
                                outbound("node-" + prefix), outbound("node-" + prefix.substr(0, 15) + "g"),
                                outbound("node-" + prefix.substr(0, 15)), outbound("node-" + upper), outbound("plain"));
  auto rows = rows_of(fixture(text));
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  std::vector<std::string> names;
  for (const auto& r : *rows) {
    names.push_back(r.node.name);
    EXPECT_EQ(r.subscription_id, "c");
    EXPECT_EQ(r.subscription_name, "Mine");
    EXPECT_FALSE(r.favorite);
    EXPECT_FALSE(r.latency_method || r.node.raw || r.node.server_dns);
  }
  // If the prefix has no letters, its upper-case form is the same text and does match, so the
  // expected name depends on the id.
  const bool upper_differs = upper != prefix;
  EXPECT_EQ(names, (std::vector<std::string>{"香港 HK 01", "node-" + prefix.substr(0, 15) + "g",
                                             "node-" + prefix.substr(0, 15),
                                             upper_differs ? "node-" + upper : "香港 HK 01", "plain"}));
}

TEST(CustomConfigNodes, WhatListsNothingAndWhatFails) {
  struct Case {
    std::string_view name;
    StoreData store;
    std::string error;  // empty: an empty list
  };
  auto generated = fixture(fmt::format(R"({{"outbounds":[{}]}})", outbound("x")));
  generated.settings.runtime_source = "generated";
  auto url_named = generated;
  url_named.settings.runtime_source = "singbox:a";
  // Unreadable Mihomo text gives an empty list, whereas broken sing-box JSON is an error.
  const Case cases[] = {
      {"generated configuration", generated, ""},
      {"runtime source naming a node subscription", url_named, ""},
      {"no proxy outbound", fixture(R"({"outbounds":[{"type":"direct","tag":"d"}]})"), ""},
      {"unreadable mihomo text", fixture("proxies: [", CustomConfigKind::Mihomo), ""},
      {"xray", fixture(fmt::format(R"({{"outbounds":[{}]}})", outbound("x")), CustomConfigKind::Xray), ""},
      {"not json", fixture("{"), "subscription parse error: invalid json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = rows_of(c.store);
    if (c.error.empty()) {
      ASSERT_TRUE(rows.has_value()) << rows.error().message();
      EXPECT_TRUE(rows->empty());
    } else {
      ASSERT_FALSE(rows.has_value());
      // Only the start is compared, since the rest is detail from the JSON parser.
      EXPECT_TRUE(rows.error().message().starts_with(c.error)) << rows.error().message();
    }
  }
}

}  // namespace
}  // namespace brevanto::storage
