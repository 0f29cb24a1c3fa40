/*
 * Checks the listing that breaks a rule set into numbered entries for paging and searching. The
 * first tests feed JSON text straight to the parser and pin down how rules are split, summed up,
 * cut and filtered. The later ones start from a store record, whose cache file is read as JSON, by
 * the SRS reader or through the core. A complete listing also brings the record's rule count up to
 * date, and a path outside the cache folder is refused.
 */
#include "rules/remote_rule_items.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "remote_rule_set_fixture.hpp"
#include "support/srs_writer.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto::rules {
namespace {

using namespace testing_support;
namespace srs = testing::srs;

// Records a failed parse and carries on with an empty page, where value() would throw. A test that
// indexes into the items still needs them to be there.
RemoteRuleItemsPage page_of(std::string_view doc, std::uint32_t offset = 0, std::uint32_t limit = 100,
                            std::string_view query = "") {
  auto page = remote_rule_items_from_json(doc, offset, limit, query);
  EXPECT_TRUE(page.has_value()) << page.error();
  return page.value_or(RemoteRuleItemsPage{});
}

std::vector<std::string> summaries(const RemoteRuleItemsPage& page) {
  std::vector<std::string> out;
  for (const auto& item : page.items) out.push_back(std::to_string(item.index) + " " + item.kind + " " + item.summary);
  return out;
}

// Seven rules give eight entries: the first has one list besides its invert flag and is split by
// value, with each part keeping the flag. Logical rules, rules with several fields, empty objects
// and bare text stay whole.
TEST(RemoteRuleItems, SplitsFlatRulesAndDescribesWholeOnes) {
  const auto page = page_of(R"({"rules": [
      {"domain_suffix": ["cn", "com.cn"], "invert": true},
      {"type": "logical", "mode": "and", "rules": [{"a": 1}, {"b": 1, "c": 2}]},
      {"type": "logical", "mode": "or", "rules": [], "invert": true},
      {"a": {"x": 1}, "b": 2, "c": 3, "d": 4, "e": 5, "f": 6, "g": 7},
      {"port": [[1, 2, 3, 4, 5, 6, 7, 8]]},
      {},
      "text"]})");
  EXPECT_EQ(page.total, 8u);
  // Summaries are shortened: the fifth entry shows four of its seven fields and then "…", and the
  // port entry shows five of its eight numbers. Keys come in alphabetical order, and "type" is
  // left out of the logical ones.
  EXPECT_EQ(summaries(page), (std::vector<std::string>{
                                 "1 domain_suffix cn · invert: true",
                                 "2 domain_suffix com.cn · invert: true",
                                 "3 LOGICAL mode: and · rules: {1 个字段}, {2 个字段}",
                                 "4 LOGICAL invert: true · mode: or · rules: ",
                                 "5 a a: {1 个字段} · b: 2 · c: 3 · d: 4 · …",
                                 "6 port port: 1, 2, 3, 4, 5 …",
                                 "7 UNKNOWN ",
                                 "8 UNKNOWN text",
                             }));
  EXPECT_FALSE(page.items[0].complex);
  EXPECT_EQ(page.items[0].raw, "{\n  \"domain_suffix\": \"cn\",\n  \"invert\": true\n}");
  EXPECT_TRUE(page.items[2].complex);
  EXPECT_EQ(page.items[6].raw, "{}");
  EXPECT_TRUE(page.items[6].complex);
}

TEST(RemoteRuleItems, PagesWithinTheLimits) {
  std::string doc = R"({"rules": [{"domain": [)";
  for (int i = 0; i < 150; ++i) doc += (i ? ",\"d" : "\"d") + std::to_string(i) + "\"";
  doc += "]}]}";
  struct Case {
    std::uint32_t offset, limit;
    std::size_t items;
    std::uint32_t limit_in_force;
  };
  // Limits are held between 1 and 100, so 0 becomes 1 and 500 becomes 100. From offset 140 ten of
  // the 150 entries remain, although 20 are asked for. Offset 400 lies past the end and gives an
  // empty page, not an error.
  for (const auto& c : {Case{0, 0, 1, 1}, Case{0, 500, 100, 100}, Case{140, 20, 10, 20}, Case{400, 10, 0, 10}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit));
    const auto page = page_of(doc, c.offset, c.limit);
    EXPECT_EQ(page.items.size(), c.items);
    EXPECT_EQ(page.limit, c.limit_in_force);
    EXPECT_EQ(page.offset, c.offset);
    EXPECT_EQ(page.total, 150u);
  }
  // Indexes count from 1 across the whole list, not within the page.
  EXPECT_EQ(page_of(doc, 140, 20).items[0].index, 141u);
  EXPECT_EQ(page_of(R"({"rules": []})").total, 0u);
}

