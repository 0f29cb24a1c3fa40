/*
 * Covers reading share links line by line into nodes, with bad lines reported instead of failing
 * the text. Good links become nodes with an id, bad ones become skipped entries named by line
 * number, and links read otherwise than written leave a note. The whole text fails only when it is
 * blank, yields no node or holds too many entries. The last test covers adding links by hand with
 * an optional name.
 */
#include "subscription/link_list.hpp"

#include <gtest/gtest.h>

#include "domain/node_id.hpp"

namespace brevanto::subscription {
namespace {

constexpr std::string_view k_trojan_a = "trojan://pw@a.example:443#A";
constexpr std::string_view k_vless = "vless://uuid@b.example:443#B";

// Puts the ending after each part, the last one included, so the text ends with a line break.
std::string lines(std::initializer_list<std::string_view> parts, std::string_view end = "\n") {
  std::string text;
  for (auto part : parts) (text += part) += end;
  return text;
}

TEST(ParseShareLinkList, ReadsLinksAndSkipsBadLinesByNumber) {
  const auto text = lines({"", "", "bogus://x", "# comment", k_trojan_a, "", "vless://@h:1", k_vless});
  auto parsed = parse_share_link_list(text, SubscriptionFormat::Base64UriList);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  ASSERT_EQ(parsed->nodes.size(), 2u);
  EXPECT_EQ(parsed->nodes[0].name, "A");
  EXPECT_EQ(parsed->nodes[0].id, assign_node_id(parsed->nodes[0]).id);
  EXPECT_EQ(parsed->nodes[0].id.size(), 32u);
  EXPECT_EQ(parsed->nodes[1].name, "B");
  // Leading blank lines go with the trim; the blank line between links counts.
  const std::vector<SkippedEntry> skipped = {{"line-1", "unsupported uri scheme: bogus"},
                                             {"line-5", "vless: missing uuid"}};
  EXPECT_EQ(parsed->skipped, skipped);
  // The format is the caller's label and is passed through: the text here is plain, not Base64.
  EXPECT_EQ(parsed->format, SubscriptionFormat::Base64UriList);
}

// A noted node is still imported, so there are 3 nodes and 2 notes. Notes follow the order of the
// links and carry the node's name, not a line number.
TEST(ParseShareLinkList, NotesTheNodesReadOtherwiseThanWritten) {
  const auto text = lines({"vless://u@h:1?headerType=auto#plain", "bogus://x", "trojan://p@h:2?headerType=srtp#other",
                           k_vless});
  auto parsed = parse_share_link_list(text, SubscriptionFormat::UriList);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->nodes.size(), 3u);
  const std::vector<ImportNote> notes = {{"plain", "tcp with header auto: read as plain tcp"},
                                         {"other", "tcp with header srtp: read as plain tcp"}};
  EXPECT_EQ(parsed->notes, notes);
}

TEST(ParseShareLinkList, TreatsCrLfLikeLfAndKeepsALoneCrInItsLine) {
  auto lf = parse_share_link_list(lines({k_trojan_a, "x", k_vless}), SubscriptionFormat::UriList);
  auto crlf = parse_share_link_list(lines({k_trojan_a, "x", k_vless}, "\r\n"), SubscriptionFormat::UriList);
  ASSERT_TRUE(lf && crlf);
  // Comparing the whole results also covers the skipped line "x": a CR left at its end could show
  // up in its reason.
  EXPECT_EQ(*lf, *crlf);
  auto lone_cr =
      parse_share_link_list(std::string(k_trojan_a) + "\r" + std::string(k_vless), SubscriptionFormat::UriList);
  ASSERT_TRUE(lone_cr.has_value());
  EXPECT_EQ(lone_cr->nodes.size(), 1u);  // one line: the reader ignores the CR inside it
}

// Text with nothing but blanks is empty, whereas comments or bad links are content without a
// proxy, which is a different error.
TEST(ParseShareLinkList, FailsForTheWholeText) {
  struct Case {
    std::string_view name;
    std::string text;
    AppError error;
  };
  const Case cases[] = {
      {"blank", " \n\t\n", AppError::empty_subscription()},
      {"comments only", "# a\n#b", AppError::no_proxies_found()},
      {"only bad links", "x://a\ny://b", AppError::no_proxies_found()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_share_link_list(c.text, SubscriptionFormat::UriList);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(ParseShareLinkList, AcceptsTenThousandEntriesAndNoMore) {
  std::string text;
  for (int i = 0; i < 10000; ++i) {
    text += i % 2 ? "bad\n# note\n\n" : "trojan://p@h:1\n";
  }
  auto parsed = parse_share_link_list(text, SubscriptionFormat::UriList);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->nodes.size(), 5000u);
  EXPECT_EQ(parsed->skipped.size(), 5000u);
  EXPECT_EQ(parsed->skipped.back().name, "line-19998");

  // One bad line more makes 10001 entries. Bad lines count like good ones, and the text is refused
  // as a whole, not cut at the limit.
  text += "bad\n";
  parsed = parse_share_link_list(text, SubscriptionFormat::UriList);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), AppError::too_many_proxy_entries(10000));
  EXPECT_EQ(parsed.error().message(), "订阅包含的代理条目超过上限 10000");
}

TEST(NodeFromShareUri, RenamesASingleNodeOnly) {
  // Blanks around both the link and the name are trimmed.
  auto one = node_from_share_uri(std::string("  ") + std::string(k_trojan_a) + "\n", "  My node ");
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->nodes.size(), 1u);
  EXPECT_EQ(one->nodes[0].name, "My node");
  // The id must agree with the node as it stands after the renaming.
  EXPECT_EQ(one->nodes[0].id, assign_node_id(one->nodes[0]).id);
  EXPECT_EQ(one->format, SubscriptionFormat::UriList);

  // A blank name counts as none, so the link's own name stays.
  auto blank_name = node_from_share_uri(k_trojan_a, " ");
  ASSERT_TRUE(blank_name.has_value());
  EXPECT_EQ(blank_name->nodes[0].name, "A");

  // One name cannot serve two nodes, so it is ignored and both keep their own.
  auto two = node_from_share_uri(lines({k_trojan_a, k_vless}), "Name");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->nodes[0].name, "A");
  EXPECT_EQ(two->nodes[1].name, "B");

  EXPECT_EQ(node_from_share_uri(" ", "x").error(), AppError::empty_subscription());
  EXPECT_EQ(node_from_share_uri("vless://@h:1", std::nullopt).error(), AppError::no_proxies_found());
}

}  // namespace
}  // namespace brevanto::subscription
