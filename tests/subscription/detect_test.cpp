/*
 * Checks how a subscription text of unknown format is recognized and handed to the right reader.
 * The same content is tried plain, behind a byte-order mark and wrapped in Base64, and the
 * reported format and node count must fit. A second table pins which error comes out when
 * recognition fails or when the chosen reader finds nothing usable. The last test examines the
 * small format checks one by one, including how far into the text they look.
 */
#include "subscription/detect.hpp"

#include <gtest/gtest.h>

#include "subscription/base64.hpp"

namespace brevanto::subscription {
namespace {

constexpr std::string_view k_trojan = "trojan://pw@t.example:443#T";
constexpr std::string_view k_clash =
    "mixed-port: 7890\nproxies:\n  - {name: c, type: trojan, server: c.example, port: 443, password: p}\n";
// Yields one node, because the direct outbound is not a proxy.
constexpr std::string_view k_singbox =
    R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"trojan","tag":"s","server":"s.example",)"
    R"("server_port":443,"password":"p"}]})";

std::string to_url_safe_unpadded(std::string text) {
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Ends each line with CRLF, including the last, shorter one, as MIME-style encoders do. The
// decoder therefore has to ignore line breaks inside and after the data.
std::string wrapped(const std::string& text, std::size_t width) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + "\r\n";
  return out;
}

TEST(ParseSubscriptionContent, DetectsTheFormatOfEachText) {
  const std::string links = std::string("# comment\n\n") + std::string(k_trojan) + "\nvless://u@v.example:443#V\n";
  // The five lines before the link are not links, so looks_like_link_list says no to this text
  // (see FormatTests). Parsing must still find the link, and skips the other lines.
  const std::string sixth_line_link = "a\nb\nc\nd\ne\n" + std::string(k_trojan);
  // Its Base64 holds "+", "/" and padding, which the URL-safe form replaces and drops.
  const std::string url_safe =
      to_url_safe_unpadded(encode_base64(std::string(k_trojan) + "\ntrojan://pw@t.example:443?sni=%3E%3F%3E#T\n>>>"));
  // Guards the test data: if the encoded text held neither replaced character, the URL-safe case
  // would pass without testing the replacement.
  ASSERT_NE(url_safe.find('-'), std::string::npos);
  ASSERT_NE(url_safe.find('_'), std::string::npos);
  struct Case {
    std::string_view name;
    std::string text;
    SubscriptionFormat format;
    std::size_t nodes;
  };
  const Case cases[] = {
      {"sing-box configuration", std::string(k_singbox), SubscriptionFormat::SingboxJson, 1},
      {"outbound array", R"([{"type":"vmess","server":"v","server_port":1,"uuid":"u"}])",
       SubscriptionFormat::SingboxJson, 1},
      {"single outbound", R"({"type":"vmess","server":"v","server_port":1,"uuid":"u"})",
       SubscriptionFormat::SingboxJson, 1},
      {"clash json", R"({"proxies":[{"name":"j","type":"trojan","server":"j","port":1,"password":"p"}]})",
       SubscriptionFormat::ClashYaml, 1},
      {"clash yaml", std::string(k_clash), SubscriptionFormat::ClashYaml, 1},
      {"clash yaml after a byte-order mark", "\xEF\xBB\xBF" + std::string(k_clash), SubscriptionFormat::ClashYaml, 1},
      {"json after a byte-order mark", "\xEF\xBB\xBF  " + std::string(k_singbox), SubscriptionFormat::SingboxJson, 1},
      {"link list", links, SubscriptionFormat::UriList, 2},
      {"a link on the sixth line", sixth_line_link, SubscriptionFormat::UriList, 1},
      {"base64 link list", encode_base64(links), SubscriptionFormat::Base64UriList, 2},
      {"base64 in 76-character lines", wrapped(encode_base64(links + links + links), 76),
       SubscriptionFormat::Base64UriList, 6},
      {"url-safe base64 without padding", url_safe, SubscriptionFormat::Base64UriList, 2},
      {"base64 clash", encode_base64(k_clash), SubscriptionFormat::ClashYaml, 1},
      {"base64 sing-box", encode_base64(k_singbox), SubscriptionFormat::SingboxJson, 1},
      {"base64 of a byte-order mark and links", encode_base64("\xEF\xBB\xBF" + links),
       SubscriptionFormat::Base64UriList, 2},
  };
  // The node count catches a right format with a wrong reading. Repeating the two links three
  // times gives 6 nodes, so duplicates are kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_subscription_content(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->format, c.format);
    EXPECT_EQ(parsed->nodes.size(), c.nodes);
  }
}