TEST(RemoteRuleItems, SearchesKeysValuesAndWholeRules) {
  constexpr std::string_view doc = R"({"rules": [
      {"domain": ["Alpha.COM", "beta.com"], "invert": true},
      {"domain_keyword": ["tracker"]},
      {"type": "logical", "mode": "or", "rules": [{"domain": ["x"]}], "invert": true}]})";
  struct Case {
    const char* query;
    std::vector<std::uint32_t> indexes;
  };
  // The entries are 1 Alpha.COM, 2 beta.com, 3 tracker and 4 the logical rule. "true" finds 1 and
  // 2 through the value of their invert flag, but the key name "invert" finds just 4, the rule
  // that was kept whole. The query is trimmed and its case ignored.
  const Case cases[] = {
      {"  ALPHA ", {1}},
      {"true", {1, 2, 4}},
      {"invert", {4}},
      {"domain_keyword", {3}},
      {"", {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto page = page_of(doc, 0, 100, c.query);
    std::vector<std::uint32_t> got;
    for (const auto& item : page.items) got.push_back(item.index);
    EXPECT_EQ(got, c.indexes);
    // With a query, total counts the matches, while each index keeps its place in the unfiltered
    // list.
    EXPECT_EQ(page.total, c.indexes.size());
  }
}

TEST(RemoteRuleItems, CutsRawTextAt4000Characters) {
  auto raw_of_length = [](std::size_t chars) {
    // {"k": "…"} pretty-printed is 13 characters around the value.
    const std::string doc = R"({"rules": [{"k": ")" + std::string(chars - 13, 'x') + R"("}]})";
    return page_of(doc).items.at(0);
  };
  EXPECT_EQ(raw_of_length(4000).raw.size(), 4000u);
  EXPECT_FALSE(raw_of_length(4000).raw_truncated);
  EXPECT_EQ(raw_of_length(4001).raw.size(), 4000u);
  EXPECT_TRUE(raw_of_length(4001).raw_truncated);
}

TEST(RemoteRuleItems, RefusesDocumentsWithoutRules) {
  EXPECT_TRUE(remote_rule_items_from_json("nope", 0, 10, "").error().starts_with("无法解析远程规则缓存: "));
  EXPECT_EQ(remote_rule_items_from_json(R"({"version": 1})", 0, 10, "").error(), "远程规则缓存缺少 rules 数组");
}

TEST(RemoteRuleItemsPageJson, KeepsItsKeyOrder) {
  RemoteRuleItemsPage page{.total = 1, .offset = 0, .limit = 1};
  page.items.push_back({.index = 1, .kind = "domain", .summary = "a", .raw = "{}", .raw_truncated = false, .complex = true});
  // Compared as text, since comparing parsed JSON objects would not notice a changed key order.
  EXPECT_EQ(remote_rule_items_page_json(page),
            R"({"total":1,"offset":0,"limit":1,"items":[{"index":1,"kind":"domain","summary":"a","raw":"{}","raw_truncated":false,"complex":true}]})");
}

class ListRemoteRuleItems : public ::testing::Test {
 protected:
  void cache(std::string id, std::string format, std::string file, std::string bytes) {
    RuleSet set = remote_set(std::move(id));
    set.remote->format = std::move(format);
    set.remote->local_path = f.dir.write("remote-rule-sets/" + file, bytes).string();
    f.add(std::move(set));
  }
  RemoteRuleSetFixture f;
};

TEST_F(ListRemoteRuleItems, ReadsTheCacheAndStoresTheCountOfAWholeListing) {
  cache("json", "source", "json-1.json", R"({"rules": [{"domain": ["a", "b"]}, {"ip_cidr": "1.0.0.0/8"}]})");
  auto page = list_remote_rule_items(f.env, {.id = "json", .offset = 0, .limit = 10});
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->total, 3u);
  EXPECT_EQ(f.remote("json").rule_count, 3u);
  const auto stored = testing::read_file(f.dir / "data" / "store.json");

  // A search never writes; an unchanged count is not written again.
  { testing::in_memory_edit(f.store)->rule_sets[0].remote->rule_count = 7; }
  // The true total is 3, so a write by this search would show as the 7 changing.
  ASSERT_TRUE(list_remote_rule_items(f.env, {.id = "json", .limit = 10, .query = "a"}).has_value());
  EXPECT_EQ(f.remote("json").rule_count, 7u);
  { testing::in_memory_edit(f.store)->rule_sets[0].remote->rule_count = 3; }
  // With the file gone, a save would bring it back. The recorded count already matches the total
  // of 3, so none may happen.
  fs::remove(f.dir / "data" / "store.json");
  ASSERT_TRUE(list_remote_rule_items(f.env, {.id = "json", .limit = 10}).has_value());
  EXPECT_FALSE(fs::exists(f.dir / "data" / "store.json"));
}

