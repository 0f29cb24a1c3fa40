/*
 * Feeds hand-built SRS files to the reader and compares the error text, the JSON form of the rules
 * and the item counts. Input is put together from the inside out: items go into rules, rules into
 * a body, and the body into a file, with raw byte strings for the malformed parts. parse_srs
 * either builds the rules or just checks and counts, and the error helper runs both modes so that
 * their texts cannot drift apart. Later tests cover what follows parsing: expanding domain
 * matchers, turning AdGuard names into lines and producing source JSON.
 */
#include "rules/srs_reader.hpp"

#include "rules/domain_matcher.hpp"
#include "rules/srs_cursor.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/text_writer.hpp"
#include "support/srs_writer.hpp"

namespace brevanto::rules {
namespace {

namespace srs = testing::srs;
using json::Value;

// The smallest rule there is: a kind byte, the end marker and the invert byte, three bytes in all.
// The limit on the rule count depends on that size.
std::string empty_rule(std::uint8_t invert = 0) { return srs::default_rule({}, invert); }

// The text after << is evaluated only when the expectation fails, so error() is not read on a good
// result. A failed parse is recorded and yields a null value, so the missing rules are not
// dereferenced.
Value parse_rules(const std::string& body) {
  auto set = parse_srs(srs::file_of_body(body), true);
  EXPECT_TRUE(set.has_value()) << set.error();
  if (!set) return Value();
  return Value(*set->rules);
}

// Runs the full read and then the check-only read, so each fault passed through here is tried in
// both modes. A file that parses gives "(accepted)", which matches none of the expected texts.
std::string parse_error(const std::string& file) {
  auto set = parse_srs(file, true);
  if (set) return "(accepted)";
  auto quick = parse_srs(file, false);
  EXPECT_FALSE(quick.has_value());
  if (!quick) {
    EXPECT_EQ(quick.error(), set.error()) << "the check-only read gives another text";
  }
  return set.error();
}

TEST(ParseSrs, RejectsBadHeaderAndVersion) {
  EXPECT_EQ(parse_error("SRS"), "缺少 SRS 文件头");
  EXPECT_EQ(parse_error("SRX\x01xxxx"), "缺少 SRS 文件头");
  EXPECT_EQ(parse_error(srs::file({empty_rule()}, 0)), "不支持的 SRS 版本: 0");
  EXPECT_EQ(parse_error(srs::file({empty_rule()}, 5)), "不支持的 SRS 版本: 5");
  // Versions 1 to 4 are accepted and reported back. The 0 and 5 above are the nearest values
  // outside that range.
  for (std::uint8_t v = 1; v <= 4; ++v) {
    auto set = parse_srs(srs::file({empty_rule()}, v), false);
    ASSERT_TRUE(set.has_value()) << set.error();
    EXPECT_EQ(set->version, v);
  }
  EXPECT_TRUE(parse_error("SRS\x01not zlib at all").starts_with("SRS zlib 数据损坏: "));
  // A stream cut before its end marker.
  std::string cut = srs::file({empty_rule()});
  // A zlib stream ends with a four-byte checksum. Cutting three bytes leaves the compressed data
  // whole but the stream unfinished, and that has to count as damage.
  cut.resize(cut.size() - 3);
  EXPECT_TRUE(parse_error(cut).starts_with("SRS zlib 数据损坏: "));
}

TEST(InflateSrsBody, StopsOneByteBeyondTheCap) {
  // A run of one letter packs into a far shorter stream, so the size of the input says nothing
  // about the output and the cap has to act on what is inflated. A cap of 100,000 passes and
  // 99,999 fails.
  const std::string data(100'000, 'a');
  const std::string stream = srs::zlib(data);
  auto exact = inflate_srs_body(stream, data.size());
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(*exact, data);
  EXPECT_EQ(inflate_srs_body(stream, data.size() - 1).error(), "SRS 解压后数据过大");
  // Trailing bytes after the stream are not read.
  EXPECT_EQ(inflate_srs_body(stream + "junk", data.size()).value(), data);
}

TEST(ParseSrs, FailsWithTheTextOfEachFault) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  // A rule takes at least three bytes, so its count may be at most left / 3 + 1. Three bytes after
  // the count allow 3 / 3 + 1 = 2: a count of 3 is refused at once, while 2 passes, reads one rule
  // and then runs out of data. Where a zero byte matters the string is given an explicit length,
  // since a plain literal would end at the first zero.
  const Case cases[] = {
      {"no rules", srs::uvarint(0), "SRS rules 为空"},
      {"count above left/3+1", srs::uvarint(3) + "abc", "SRS 规则数量超出数据长度"},
      {"count at left/3+1 reads on", srs::uvarint(2) + std::string("\0\xFF\0", 3), "SRS 数据已截断"},
      {"extra byte", srs::body({empty_rule()}) + "x", "SRS 数据末尾存在多余字节"},
      {"end marker last", srs::uvarint(1) + std::string("\0\xFF", 2), "SRS 数据已截断"},
      {"unknown rule kind", srs::uvarint(1) + "\x02\xFF\0", "未知的规则类型: 2"},
      {"unknown logical mode", srs::uvarint(1) + "\x01\x02\x01" + empty_rule(), "未知的逻辑规则模式: 2"},
      {"logical without rules", srs::uvarint(1) + std::string("\x01\0\0\0", 4), "SRS 数据损坏: 逻辑规则无子规则"},
      {"logical count too large", srs::uvarint(1) + std::string("\x01\0\x05", 3) + empty_rule(),
       "SRS 数据损坏: 子规则数量超出数据长度"},
      {"item type 23", srs::body({srs::default_rule({srs::item(23)})}), "未知的规则条目类型: 23"},
      {"u16 list too long", srs::body({srs::default_rule({srs::item(9, srs::uvarint(7))})}),
       "SRS 数据损坏: 列表长度超出数据范围"},
      {"ip set version", srs::body({srs::default_rule({srs::item(6, "\x02")})}), "SRS 数据损坏: 不支持的 IP 集版本"},
      {"ip set count cut", srs::body({srs::default_rule({srs::item(6, "\x01\0\0")})}), "SRS 数据已截断"},
      {"ip set count too large", srs::body({srs::default_rule({srs::item(6, "\x01" + srs::be64(1000))})}),
       "SRS 数据损坏: IP 段数量超出数据范围"},
      {"interface map too large", srs::body({srs::default_rule({srs::item(21, srs::uvarint(100))})}),
       "SRS 数据损坏: 地址映射超出数据范围"},
      {"interface prefixes too many", srs::body({srs::default_rule({srs::item(21, "\x01\x01" + srs::uvarint(100))})}),
       "SRS 数据损坏: 地址数量超出数据范围"},
      {"default prefixes too many", srs::body({srs::default_rule({srs::item(22, srs::uvarint(100))})}),
       "SRS 数据损坏: 地址数量超出数据范围"},
      {"string length overflow",
       srs::body({srs::default_rule({srs::item(3, srs::uvarint(1) + srs::uvarint(UINT64_MAX))})}),
       "SRS 数据损坏: 长度溢出"},
      {"matcher version 2", srs::body({srs::default_rule({srs::item(2, "\x02")})}), "不支持的域名匹配器版本: 2"},
      {"matcher empty bitmap",
       srs::body({srs::default_rule({srs::item(2, std::string(1, '\0') + srs::u64_list({}) + srs::u64_list({}) +
                                                     srs::bytes(""))})}),
       "SRS 域名匹配器数据损坏"},
      {"matcher zero word",
       srs::body({srs::default_rule({srs::item(2, std::string(1, '\0') + srs::u64_list({}) + srs::u64_list({0}) +
                                                     srs::bytes(""))})}),
       "SRS 域名匹配器数据损坏"},
      {"matcher labels do not fit",
       srs::body({srs::default_rule({srs::item(2, std::string(1, '\0') + srs::u64_list({}) + srs::u64_list({0b101}) +
                                                     srs::bytes(""))})}),
       "SRS 域名匹配器数据损坏"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(srs::file_of_body(c.body)), c.error);
  }
}

TEST(ParseSrs, LimitsLogicalNestingToEightLevels) {
  // Wraps the empty rule in the given number of logical rules. The plain rule inside is not a
  // level, so eight wrappers pass and nine do not.
  auto nest = [](int levels) {
    std::string rule = empty_rule();
    for (int i = 0; i < levels; ++i) rule = srs::logical_rule(0, {rule});
    return srs::body({rule});
  };
  EXPECT_EQ(parse_error(srs::file_of_body(nest(9))), "SRS 数据损坏: 逻辑规则嵌套过深");
  auto deepest = parse_srs(srs::file_of_body(nest(8)), true);
  ASSERT_TRUE(deepest.has_value()) << deepest.error();
  // A top-level logical rule counts as one, however deep it goes.
  EXPECT_EQ(deepest->rule_count, 1u);
}

TEST(ParseSrs, ReadsUvarintsToTheTenthByte) {
  // A u16 list whose count is a 10-byte uvarint: only its size check is
  // reached, so the value decides the text.
  const std::string nine(9, '\x80');
  auto with_count = [&](std::string count) {
    return parse_error(srs::file_of_body(srs::body({srs::default_rule({srs::item(9, count)})})));
  };
  // Nine bytes carry 9 * 7 = 63 bits, so the tenth can add just bit 63: a 1 fits, while a 2 would
  // be bit 64 and overflows. With the 1 the count is 2^63, and the size check has to handle that
  // without wrapping around.
  EXPECT_EQ(with_count(nine + "\x01"), "SRS 数据损坏: 列表长度超出数据范围") << "bit 63 set reads as a huge count";
  EXPECT_EQ(with_count(nine + "\x02"), "SRS 数据损坏: uvarint 溢出");
  EXPECT_EQ(with_count(nine + "\x81"), "SRS 数据损坏: uvarint 溢出") << "a byte follows";
  // The tenth byte asks for another one, and here the data ends. The reader tries to fetch that
  // byte before it judges the length, so the text is the one for cut data and not the one for
  // overflow.
  EXPECT_EQ(parse_error(srs::file_of_body(srs::uvarint(1) + std::string("\0\x09", 2) + nine + "\x81")),
            "SRS 数据已截断");
  EXPECT_EQ(parse_error(srs::file_of_body("\x80")), "SRS 数据已截断");
}

TEST(ParseSrs, ChecksListCountsAgainstTheBytesLeft) {
  // Ten bytes follow the count: six u16 values pass the check, seven do not.
  auto u16_count = [](std::uint64_t n) {
    return srs::file_of_body(srs::uvarint(1) + std::string("\0\x09", 2) + srs::uvarint(n) + std::string(8, 'x') +
                             std::string("\xFF\0", 2));
  };
  // The limit is 10 / 2 + 1 = 6. Six values need twelve bytes, so the count passes and the read
  // itself fails, while seven is refused by the count check.
  EXPECT_EQ(parse_error(u16_count(6)), "SRS 数据已截断");
  EXPECT_EQ(parse_error(u16_count(7)), "SRS 数据损坏: 列表长度超出数据范围");
}

TEST(ParseSrs, BuildsRulesInTheirJsonForm) {
  // The second port list replaces the first, and an invert byte of 2 reads as true. A range with
  // equal ends becomes a single address, and a three-byte address, neither IPv4 nor IPv6, is
  // written in hex: abc gives 616263. The byte FF is not valid UTF-8 and turns into U+FFFD. Its
  // "A" is a separate literal because it would otherwise be read as part of the hex escape.
  const Value rules = parse_rules(srs::body({
      empty_rule(),
      empty_rule(2),
      srs::default_rule({srs::item(19), srs::item(20), srs::item(18, srs::bytes("\x01\x03"))}),
      srs::default_rule({srs::item(9, srs::u16_list({80})), srs::item(9, srs::u16_list({443, 8443})),
                         srs::item(3, srs::string_list({std::string("\xFF") + "A"}))}),
      srs::default_rule({srs::ip_set_item(6, {srs::ip_range(std::string("\x0a\0\0\0", 4), std::string("\x0a\0\0\xff", 4)),
                                               srs::ip_range("\x01\x02\x03\x04", "\x01\x02\x03\x04"),
                                               srs::ip_range("abc", "abc")})}),
      srs::logical_rule(1, {empty_rule(), srs::default_rule({srs::item(11, srs::string_list({"curl"}))})}, 1),
  }));
  EXPECT_EQ(rules, Value::parse(R"([
    {},
    {"invert": true},
    {"network_is_expensive": [true], "network_is_constrained": [true], "network_type": [1, 3]},
    {"port": [443, 8443], "domain_keyword": ["\uFFFDA"]},
    {"ip_cidr": ["10.0.0.0-10.0.0.255", "1.2.3.4", "616263"]},
    {"type": "logical", "mode": "or", "invert": true, "rules": [{}, {"process_name": ["curl"]}]}
  ])"));
  // Comparing values does not show the order of keys, so the text is checked as well: keys come
  // out sorted.
  EXPECT_EQ(json::to_compact_text(rules[5]),
            R"({"invert":true,"mode":"or","rules":[{},{"process_name":["curl"]}],"type":"logical"})");
}

TEST(ParseSrs, FormatsAddressesAndPrefixes) {
  auto v6 = [](std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s += static_cast<char>(x);
    return s;
  };
  const std::string loopback = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  // The groups are 2001:db8:0:0:1:0:0:1, with two runs of zeros of equal length, and the first of
  // them is the one shortened to a double colon.
  const std::string doc = v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1});
  const std::string mapped = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1});
  // A prefix is the address bytes followed by one length byte, so 0x10 gives /16. Both entries of
  // the interface map have key 1, and each stays an object of its own, even the one without
  // prefixes.
  const Value rules = parse_rules(srs::body({
      srs::default_rule({srs::ip_set_item(5, {srs::ip_range(loopback, loopback), srs::ip_range(doc, doc),
                                               srs::ip_range(mapped, mapped)})}),
      srs::default_rule({srs::item(22, srs::uvarint(1) + srs::bytes(std::string("\xc0\xa8\0\0", 4)) + "\x10")}),
      srs::default_rule({srs::item(21, srs::uvarint(2) + "\x01" + srs::uvarint(1) + srs::bytes(std::string("\x0a\0\0\0", 4)) + "\x08" +
                                           "\x01" + srs::uvarint(0))}),
  }));
  EXPECT_EQ(rules[0]["source_ip_cidr"], Value::parse(R"(["::1", "2001:db8::1:0:0:1", "::ffff:192.0.2.1"])"));
  EXPECT_EQ(rules[1]["default_interface_address"], Value::parse(R"(["192.168.0.0/16"])"));
  EXPECT_EQ(rules[2]["network_interface_address"], Value::parse(R"([{"1": ["10.0.0.0/8"]}, {"1": []}])"));
}