// Once a format is chosen, its reader's error is final and no other format is tried. A YAML flow
// mapping opens with a brace, so it is read as JSON and reports invalid JSON. Links that are
// recognized but all fail give "no proxies found", whereas wireguard links are not recognized as
// links at all and give the detection error.
TEST(ParseSubscriptionContent, FailsWithTheErrorOfTheRoadTaken) {
  constexpr std::string_view k_undetected =
      "subscription parse error: unable to detect format (expected sing-box JSON, Clash YAML/JSON, or proxy URI "
      "list)";
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8. The decoded text starts like a link, so
  // the refusal must come from its encoding.
  std::string not_utf8 = encode_base64("trojan://\xff\xfe@x:1\n");
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view message;
  };
  const Case cases[] = {
      {"blank", " \t\r\n\n ", "empty subscription content"},
      {"only a byte-order mark", "\xEF\xBB\xBF \n", "empty subscription content"},
      {"sing-box without proxies", R"({"outbounds":[{"type":"direct"}]})", "no proxies found in subscription"},
      {"outbounds that all fail", R"([{"type":"vmess","tag":"x"}])", "no proxies found in subscription"},
      {"array of no outbounds", "[1, 2]", k_undetected},
      {"empty object", "{}", k_undetected},
      {"yaml flow mapping", "{proxies: [{name: a}]}", "subscription parse error: invalid json: "},
      {"clash entries that all fail", "proxies:\n  - {name: a, type: ss}\n", "no proxies found in subscription"},
      {"clash keys alone", "mixed-port: 7890", k_undetected},
      {"links that all fail", "vless://@h:1\ntrojan://@h:1", "no proxies found in subscription"},
      {"fifteen base64 characters", "dHJvamFuOi8vcHc", k_undetected},
      {"base64 of bytes that are not utf-8", not_utf8, k_undetected},
      {"wireguard links", "wireguard://k@a:1\nwireguard://k@b:1", k_undetected},
      {"plain words", "hello world", k_undetected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_subscription_content(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().message().starts_with(c.message)) << parsed.error().message();
  }
}

TEST(FormatTests, LookOnlyWhereTheyShould) {
  // The scheme is matched without regard to case, but it must open the line: one leading space is
  // enough to fail.
  EXPECT_TRUE(is_share_link_line("VMESS://abc"));
  EXPECT_TRUE(is_share_link_line("naive+quic://u:p@h:1"));
  EXPECT_FALSE(is_share_link_line(" ss://x"));
  EXPECT_FALSE(is_share_link_line("wireguard://x"));

  // Blank lines and comments do not use up the five lines examined. Here the link is the fifth
  // remaining line, in the next check the sixth.
  EXPECT_TRUE(looks_like_link_list("# c\n\n#d\na\nb\nc\nd\nss://x"));
  EXPECT_FALSE(looks_like_link_list("a\nb\nc\nd\ne\nss://x"));
  // Unlike the two checks above, this one searches beyond the fifth line and ignores blanks around
  // the link.
  EXPECT_TRUE(has_share_link_line("a\nb\nc\nd\ne\n  ss://x  "));

  const std::string padding(399, 'x');
  // The key proxies is enough alone, even with a space before the colon. Weaker keys need the
  // right company: port with allow-lan passes, port with mode does not. Case matters.
  EXPECT_TRUE(looks_like_clash_yaml("port: 1\nallow-lan: true"));
  EXPECT_TRUE(looks_like_clash_yaml("proxies :\n"));
  EXPECT_FALSE(looks_like_clash_yaml("port: 1\nmode: rule"));
  EXPECT_FALSE(looks_like_clash_yaml("Proxies:"));
  // The key would end at character 407, past the part that is examined. In the wide case it ends
  // at character 398, though at byte 788, and is found. Neither key starts a line, so the distance
  // alone makes the difference.
  EXPECT_FALSE(looks_like_clash_yaml(padding + "proxies:"));
  // Characters, not bytes: 390 two-byte characters still leave room.
  std::string wide;
  for (int i = 0; i < 390; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(looks_like_clash_yaml(wide + "proxies:"));
}

}  // namespace
}  // namespace brevanto::subscription
