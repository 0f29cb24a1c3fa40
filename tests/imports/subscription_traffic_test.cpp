/*
 * Checks the parsers that gather a subscription's traffic figures, expiry and display name from
 * loosely written text. Figures can come from a response header, from a comment near the top of
 * the body, or from nodes whose names carry information instead of a server;
 * merge_subscription_traffic combines two such records. Names come from the Content-Disposition
 * header or else from the URL's host. Most tests run a table of cases through one parser, with an
 * unset optional meaning that nothing usable was found. That differs from zero, which is a figure
 * in its own right.
 */
#include "imports/subscription_traffic.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace brevanto::imports {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Traffic = SubscriptionTraffic;

// Units are binary throughout these tests, so a "GB" in the text means 2^30 bytes.
constexpr std::uint64_t k_traffic_gib = 1ull << 30;
constexpr std::uint64_t k_u64_max = std::numeric_limits<std::uint64_t>::max();
// Midnight UTC at the start of 31 December 2025, one day before the 1767225600 used elsewhere in
// these tests.
constexpr std::int64_t k_2025_12_31 = 1767139200;

// Amounts are unsigned and clamp to 0 or the 64-bit maximum, while expire is signed: -5 as an
// upload gives 0, but -20 as an expiry is kept.
TEST(ParseUserinfoText, ReadsPairsInEveryWritingAndClampsNumbers) {
  struct Case {
    std::string_view name, text;
    std::optional<Traffic> traffic;
  };
  // 18446744073709551616 is 2^64, one past the largest value, so it saturates. nan counts as a
  // number and gives 0, whereas abc is unreadable and leaves the field unset. Amounts round (2.5
  // gives 3), but expire drops its fraction (-1.9 gives -1). Text from which no field can be read
  // gives no record at all, not an empty one.
  const Case cases[] = {
      {"plain", "upload=1024; download=2048; total=10737418240; expire=1767225600",
       Traffic{.upload = 1024, .download = 2048, .total = 10737418240, .expire = 1767225600}},
      {"commas, capitals, quotes", "Upload=1, DOWNLOAD = \"2\" ,total='100'",
       Traffic{.upload = 1, .download = 2, .total = 100}},
      {"exponent", "upload=1.5e3", Traffic{.upload = 1500}},
      {"negative amount", "upload=-5; total=1", Traffic{.upload = 0, .total = 1}},
      {"halves round away from zero", "upload=2.5; download=0.49", Traffic{.upload = 3, .download = 0}},
      {"leading plus", "upload=+5", Traffic{.upload = 5}},
      {"past 64 bits", "upload=18446744073709551616; download=1e30; total=inf",
       Traffic{.upload = k_u64_max, .download = k_u64_max, .total = k_u64_max}},
      {"nan and underflow", "upload=nan; download=1e-400", Traffic{.upload = 0, .download = 0}},
      {"unreadable clears", "upload=abc; total=1", Traffic{.total = 1}},
      {"a later unreadable value clears the earlier", "upload=7; upload=x; total=1", Traffic{.total = 1}},
      {"a later value wins", "total=1; total=2", Traffic{.total = 2}},
      {"expire truncates and saturates", "expire=-1.9", Traffic{.expire = -1}},
      {"expire past 64 bits", "expire=1e300", Traffic{.expire = std::numeric_limits<std::int64_t>::max()}},
      {"negative expire kept", "expire=-20", Traffic{.expire = -20}},
      {"other keys only", "foo=1; bar=2", std::nullopt},
      {"no pair", "total", std::nullopt},
      {"half a number", "total=1e; upload=.; download=1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure message, since every row fails at the same line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_userinfo_text(c.text), c.traffic);
  }
}

TEST(ReadSubscriptionUserinfoHeader, TriesTheKnownNamesThenAnyUserinfoHeader) {
  struct Case {
    std::string_view name;
    Headers headers;
    std::optional<Traffic> traffic;
  };
  // The known names are tried in a fixed order, and only then are the other headers scanned for a
  // name containing "userinfo". That is why subscription-user-info beats a profile-userinfo listed
  // before it, and why X-User-Info, with its extra hyphen, is not picked up. Repeated headers are
  // joined before parsing, so upload=1 and total=9 end up in one record.
  const Case cases[] = {
      {"the common header, any case",
       {{"Content-Type", "text/plain"}, {"Subscription-Userinfo", "upload=1; total=2"}},
       Traffic{.upload = 1, .total = 2}},
      {"repeated header values are joined",
       {{"subscription-userinfo", "upload=1"}, {"subscription-userinfo", "  "}, {"subscription-userinfo", "total=9"}},
       Traffic{.upload = 1, .total = 9}},
      {"a value without pairs moves on to the next name",
       {{"subscription-userinfo", "total"}, {"x-subscription-userinfo", "total=5"}},
       Traffic{.total = 5}},
      {"known names first, whatever the header order",
       {{"profile-userinfo", "total=1"}, {"subscription-user-info", "total=2"}},
       Traffic{.total = 2}},
      {"name scan", {{"Profile-Userinfo", "upload=1; total=2"}}, Traffic{.upload = 1, .total = 2}},
      {"name scan takes the first value that reads",
       {{"a-userinfo", "nothing"}, {"b-userinfo", "total=3"}},
       Traffic{.total = 3}},
      {"a name without userinfo is not scanned", {{"X-User-Info", "upload=1; total=2"}}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_subscription_userinfo_header(c.headers), c.traffic);
  }
}

TEST(HeaderValueText, ReplacesInvalidUtf8AndTrims) {
  EXPECT_EQ(header_value_text(" \tab\xff "), "ab\xEF\xBF\xBD");
  // A value of nothing but whitespace gives no text rather than an empty string, so callers need
  // only one check.
  EXPECT_EQ(header_value_text(" \t "), std::nullopt);
}

// The search covers the first 32 lines and ends early where the node list or a document marker
// begins.
TEST(ParseSubscriptionUserinfo, ReadsTheFirstCommentWithPairsBeforeTheNodeList) {
  struct Case {
    std::string_view name;
    std::string body;
    std::optional<Traffic> traffic;
  };
  const Case cases[] = {
      {"first line", "#upload=0;download=0;total=1073741824;expire=0\nproxies:\n",
       Traffic{.upload = 0, .download = 0, .total = k_traffic_gib, .expire = 0}},
      {"after other comments, trailing semicolons, CRLF",
       "#!MANAGED-CONFIG https://x\r\n# upload=1; total=2;;; \r\nss://x\r\n", Traffic{.upload = 1, .total = 2}},
      {"a comment whose pairs do not read is passed over", "#upload=x\n#total=3\n", Traffic{.total = 3}},
      {"after the node list starts", "proxies:\n#upload=1\n", std::nullopt},
      {"after a document marker", "---\n#upload=1\n", std::nullopt},
      {"other lines do not stop the search", "  allow-lan: true\n#total=4\n", Traffic{.total = 4}},
      {"on the 32nd line", std::string(31, '\n') + "#total=5\n", Traffic{.total = 5}},
      {"on the 33rd line", std::string(32, '\n') + "#total=5\n", std::nullopt},
      {"no comment", "vmess://x\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_subscription_userinfo(c.body), c.traffic);
  }
}

TEST(ReadContentDispositionName, PrefersTheExtendedNameAndCleansIt) {
  struct Case {
    std::string_view name;
    std::string value;
    std::optional<std::string> expected;
  };
  // Cleaning keeps the last path segment and then drops one known extension, so a.json.yaml
  // becomes a.json and conf/.json leaves nothing. The two ways for the extended name to fail
  // differ: an empty filename*= blocks the plain name, but one that decodes to /.yaml and cleans
  // to nothing lets the plain name b.yml through. Decoding is undone if it gives invalid UTF-8, so
  // %FF.txt becomes %FF.
  const Case cases[] = {
      {"extended, percent-encoded", "attachment; filename*=UTF-8''%E6%9C%BA%E5%9C%BA.yaml", "机场"},
      {"extended with a language", "attachment; filename*=\"utf-8'en'na%20me.CONF\"", "na me"},
      {"extended ahead of plain", "attachment; filename=plain.txt; filename*=UTF-8''ext.txt", "ext"},
      {"plain, quoted", "attachment; filename=\"My Sub.txt\"", "My Sub"},
      {"plain keeps plus signs", "attachment; FILENAME=a+b%20c.yml", "a+b c"},
      {"plain that decodes to invalid UTF-8 stays undecoded", "attachment; filename=%FF.txt", "%FF"},
      {"path segments dropped", "attachment; filename=\"C:\\subs\\home.yaml\"", "home"},
      {"only one extension", "attachment; filename=a.json.yaml", "a.json"},
      {"empty extended name suppresses the plain one", "attachment; filename*=; filename=a.yaml", std::nullopt},
      {"extended that cleans to nothing falls back", "attachment; filename*=UTF-8''%2F.yaml; filename=b.yml", "b"},
      {"cleans to nothing", "attachment; filename=conf/.json", std::nullopt},
      {"no file name", "inline", std::nullopt},
      {"blank", "  ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Headers headers = {{"Content-Disposition", c.value}};
    EXPECT_EQ(read_content_disposition_name(headers), c.expected);
  }
  // A missing header gives the same answer as a blank one.
  EXPECT_EQ(read_content_disposition_name(Headers{}), std::nullopt);
}

TEST(SubscriptionNameFromUrl, AnswersTheHostOrAFixedName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://Sub.Example.COM:8443/path?token=1", "sub.example.com"},
      {"  http://user:pw@a.example/x  ", "a.example"},
      {"http://[2001:DB8::1]:80/x", "[2001:db8::1]"},
      {"http://192.0.2.1/", "192.0.2.1"},
      {"not a url", "Subscription"},
      {"example.com/sub", "Subscription"},
      {"file:///tmp/sub.yaml", "Subscription"},
      {"mailto:a@example.com", "Subscription"},
      {"", "Subscription"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(subscription_name_from_url(url), name) << url;
}

TEST(ParseTrafficAmount, ReadsNumbersWithBinaryUnits) {
  // Too large to read as a number, so it gives nothing. "99999999 PB" is readable and overflows
  // only when multiplied by its unit, so that one saturates instead.
  const std::string many_digits(400, '9');  // beyond any double
  // Grouping commas and spaces inside the unit are accepted, so "1,024 MB" is 1024 * 2^20 =
  // 1073741824. The number may be followed only by a unit, which rules out "10 days". Exponents
  // are refused here, although the userinfo parser takes them.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"1,024 MB", 1'073'741'824},
      {"10 G B", 10 * k_traffic_gib},
      {"5 TiB", 5ull << 40},
      {"12.5GB", 13'421'772'800},
      {" 300 ", 300},
      {"2 bytes", 2},
      {"1.5 k", 1536},
      {"-2 GB", 2 * k_traffic_gib},
      {"1 P", 1ull << 50},
      {"99999999 PB", k_u64_max},
      {"unlimited", std::nullopt},
      {"∞", std::nullopt},
      {"10 days", std::nullopt},
      {"", std::nullopt},
      {"GB", std::nullopt},
      {"1.2.3 GB", std::nullopt},
      {". GB", std::nullopt},
      {"1e3 GB", std::nullopt},
      {many_digits, std::nullopt},
  };
  // Cutting the text to 20 characters keeps the 400-digit case from flooding a failure message.
  for (const auto& [text, amount] : cases) EXPECT_EQ(parse_traffic_amount(text), amount) << text.substr(0, 20);
}

TEST(ParseExpiryDate, ReadsSecondsOrACalendarDate) {
  // Plain digits are taken as epoch seconds, but 1000000000 is too small to be accepted that way.
  // Dates need year, month and day, with years from 1970 to 2100, and give midnight UTC. A time
  // after a space is ignored, as is a fourth dashed part, but "31T00:00" is not a valid day. 29
  // February 2024 lies 671 days before the constant: 365 to 28 February 2025 and 306 more.
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"2025/12/31", k_2025_12_31},
      {"2025.12.31 23:59", k_2025_12_31},
      {" 2025-12-31-extra ", k_2025_12_31},
      {"+2025-+12-+31", k_2025_12_31},
      {"1767225600", 1767225600},
      {"2024-02-29", k_2025_12_31 - 671 * 86400},  // a leap day
      {"2000-02-29", 951782400},                   // a leap day of a century divisible by 400
      {"2025-02-29", std::nullopt},                // days the month does not have
      {"2025-02-31", std::nullopt},
      {"2025-04-31", std::nullopt},
      {"2100-02-29", std::nullopt},
      {"2100-12-31", 4133894400},
      {"1970-1-1", 0},
      {"1000000000", std::nullopt},
      {"2101-01-01", std::nullopt},
      {"1969-12-31", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-12-32", std::nullopt},
      {"2025-12-00", std::nullopt},
      {"2025-00-10", std::nullopt},
      {"2025-12", std::nullopt},
      {"2025-12-31T00:00", std::nullopt},
      {"长期有效", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_expiry_date(text), seconds) << text;
}

// The return value says whether the name is information rather than a real node, and the record is
// filled in as a side effect. The two are separate: a name can be recognised without adding any
// figure.
TEST(ParseInfoNodeName, RecognisesInformationNodesAndRecordsTheirFigures) {
  struct Case {
    std::string_view name;
    Traffic before;
    bool info;
    Traffic after;
  };
  const Traffic none;
  // Figures already present are kept, so a remaining quota of 2 GiB is not replaced by 1 GB. Used
  // traffic is stored as download, and only if no upload is known, because the text does not split
  // the two. An amount label needs a readable amount or a word such as 无限, so "abc" makes the name
  // an ordinary node. An expiry label accepts free text, which goes to expire_text when it is not
  // a date, as "2025" alone does.
  const Case cases[] = {
      {"剩余流量：12.5 GB", none, true, {.quota_remaining = 13'421'772'800}},
      {"剩余流量：1 GB", {.quota_remaining = 2 * k_traffic_gib}, true, {.quota_remaining = 2 * k_traffic_gib}},
      {"剩余流量：无限", none, true, none},
      {"剩余流量：abc", none, false, none},
      {"【总流量】100G", none, true, {.total = 100 * k_traffic_gib}},
      {"已用流量: 1 GB", none, true, {.download = k_traffic_gib}},
      {"已用流量: 1 GB", {.upload = 5}, true, {.upload = 5}},
      {"已用: lots", none, false, none},
      {"套餐到期：2025-12-31", none, true, {.expire = k_2025_12_31}},
      {"[到期]2025-12-31", none, true, {.expire = k_2025_12_31}},
      {"套餐到期：2026-01-01", {.expire = 1}, true, {.expire = 1}},
      {"套餐到期：soon", {.expire = 1}, true, {.expire = 1, .expire_text = "soon"}},
      {"到期时间：长期有效", none, true, {.expire_text = "长期有效"}},
      {"到期时间：长期有效", {.expire_text = "x"}, true, {.expire_text = "x"}},
      {"套餐到期：", none, true, none},
      {"Expire: never", none, true, {.expire_text = "never"}},
      {"Remaining traffic: 3 GB", none, true, {.quota_remaining = 3 * k_traffic_gib}},
      {"Traffic reset: 5 days", none, true, none},
      {"PACKAGE EXPIRED：2025", none, true, {.expire_text = "2025"}},
      {"官网：example", none, true, none},
      {"https://example.com", none, true, none},
      {" 公告 ", none, true, none},
      {"Traffic", none, true, none},
      {"香港 01", none, false, none},
      {"  ", none, false, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, because the parser changes the record in place and the table is const.
    Traffic traffic = c.before;
    EXPECT_EQ(parse_info_node_name(c.name, traffic), c.info);
    // Also run for names that are not information, which must leave the record untouched.
    EXPECT_EQ(traffic, c.after);
  }
}

TEST(MergeSubscriptionTraffic, TakesEachFigureFromTheFirstRecordThatHasIt) {
  // Only upload and expire are set in both records, so they show the first record winning;
  // download and expire_text show the gaps being filled.
  const Traffic first{.upload = 1, .expire = 10};
  const Traffic second{.upload = 2, .download = 3, .expire = 20, .expire_text = "x"};
  EXPECT_EQ(merge_subscription_traffic(first, second),
            (Traffic{.upload = 1, .download = 3, .expire = 10, .expire_text = "x"}));
  EXPECT_EQ(merge_subscription_traffic(std::nullopt, second), second);
  EXPECT_EQ(merge_subscription_traffic(first, std::nullopt), first);
  // A record without any figure merges to no record, so callers need not tell an empty one from a
  // missing one.
  EXPECT_EQ(merge_subscription_traffic(Traffic{}, std::nullopt), std::nullopt);
  EXPECT_EQ(merge_subscription_traffic(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace brevanto::imports