TEST(ParseSrs, CountsRuleItems) {
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    std::uint32_t count;
  };
  const std::string five = srs::default_rule({srs::item(11, srs::string_list({"a", "b", "c", "d", "e"}))});
  // Both port lists add up to 1 + 2 = 3, although the built JSON keeps just the second. A logical
  // rule is one whatever it holds, here 15 process names, and an interface map likewise brings its
  // rule down to one. The last case is 2 + 1 + 5 = 8.
  const Case cases[] = {
      {"empty rule counts one", {empty_rule()}, 1},
      {"both port lists count", {srs::default_rule({srs::item(9, srs::u16_list({1})), srs::item(9, srs::u16_list({2, 3}))})}, 3},
      {"logical rule counts one", {srs::logical_rule(0, {five, five, five})}, 1},
      {"interface map makes the rule one",
       {srs::default_rule({srs::item(11, srs::string_list({"a", "b"})),
                           srs::item(21, srs::uvarint(1) + "\x01" + srs::uvarint(0))})},
       1},
      {"domains", {srs::default_rule({srs::domain_item({"a.com", "b.com"}, {"c.com"})}), five}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = parse_srs(srs::file(c.rules), false);
    ASSERT_TRUE(set.has_value()) << set.error();
    EXPECT_EQ(set->rule_count, c.count);
    // The check-only mode gives the count but leaves the rules unset, so callers must not
    // dereference them.
    EXPECT_FALSE(set->rules.has_value());
  }
}

