#include "imports/import_tasks.hpp"

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::imports {
namespace {

using testing::FakeClock;

constexpr std::uint64_t k_gib = 1ull << 30;
constexpr std::string_view k_link = "trojan://pw@a.example:443#A";

TEST(ImportTaskBodies, AnswerTheServicesOutcomeOrItsMessageText) {
  FakeClock clock;
  testing::TempDir dir;
  const auto missing = dir / "missing.yaml";

  struct Case {
    std::string_view name;
    ImportTaskResult result;
    std::optional<std::string> error;  // none: an outcome
  };
  const Case cases[] = {
      {"text", import_subscription_text_blocking(std::string(k_link), std::nullopt, "id", clock), std::nullopt},
      {"text without nodes", import_subscription_text_blocking("trojan://@a.example:1", std::nullopt, "id", clock),
       "no proxies found in subscription"},
      {"file", import_local_config_blocking(dir.write("a.txt", k_link), std::nullopt, "id", clock), std::nullopt},
      {"missing file", import_local_config_blocking(missing, "n", "id", clock),
       "io error: file not found: " + missing.string()},
      {"link", import_single_node_blocking(std::nullopt, std::string(k_link), std::nullopt, "id", clock), std::nullopt},
      {"neither link nor form", import_single_node_blocking("n", " ", std::nullopt, "id", clock),
       "subscription parse error: node requires a share URI or a filled form"},
      {"custom",
       import_custom_config_blocking(R"({"inbounds":[{"type":"mixed"}],"outbounds":[{"type":"direct"}]})", std::nullopt,
                                     "id", clock),
       std::nullopt},
      {"blank custom", import_custom_config_blocking(" ", std::nullopt, "id", clock), "empty subscription content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      EXPECT_EQ(c.result, std::unexpected(*c.error));
    } else {
      ASSERT_TRUE(c.result.has_value()) << c.result.error();
      EXPECT_EQ(c.result->subscription.id, "id");
    }
  }
}

TEST(ImportFetchedSubscription, CommentFiguresWinOverInformationNodes) {
  FakeClock clock;
  const std::string body =
      "#upload=100; download=200\n"
      "proxies:\n"
      "  - {name: \"已用流量：1 GB\", type: trojan, server: i.example, port: 1, password: a}\n"
      "  - {name: \"剩余流量：10 GB\", type: trojan, server: i.example, port: 2, password: b}\n"
      "  - {name: \"套餐到期：2025-12-31\", type: trojan, server: i.example, port: 3, password: c}\n"
      "  - {name: \"香港 01\", type: trojan, server: hk.example, port: 443, password: d}\n";
  auto outcome = import_fetched_subscription_blocking(body, "Airport", "https://sub.example/x", std::nullopt, clock);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->subscription.name, "Airport");
  EXPECT_EQ(outcome->subscription.source, SubscriptionSource(subscription_source::Url{"https://sub.example/x"}));
  EXPECT_EQ(outcome->subscription.id, derive_subscription_id(subscription_source::Url{"https://sub.example/x"}, clock));
  EXPECT_EQ(outcome->subscription.format, "clash_yaml");
  ASSERT_EQ(outcome->nodes.size(), 1u);
  EXPECT_EQ(outcome->nodes[0].name, "香港 01");
  EXPECT_EQ(outcome->subscription.traffic,
            (SubscriptionTraffic{.upload = 100, .download = 200, .quota_remaining = 10 * k_gib, .expire = 1767139200}));

  // Without a comment the information nodes' figures stand alone; without
  // either there is no traffic record.
  auto uncommented = import_fetched_subscription_blocking(body.substr(body.find('\n') + 1), "A", "u", "id", clock);
  ASSERT_TRUE(uncommented.has_value());
  EXPECT_EQ(uncommented->subscription.traffic->download, k_gib);
  auto plain = import_fetched_subscription_blocking(std::string(k_link), "A", "u", "id", clock);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->subscription.traffic, std::nullopt);
}

TEST(ImportFetchedSubscription, HandsBackTheParseErrorItself) {
  auto outcome = import_fetched_subscription_blocking("#upload=1\nhello there", "A", "u", std::nullopt);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), AppError::subscription_parse("unable to detect format (expected sing-box JSON, "
                                                          "Clash YAML/JSON, or proxy URI list)"));
}

}  // namespace
}  // namespace brevanto::imports