TEST_F(ListRemoteRuleItems, ReadsSrsThroughTheReaderOrTheCore) {
  cache("ad", "binary", "ad-1.srs", srs::file({srs::default_rule({srs::item(16, srs::matcher({"\nads.example"}))})}));
  cache("srs", "binary", "srs-1.srs", srs::file({srs::default_rule({srs::domain_item({"a.com"}, {})})}));
  auto ad = list_remote_rule_items(f.env, {.id = "ad", .limit = 10});
  ASSERT_TRUE(ad.has_value()) << ad.error();
  EXPECT_EQ(summaries(*ad), std::vector<std::string>{"1 ad_guard_domain ||ads.example^"});

  EXPECT_EQ(list_remote_rule_items(f.env, {.id = "srs", .limit = 10}).error(), "无法查看 SRS：sing-box 内核不可用");
  // Takes the place of the core: the script ignores its input and writes a fixed document to its
  // fifth argument, which therefore has to be the output path.
  const fs::path core = f.dir.write("bin/sing-box", "#!/bin/sh\nprintf '{\"rules\":[{\"domain\":[\"a.com\"]}]}' > \"$5\"\n");
  fs::permissions(core, fs::perms::owner_all);
  // Until this is set the plain SRS file cannot be listed, while the AdGuard one above needs no
  // core.
  f.env.core_binary = [&]() -> std::optional<fs::path> { return core; };
  auto converted = list_remote_rule_items(f.env, {.id = "srs", .limit = 10});
  ASSERT_TRUE(converted.has_value()) << converted.error();
  EXPECT_EQ(summaries(*converted), std::vector<std::string>{"1 domain a.com"});
}

TEST_F(ListRemoteRuleItems, RefusesSetsWithoutAUsableCacheFile) {
  RuleSet local = remote_set("local");
  local.remote.reset();
  f.add(local);
  f.add(remote_set("fresh"));
  RuleSet outside = remote_set("outside");
  outside.remote->local_path = f.dir.write("elsewhere/x.json", R"({"rules": []})").string();
  f.add(outside);
  RuleSet gone = remote_set("gone");
  gone.remote->local_path = (f.cache_dir() / "gone.json").string();
  f.add(gone);
  RuleSet sneaky = remote_set("sneaky");
  // Begins with the cache folder but leads out of it through "..", so a mere prefix comparison of
  // the text would let it in.
  sneaky.remote->local_path = (f.cache_dir() / ".." / "elsewhere" / "x.json").string();
  f.add(sneaky);

  EXPECT_EQ(list_remote_rule_items(f.env, {.id = "nope"}).error(), "item not found: nope");
  EXPECT_EQ(list_remote_rule_items(f.env, {.id = "local"}).error(), "config error: 该规则集不是远程规则集");
  EXPECT_EQ(list_remote_rule_items(f.env, {.id = "fresh"}).error(), "config error: 远程规则集尚未下载完成");
  EXPECT_TRUE(list_remote_rule_items(f.env, {.id = "outside"}).error().starts_with("远程规则缓存目录不可用: "));
  // Up to here the cache folder does not exist, and that is reported before the path is judged.
  // Once it exists, the same set fails because of its path.
  fs::create_directories(f.cache_dir());
  EXPECT_EQ(list_remote_rule_items(f.env, {.id = "outside"}).error(), "远程规则缓存路径无效");
  EXPECT_EQ(list_remote_rule_items(f.env, {.id = "sneaky"}).error(), "远程规则缓存路径无效");
  EXPECT_TRUE(list_remote_rule_items(f.env, {.id = "gone"}).error().starts_with("远程规则缓存不可用: "));
}

}  // namespace
}  // namespace brevanto::rules