TEST(ParseSrs, ExpandsDomainMatchers) {
  const Value rules = parse_rules(srs::body({
      srs::default_rule({srs::domain_item({"e.c.d", "例子.中国"}, {".a.b", "c.d"})}),
      srs::default_rule({srs::item(2, srs::matcher({""}))}),
      srs::default_rule({srs::item(2, srs::matcher({"x.com"}, 1))}),
      srs::default_rule({srs::item(2, srs::matcher({"x.com\xFF"}))}),
  }));
  // The lists are sorted first, so the test does not depend on the order in which the matcher
  // gives its names. One item fills both lists, and a suffix keeps its leading dot if it had one.
  std::vector<std::string> domains = rules[0]["domain"];
  std::sort(domains.begin(), domains.end());
  EXPECT_EQ(domains, (std::vector<std::string>{"e.c.d", "例子.中国"}));
  std::vector<std::string> suffixes = rules[0]["domain_suffix"];
  std::sort(suffixes.begin(), suffixes.end());
  EXPECT_EQ(suffixes, (std::vector<std::string>{".a.b", "c.d"}));
  EXPECT_EQ(rules[1], Value::parse(R"({"domain": [], "domain_suffix": []})")) << "the empty name adds nothing";
  EXPECT_EQ(rules[2]["domain"], Value::parse(R"(["x.com"])")) << "matcher version 1 is read like 0";
  EXPECT_EQ(rules[3]["domain"], Value::parse(R"(["x.com\uFFFD"])"));
}

