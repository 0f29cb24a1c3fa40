/*
 * Checks the text helpers behind share links: lenient base64, query strings, percent escapes, link
 * URLs, host and port splitting, and small value parsers. Most tests run a table of inputs against
 * exact results, error texts included. query_map produces the sorted key and value list that
 * query_get, share_link_tls_options and query_u32_any search, and parse_link_url returns such a
 * list with the host, port and name.
 */
#include "subscription/query.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "subscription/base64.hpp"

namespace brevanto::subscription {
namespace {

TEST(DecodeBase64Lenient, AcceptsEitherAlphabetPaddedOrNotAndBrokenLines) {
  struct Case {
    std::string_view name, in, out;
  };
  const Case cases[] = {
      {"standard padded", "aGk/Pz4+", "hi?\?>>"},
      {"standard padded one byte", "YQ==", "a"},
      {"standard without padding", "YQ", "a"},
      {"url-safe", "aGk_Pz4-", "hi?\?>>"},
      {"url-safe without padding", "aGk_Pz4-YQ", "hi?\?>>a"},
      {"broken over lines", "aGk/\r\nPz4+\n", "hi?\?>>"},
      {"broken after whole words", "aGk/Pz4+aGk/Pz4+\r\nYQ==", "hi?\?>>hi?\?>>a"},
      {"unicode spaces inside", "aG\u3000k/Pz4+", "hi?\?>>"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_base64_lenient(c.in);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, c.out);
  }
}

TEST(DecodeBase64Lenient, RefusesTextThatNoVariantReads) {
  // A lone "a" carries six bits, too few for a byte. "YQ=" and "YQ===" have the wrong amount of
  // padding, and "aGk/Pz4-" mixes the two alphabets, so neither variant accepts it.
  for (std::string_view bad : {"a", "YQ=", "Y=Q=", "aGk/Pz4-", "vless://x", "YQ==="}) {
    auto decoded = decode_base64_lenient(bad);
    ASSERT_FALSE(decoded.has_value()) << bad;
    EXPECT_TRUE(decoded.error().starts_with("base64 decode failed: ")) << decoded.error();
  }
  // The last attempt's error names the first bad symbol, inside a whole group
  // of four or in the last few.
  const std::pair<std::string_view, std::string_view> errors[] = {
      {"aGk/Pz4-", "base64 decode failed: invalid symbol 47 at offset 3"},
      {"YQ=", "base64 decode failed: invalid padding at offset 2"},
      {"aGk_Pz4-Y=Q", "base64 decode failed: invalid padding at offset 9"},
      {"Y=Q=", "base64 decode failed: invalid padding at offset 1"},
      {"aGk_\u3000Pz4*", "base64 decode failed: invalid symbol 42 at offset 7"},
  };
  // Symbols are reported by byte value, so 47 is "/" and 42 is "*". Offsets count after whitespace
  // is removed: in the input with U+3000 the "*" is at offset 7. The complaint about "/" shows
  // that the url-safe alphabet is tried last.
  for (const auto& [in, error] : errors) EXPECT_EQ(decode_base64_lenient(in).error(), error) << in;
  // Encoding uses the standard alphabet with padding: seven bytes give two full groups and "YQ==".
  EXPECT_EQ(encode_base64("hi?\?>>a"), "aGk/Pz4+YQ==");
}

TEST(QueryMap, DecodesFormEncodingAndKeepsTheLastValue) {
  // Empty pieces are skipped, "+" becomes a space and a key without "=" gets an empty value. The
  // byte from %ff is not valid UTF-8 and turns into U+FFFD, while %zz is no escape and stays as
  // written.
  const auto map = query_map("a=1&&b+c=x%20y+z&a=2&flag&e=%ff&s=%zz");
  const QueryMap expected = {{"a", "2"}, {"b c", "x y z"}, {"e", "\xEF\xBF\xBD"}, {"flag", ""}, {"s", "%zz"}};
  EXPECT_EQ(map, expected);
  EXPECT_TRUE(query_map("").empty());
}

// A long query is ordered another way than a short one; both keep the last
// value of a repeated key and hand keys back in byte order.
TEST(QueryMap, OrdersManyKeysAndKeepsTheLastValue) {
  for (const int count : {5, 40}) {
    std::string query;
    QueryMap expected;
    // Keys are added from the highest down, so the input order is the opposite of the expected one
    // and unsorted output would fail.
    for (int i = count - 1; i >= 0; --i) {
      // With 40 keys the last character runs from "A" to "h". None of the characters between them
      // has a meaning in a query, so no escaping is needed.
      const auto key = "k" + std::string(1, static_cast<char>('A' + i));
      query += key + "=first&" + key + "=" + std::to_string(i) + "&";
      expected.emplace_back(key, std::to_string(i));
    }
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(query_map(query), expected) << count;
    // "kB" is the key for i = 1, and its later value "1" must beat "first". Looking up "k" finds
    // nothing, as a prefix of a key does not match.
    EXPECT_EQ(*query_get(query_map(query), "kB"), "1") << count;
    EXPECT_EQ(query_get(query_map(query), "k"), nullptr) << count;
  }
}

TEST(QueryMap, KeepsEscapesCutShortAtTheEndOfAValue) {
  // An escape needs two hex digits, so "%2", "%" and "%4" at the end of a value stay as text while
  // the complete escapes before them are decoded.
  const auto map = query_map("k=ab%2&t=%&u=a+%41%42c%4&v=%E4%B8%AD+x");
  const QueryMap expected = {{"k", "ab%2"}, {"t", "%"}, {"u", "a ABc%4"}, {"v", "中 x"}};
  EXPECT_EQ(map, expected);
}

TEST(PercentDecodeText, DecodesEscapesOnlyWhenTheResultIsUtf8) {
  // Unlike query_map, this leaves "+" alone. It is also all or nothing: in "x%ffy%20" the bad byte
  // keeps even the valid %20 undecoded.
  EXPECT_EQ(percent_decode_text("a%20b%E4%BD%A0"), "a b你");
  EXPECT_EQ(percent_decode_text("100%+a%2"), "100%+a%2");
  EXPECT_EQ(percent_decode_text("x%ffy%20"), "x%ffy%20");
}

TEST(ShareLinkTlsOptions, FollowsTheTlsKeyOrTheDefault) {
  struct Case {
    std::string_view name, query;
    // Used only when the query has no tls key. "tls=TRUE" therefore turns TLS off despite a
    // default of true, and an SNI alone does not turn it on.
    bool by_default;
    std::optional<TlsConfig> tls;
  };
  const Case cases[] = {
      {"default on", "", true, TlsConfig{.enabled = true}},
      {"default off", "sni=a", false, std::nullopt},
      {"tls=1", "tls=1&sni=a", false, TlsConfig{.enabled = true, .server_name = "a"}},
      {"TRUE is not true", "tls=TRUE&sni=a", true, std::nullopt},
      {"empty sni wins over peer", "sni=&peer=p", true, TlsConfig{.enabled = true, .server_name = ""}},
      {"peer", "peer=p&insecure=yes", true, TlsConfig{.enabled = true, .server_name = "p", .insecure = false}},
      {"allowInsecure", "allowInsecure=1", true, TlsConfig{.enabled = true, .insecure = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(share_link_tls_options(query_map(c.query), c.by_default), c.tls);
  }
}

TEST(ParseLinkUrl, ReadsHostPortNameAndQuery) {
  struct Case {
    std::string_view name, link, host;
    std::uint16_t port;
    std::string_view display;
  };
  // The host keeps its case under the scheme "x" but is lowercased under https, and IPv6 hosts are
  // lowercased too. A missing or empty fragment gives a name made of label, host and port.
  const Case cases[] = {
      {"default port and name", "x://u@Host.Example", "Host.Example", 443, "lbl-Host.Example-443"},
      {"https keeps a written 443", "https://u@Host.Example:443#n", "host.example", 443, "n"},
      {"ipv6 keeps brackets", "x://[2001:DB8::1]:8443", "[2001:db8::1]", 8443, "lbl-[2001:db8::1]-8443"},
      {"empty fragment", "x://h:1#", "h", 1, "lbl-h-1"},
      {"escaped fragment", "x://h:1#a%20b", "h", 1, "a b"},
      {"fragment not utf-8 stays as written", "x://h:1#a%ff", "h", 1, "a%ff"},
      {"raw unicode fragment", "x://h:1#香港 01", "h", 1, "香港 01"},
      {"at sign in password", "x://us:p@ss@h:2", "h", 2, "lbl-h-2"},
      {"idn host", "x://u@bücher.example:1", "xn--bcher-kva.example", 1, "lbl-xn--bcher-kva.example-1"},
      {"tabs and line breaks dropped", "x://u@Ho\tst:1\r\n#a\tb", "Host", 1, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = parse_link_url(c.link, "lbl", 443);
    ASSERT_TRUE(parts.has_value()) << parts.error();
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->name, c.display);
  }
  // User info ends at the last "@", so "us:p@ss@h:2" splits into user "us", password "p@ss" and
  // host "h".
  auto parts = parse_link_url("x://us:p@ss@h:2?a=1", "lbl", std::nullopt);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->url.username, "us");
  EXPECT_EQ(parts->url.password, "p@ss");
  EXPECT_EQ(parts->query, (QueryMap{{"a", "1"}}));
}

TEST(ParseLinkUrl, ReportsEachFaultWithTheLabel) {
  struct Case {
    std::string_view link, message;
  };
  // Text the URL parser rejects is reported with "lbl url:", while a link that parses but lacks a
  // host or port gets "lbl:". That is why an empty host reads differently under https and under
  // "x".
  const Case cases[] = {
      {"x://h", "lbl: missing port"},
      {"x://u@:1", "lbl: missing host"},
      {"x:u@h:1", "lbl: missing host"},
      {"x://h:99999", "lbl url: invalid port number"},
      {"x://h:1a", "lbl url: invalid port number"},
      {"x://[1::2::3]:1", "lbl url: invalid IPv6 address"},
      {"x://[::1]x", "lbl url: invalid IPv6 address"},
      {"x://a b:1", "lbl url: invalid domain character"},
      {"https://:1", "lbl url: empty host"},
      {"1x://h:1", "lbl url: relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto parts = parse_link_url(c.link, "lbl", std::nullopt);
    ASSERT_FALSE(parts.has_value()) << c.link;
    EXPECT_EQ(parts.error(), c.message) << c.link;
  }
}

TEST(SplitSsHostPort, SplitsAtTheLastColonOrAfterBrackets) {
  struct Case {
    std::string_view in;
    std::expected<std::pair<std::string, std::uint16_t>, std::string> out;
  };
  // Without brackets the last colon splits, so "2001:db8::1:8388" gives host "2001:db8::1" and
  // port 8388. Brackets are removed, whereas parse_link_url keeps them. An empty host is let
  // through, and one leading "+" is allowed before the port's digits.
  const Case cases[] = {
      {"[2001:db8::1]:8388", std::pair{std::string("2001:db8::1"), std::uint16_t{8388}}},
      {"2001:db8::1:8388", std::pair{std::string("2001:db8::1"), std::uint16_t{8388}}},
      {"h:+80", std::pair{std::string("h"), std::uint16_t{80}}},
      {":1", std::pair{std::string(""), std::uint16_t{1}}},
      {"[2001:db8::1]", std::unexpected("ss: invalid ipv6 hostport")},
      {"host", std::unexpected("ss: missing port")},
      {"h:", std::unexpected("ss: invalid port")},
      {"h:65536", std::unexpected("ss: invalid port")},
      {"h:-1", std::unexpected("ss: invalid port")},
      {"h:+", std::unexpected("ss: invalid port")},
  };
  for (const auto& c : cases) {
    auto got = split_ss_host_port(c.in);
    if (c.out) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(got->host, c.out->first);
      EXPECT_EQ(got->port, c.out->second);
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error(), c.out.error());
    }
  }
}

TEST(NormalizeUtlsFingerprint, KeepsOnlyKnownNames) {
  // Trimmed and lowercased before the lookup; a name that is not known gives nullopt instead of
  // passing through.
  EXPECT_EQ(normalize_utls_fingerprint(" Chrome "), "chrome");
  EXPECT_EQ(normalize_utls_fingerprint("chrome_pq_psk"), "chrome_pq_psk");
  EXPECT_EQ(normalize_utls_fingerprint("AB:CD:EF"), std::nullopt);
  EXPECT_EQ(normalize_utls_fingerprint(""), std::nullopt);
}

TEST(JsonObjectText, FindsAnObjectInPlainOrBase64Text) {
  // The object is written back without spaces and with sorted keys at each level, while array
  // order stays. Equal objects spelled differently thus give the same text.
  EXPECT_EQ(json_object_text(R"( {"b":1,"a":{"d":2,"c":[1, 2]}} )"), R"({"a":{"c":[1,2],"d":2},"b":1})");
  EXPECT_EQ(json_object_text(encode_base64(R"({"z":"y","x":null})")), R"({"x":null,"z":"y"})");
  // An empty object counts as no object, just like an array or text that is not JSON.
  EXPECT_EQ(json_object_text("{}"), std::nullopt);
  EXPECT_EQ(json_object_text("[1]"), std::nullopt);
  EXPECT_EQ(json_object_text(encode_base64("[1]")), std::nullopt);
  EXPECT_EQ(json_object_text("not json"), std::nullopt);
  EXPECT_EQ(json_object_text(""), std::nullopt);
}

TEST(QueryU32Any, TakesTheFirstPresentKeyAndItsFirstWord) {
  // The "+" in the first value decodes to a space, so its first word is 100. "%2B9" decodes to
  // "+9" and reads as 9, and 4294967296 is one more than 32 bits can hold.
  const auto q = query_map("up=100+Mbps&upmbps=5&down=fast&downmbps=7&x=%2B9&big=4294967296");
  EXPECT_EQ(query_u32_any(q, "up", "upmbps", "up_mbps"), 100u);
  // The order of the arguments decides, not the order in the query: "upmbps" is asked for first
  // and gives 5.
  EXPECT_EQ(query_u32_any(q, "upmbps", "up", "up_mbps"), 5u);
  EXPECT_EQ(query_u32_any(q, "down", "downmbps", "z"), std::nullopt);  // present key ends the search
  EXPECT_EQ(query_u32_any(q, "x", "y", "z"), 9u);
  EXPECT_EQ(query_u32_any(q, "big", "y", "z"), std::nullopt);
  EXPECT_EQ(query_u32_any(q, "none", "y", "z"), std::nullopt);
}

TEST(SplitCommaList, TrimsPiecesAndDropsEmptyOnes) {
  EXPECT_EQ(split_comma_list(" h2 , http/1.1,,"), (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_TRUE(split_comma_list(",,").empty());
}

}  // namespace
}  // namespace brevanto::subscription