TEST(ParseSrs, TurnsAdGuardNamesIntoRuleLines) {
  // Control characters in a name choose the marks of the line. A leading newline gives ||, a
  // leading carriage return gives nothing, and a name with neither gets |. A trailing backspace
  // leaves off the closing ^. So "\rh\b" becomes h, and a lone "\r" becomes ^.
  const std::string ad = srs::item(16, srs::matcher({"\nc.d", "\ne.\b", "f.g", "\rh\b", "\r"}));
  auto set = parse_srs(srs::file({srs::default_rule({ad})}), true);
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_TRUE(set->has_ad_guard);
  EXPECT_EQ(set->rule_count, 5u);
  std::vector<std::string> lines = (*set->rules)[0]["ad_guard_domain"];
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"^", "h", "|f.g^", "||c.d^", "||e."}));

  // The name total replaces the other counts; an empty matcher still counts 1.
  const std::string empty_ad = srs::item(16, std::string(1, '\0') + srs::u64_list({}) + srs::u64_list({1}) + srs::bytes(""));
  auto empty = parse_srs(srs::file({srs::default_rule({srs::item(11, srs::string_list({"a", "b"}))}),
                                    srs::default_rule({empty_ad})}),
                         false);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  // The process names a and b would count 2 on their own, so the 1 shows that they are dropped
  // from the total.
  EXPECT_EQ(empty->rule_count, 1u);
}

TEST(SrsToSourceJson, GathersAdGuardLinesIntoOneRule) {
  const std::string ad = srs::default_rule({srs::item(16, srs::matcher({"\nads.example"}))});
  // The AdGuard item sits inside a logical rule and has to be found by descending into it. Once
  // there is such a line the other rules are left out: a.com does not appear in the document.
  auto set = parse_srs(srs::file({srs::default_rule({srs::domain_item({"a.com"}, {})}), srs::logical_rule(0, {ad})}, 3),
                       true);
  ASSERT_TRUE(set.has_value()) << set.error();
  const Value doc = srs_to_source_json(*set);
  EXPECT_EQ(doc, Value::parse(R"({"version": 3, "rules": [{"ad_guard_domain": ["||ads.example^"]}]})"));

  auto plain = parse_srs(srs::file({empty_rule(), empty_rule(1)}, 3), true);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(json::to_compact_text(srs_to_source_json(*plain)), R"({"rules":[{},{"invert":true}],"version":3})");
  // This is the state a check-only read leaves behind. The result is then an empty array and not
  // an error.
  plain->rules.reset();
  EXPECT_EQ(srs_to_source_json(*plain), Value::parse(R"({"version": 3, "rules": []})"));
}

TEST(CollectAdGuardDomains, WalksNestedRulesDepthFirst) {
  std::vector<std::string> out;
  // The number 1 is skipped because it is not a string, and a rule's own lines come before those
  // of the rules inside it.
  collect_ad_guard_domains(Value::parse(R"({"ad_guard_domain": ["a", 1, "b"], "rules": [{"ad_guard_domain": ["c"]}]})"),
                           out);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c"}));
  // Results are appended, so a, b and c are still there. A top-level array and a plain string add
  // nothing, since the walk has to start from an object.
  collect_ad_guard_domains(Value::parse(R"([{"ad_guard_domain": ["x"]}])"), out);
  collect_ad_guard_domains(Value("text"), out);
  EXPECT_EQ(out.size(), 3u);
}

}  // namespace
}  // namespace brevanto::rules

namespace brevanto::rules {
namespace {

TEST(ExpandSrsDomainSet, StopsAtItsByteBudget) {
  std::vector<std::string> chain;
  // Each name is the beginning of the next, and written out they come to 1 + 2 + ... + 50 = 1275
  // bytes.
  for (int i = 1; i <= 50; ++i) chain.push_back(std::string(i, 'a'));
  const std::string bytes = testing::srs::matcher(chain);
  SrsCursor cursor(bytes);
  auto matcher = read_srs_domain_matcher(cursor);
  ASSERT_TRUE(matcher.has_value()) << matcher.error();
  EXPECT_EQ(srs_matcher_name_count(*matcher), 50u);
  EXPECT_EQ(expand_srs_domain_set(*matcher).size(), 50u);
  // The first four names take 1 + 2 + 3 + 4 = 10 bytes and fill the budget exactly. Adding aaaaa
  // would bring the total to 15, so the expansion ends there with a shorter list and no error.
  EXPECT_EQ(expand_srs_domain_set(*matcher, 10), (std::vector<std::string>{"a", "aa", "aaa", "aaaa"}));
}

}  // namespace
}  // namespace brevanto::rules
