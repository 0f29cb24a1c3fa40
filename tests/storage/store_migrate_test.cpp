/*
 * Checks the steps that bring an older store up to the current schema, from two sides. The
 * StoreFixtures tests load a stored file of each version from 0 to 11 through load_app_store, so
 * every later step runs in turn and the result is the sum of them all. The tests further down call
 * one step or helper on a StoreData built in memory, where the starting version is set by hand,
 * because each step decides from schema_version whether it has work to do. Expected node ids are
 * computed with prefixed_node_id, and messages are read from a shared captured log that has to be
 * cleared before the call under test.
 */
#include "storage/store_migrate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "domain/dns_builtin.hpp"
#include "domain/node_id.hpp"
#include "domain/rule_build.hpp"
#include "json/parse.hpp"
#include "storage/builtin_rule_sets.hpp"
#include "storage/store_file.hpp"
#include "storage/store_load.hpp"
#include "storage/store_persist.hpp"
#include "support/json_read.hpp"
#include "support/log_capture.hpp"
#include "support/sample_store.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::storage {
namespace {

namespace fs = std::filesystem;
using testing::app_log_messages;
using testing::ids_of;
using testing::read_file;
using testing::TempDir;

// BREVANTO_FIXTURES has to be defined by the build as a string literal, since it is turned into a
// path here.
const fs::path k_fixtures = fs::path(BREVANTO_FIXTURES) / "store";

// Returns a reference into `store`, valid while its rule_sets stay unchanged. A missing id throws,
// so the test fails with that id in the message.
const RuleSet& set_named(const StoreData& store, std::string_view id) {
  for (const auto& set : store.rule_sets)
    if (set.id == id) return set;
  throw std::out_of_range("no rule set " + std::string(id));
}

// Listed in the order in which a load puts them in front when none of them is in the store yet.
const std::vector<std::string> k_system_ids = {"system-geolocation-not-cn", "system-geoip-cn", "system-geosite-cn"};

// Puts the three system ids before the given ones: {"work"} becomes the three system ids followed
// by "work".
std::vector<std::string> with_system_ids(std::vector<std::string> ids) {
  ids.insert(ids.begin(), k_system_ids.begin(), k_system_ids.end());
  return ids;
}

// Loads a fixture as the store file of a fresh data directory.
struct Loaded {
  // Kept alive together with the store, so a test can still look at the files the load left and
  // load the directory again.
  TempDir dir;
  // The file as it was before the load, needed because the load rewrites store.json.
  std::string fixture_bytes;
  StoreData store;
};

// Held by pointer so that the result can be returned without moving the TempDir inside it.
std::unique_ptr<Loaded> load_fixture(std::string_view name) {
  auto loaded = std::make_unique<Loaded>();
  loaded->fixture_bytes = read_file(k_fixtures / name);
  loaded->dir.write("data/store.json", loaded->fixture_bytes);
  // Cleared just before the load, so what a test reads afterwards comes from this fixture alone.
  testing::clear_app_log();
  auto store = load_app_store(loaded->dir.path());
  // ASSERT macros work only in functions that return void, so a failed load is reported by an
  // exception.
  if (!store) throw std::runtime_error(store.error().message());
  loaded->store = std::move(*store);
  return loaded;
}

TEST(StoreFixtures, EveryOlderVersionReachesTheCurrentSchema) {
  struct Case {
    std::string_view file;
    std::vector<std::string_view> copies;
  };
  // In ascending order, which the cases below rely on when they cut off the front. Versions 10, 12
  // and 13 have no copy of their own.
  const std::vector<std::string_view> all = {"store.pre-v5.backup.json", "store.pre-v6.backup.json",
                                             "store.pre-v7.backup.json", "store.pre-v8.backup.json",
                                             "store.pre-v9.backup.json", "store.pre-v11.backup.json"};
  // A store at version N gets the copies numbered above N. For v7.json that skips the first three
  // entries and leaves v8, v9 and v11; v11.json gets none.
  const Case cases[] = {
      {"v0.json", all},
      {"v1.json", all},
      {"v2.json", all},
      {"v3.json", all},
      {"v4.json", all},
      {"v5.json", {all.begin() + 1, all.end()}},
      {"v6.json", {all.begin() + 2, all.end()}},
      {"v7.json", {all.begin() + 3, all.end()}},
      {"v8.json", {all.begin() + 4, all.end()}},
      {"v9.json", {"store.pre-v11.backup.json"}},
      {"v10.json", {"store.pre-v11.backup.json"}},
      {"v11.json", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto loaded = load_fixture(c.file);
    EXPECT_EQ(loaded->store.schema_version, k_store_schema_version);
    EXPECT_TRUE(loaded->store.settings.api_secret_enabled);
    EXPECT_TRUE(app_log_messages("storage", LogLevel::Warn).empty());

    std::vector<std::string_view> copies;
    // Walks `all` and not the directory, so the names found come out in the same order as the
    // expected list.
    for (const auto& name : all) {
      const auto path = loaded->dir / "data" / name;
      if (!fs::exists(path)) continue;
      copies.push_back(name);
      // Every copy holds the original file, even one for a late step: they are taken from the
      // bytes read and not from a store between two steps.
      EXPECT_EQ(read_file(path), loaded->fixture_bytes) << name;
    }
    EXPECT_EQ(copies, c.copies);

    // What was saved is what was loaded, and loading it again changes nothing
    // in the store; the backup then holds the file as that second load found it.
    const auto path = store_path_for(loaded->dir.path());
    const auto saved = read_file(path);
    // Both sides go through store_file_text, so the comparison covers all that would be written,
    // and a value lost in saving would show.
    EXPECT_EQ(*store_file_text(decode_store_lenient(testing::parse_value(saved))), *store_file_text(loaded->store));
    auto again = load_app_store(loaded->dir.path());
    ASSERT_TRUE(again.has_value());
    // A step that changed its own result when run again would make the two stores differ here.
    EXPECT_EQ(*again, loaded->store);
    EXPECT_EQ(read_file(path), saved);
    EXPECT_EQ(read_file(store_backup_path(path)), saved);
  }
}

TEST(StoreFixtures, VersionZeroSplitsLegacyRuleSetsAndDnsRules) {
  auto loaded = load_fixture("v0.json");
  const auto& store = loaded->store;

  // The whole list is compared, so a set that should have been dropped or a wrong order fails as
  // well as a missing one.
  EXPECT_EQ(ids_of(store.rule_sets),
            with_system_ids({"builtin-ruleset-proxy", "builtin-ruleset-direct", "general-rules-block",
                             "dns-builtin-dns-direct", "dns-builtin-dns-proxy"}));
  const auto& proxy = set_named(store, "builtin-ruleset-proxy");
  EXPECT_EQ(proxy.name, "内置规则集 · 代理");
  EXPECT_EQ(proxy.strategy, RuleSetStrategy::Proxy);
  // Both fields have to agree: clearing `builtin` alone would leave the set's ownership pointing
  // the other way.
  EXPECT_FALSE(proxy.builtin);  // "builtin-" sets became the user's own
  EXPECT_EQ(proxy.ownership, RuleSetOwnership::User);
  ASSERT_EQ(proxy.rules.size(), 1u);
  EXPECT_EQ(proxy.rules[0].payload, "google.com");

  // The legacy top-level block rule joined "general-rules", whose direct part
  // the version 8 step removed with the set; the geoip rule is gone.
  const auto& block = set_named(store, "general-rules-block");
  EXPECT_EQ(block.name, "通用规则 · 拦截");
  ASSERT_EQ(block.rules.size(), 1u);
  EXPECT_EQ(block.rules[0].payload, "ads.example.net");
  EXPECT_TRUE(store.rules.empty());

  // The old top-level DNS rules became disabled-or-not built-in rule sets.
  const auto& dns_direct = set_named(store, "dns-builtin-dns-direct");
  EXPECT_EQ(dns_direct.name, "内置 DNS 规则 · 直连");
  EXPECT_TRUE(dns_direct.enabled);  // the rules were in force (custom mode)
  EXPECT_EQ(dns_direct.ownership, RuleSetOwnership::Builtin);
  EXPECT_EQ(dns_direct.dns_strategy, RuleSetDnsStrategy::Local);
  // The old DNS rules now live in `rules`, each with a target, so the separate DNS list has to end
  // up empty.
  EXPECT_TRUE(dns_direct.dns_rules.empty());
  ASSERT_EQ(dns_direct.rules.size(), 1u);
  EXPECT_EQ(dns_direct.rules[0].payload, "lan");
  EXPECT_EQ(dns_direct.rules[0].ord, 10);
  EXPECT_EQ(dns_direct.rules[0].target, RuleTarget::Direct);
  EXPECT_EQ(set_named(store, "dns-builtin-dns-proxy").rules[0].target, RuleTarget::Proxy);

  EXPECT_TRUE(store.dns.unified_rules);
  ASSERT_EQ(store.dns.rule_sets.size(), 2u);
  EXPECT_EQ(store.dns.rule_sets[0].id, "system-hosts");
  EXPECT_EQ(store.dns.rule_sets[1].id, "migrated-hosts");

  // Settings repairs.
  EXPECT_EQ(store.settings.auto_select, AutoSelectMode::Smart);
  EXPECT_TRUE(store.settings.smart_switch);
  EXPECT_EQ(store.settings.capture_mode, CaptureMode::Tun);
  EXPECT_FALSE(store.active_rule_set_id.has_value());

  // Node ids scoped by subscription, references following.
  ASSERT_EQ(store.nodes.size(), 2u);
  // The expected id is computed from the node and its subscription's id. The checks after it
  // compare the selected node and the favorite with the new ids, so a reference left on an old id
  // fails.
  EXPECT_EQ(store.nodes[0].node.id, prefixed_node_id(store.nodes[0].node, "sub-home"));
  EXPECT_EQ(store.settings.current_node_id, store.nodes[1].node.id);
  EXPECT_EQ(store.favorite_nodes, std::set<std::string>{store.nodes[0].node.id});
  // The whole Info list is compared, so the other steps must stay silent at this level for this
  // fixture.
  EXPECT_EQ(app_log_messages("storage", LogLevel::Info),
            std::vector<std::string>{"v11 迁移：2 个节点 id 已按订阅作用域重算，引用已随行重映射"});

  // The file subscription whose file is gone keeps its source and stops updating.
  EXPECT_TRUE(std::holds_alternative<subscription_source::File>(store.subscriptions[1].source));
  EXPECT_FALSE(store.subscriptions[1].auto_update);
  EXPECT_TRUE(store.subscriptions[0].auto_update);
}

TEST(StoreFixtures, VersionOneTurnsDnsRuleSetsIntoRuleSets) {
  auto loaded = load_fixture("v1.json");
  const auto& store = loaded->store;
  // "mine" is split by target into two sets, while "direct-only" has a single target and keeps its
  // id without a suffix. The DNS set "work" gives one set per strategy.
  EXPECT_EQ(ids_of(store.rule_sets),
            with_system_ids({"mine-direct", "mine-proxy", "direct-only", "dns-builtin-dns-direct", "dns-work-direct",
                             "dns-work-proxy", "dns-work-block", "dns-work-smart"}));
  const auto& mine_direct = set_named(store, "mine-direct");
  EXPECT_EQ(mine_direct.name, "我的规则 · 直连");
  ASSERT_EQ(mine_direct.rules.size(), 2u);
  EXPECT_EQ(mine_direct.rules[1].payload, "bank.example");
  // Keeps its own name too, without the suffix that the split sets carry.
  const auto& direct_only = set_named(store, "direct-only");
  EXPECT_EQ(direct_only.name, "直连");
  EXPECT_EQ(direct_only.strategy, RuleSetStrategy::Direct);

  // The strategy of a former DNS set decides two things: the resolver in dns_strategy and the
  // target of its rules. Smart becomes Domestic with Direct, block becomes Remote with Block.
  const auto& smart = set_named(store, "dns-work-smart");
  EXPECT_EQ(smart.name, "公司 · 智能");
  EXPECT_EQ(smart.strategy, RuleSetStrategy::Smart);
  EXPECT_EQ(smart.dns_strategy, RuleSetDnsStrategy::Domestic);
  ASSERT_EQ(smart.rules.size(), 1u);
  EXPECT_EQ(smart.rules[0].type, RuleType::DomainSuffix);
  EXPECT_EQ(smart.rules[0].target, RuleTarget::Direct);
  const auto& block = set_named(store, "dns-work-block");
  EXPECT_EQ(block.dns_strategy, RuleSetDnsStrategy::Remote);
  EXPECT_EQ(block.rules[0].type, RuleType::DomainKeyword);
  EXPECT_EQ(block.rules[0].target, RuleTarget::Block);

  // The empty DNS set left nothing behind; hosts sets stayed in order.
  ASSERT_EQ(store.dns.rule_sets.size(), 2u);
  EXPECT_EQ(store.dns.rule_sets[0].id, "system-hosts");
  EXPECT_EQ(store.dns.rule_sets[1].id, "office-hosts");
  EXPECT_TRUE(store.dns.unified_rules);
}

TEST(StoreFixtures, VersionTwoFoldsDnsRulesIntoTheSetsRules) {
  auto loaded = load_fixture("v2.json");
  const auto& streaming = set_named(loaded->store, "streaming");
  EXPECT_EQ(streaming.dns_strategy, RuleSetDnsStrategy::Remote);
  EXPECT_TRUE(streaming.dns_rules.empty());
  // Guards the indexes 2 and 3 below, where the rules taken over from the DNS list follow the
  // set's own two.
  ASSERT_EQ(streaming.rules.size(), 4u);
  // netflix.com differs from Netflix.com only in case and adds nothing.
  EXPECT_EQ(streaming.rules[2].payload, "nflxvideo.net");
  // Rules that are taken over get order numbers in steps of ten, 50 and then 60, and so run in the
  // order they had.
  EXPECT_EQ(streaming.rules[2].ord, 50);
  EXPECT_EQ(streaming.rules[2].id, "sd-2");
  EXPECT_EQ(streaming.rules[3].payload, "hulu.com");
  EXPECT_EQ(streaming.rules[3].type, RuleType::Domain);
  EXPECT_EQ(streaming.rules[3].ord, 60);
  // A DNS rule that was switched off must not come into force by being moved.
  EXPECT_FALSE(streaming.rules[3].enabled);
  EXPECT_EQ(streaming.rules[3].target, RuleTarget::Proxy);
  EXPECT_EQ(set_named(loaded->store, "lan").dns_strategy, RuleSetDnsStrategy::Local);
}

TEST(StoreFixtures, VersionThreeDropsAGeneralSetOfDefaultRules) {
  auto loaded = load_fixture("v3.json");
  // The general set held nothing but default rules and goes as a whole; a set of the user's own
  // beside it stays.
  EXPECT_EQ(ids_of(loaded->store.rule_sets), with_system_ids({"work"}));
}

TEST(StoreFixtures, VersionFourDisablesUpdatesAndRetargetsRules) {
  auto loaded = load_fixture("v4.json");
  const auto& store = loaded->store;
  EXPECT_EQ(ids_of(store.rule_sets), with_system_ids({"ads", "mixed", "smart"}));
  // The step changes the sets it finds in the store, so this remote set loses its interval.
  EXPECT_EQ(set_named(store, "ads").remote->update_interval, "disabled");
  // The built-in sets arrive after the interval step and keep their own.
  EXPECT_EQ(set_named(store, "system-geoip-cn").remote->update_interval, "24h");
  // Checks every rule of the set, since each has to get the new target and not just the first.
  for (const auto& rule : set_named(store, "mixed").rules) EXPECT_EQ(rule.target, RuleTarget::Proxy);
  EXPECT_EQ(set_named(store, "smart").rules[0].target, RuleTarget::Node);
}

TEST(StoreFixtures, VersionFiveRetargetsLocalRulesOnly) {
  auto loaded = load_fixture("v5.json");
  const auto& store = loaded->store;
  // A version 5 store is already past the step that disables intervals, so "1h" survives, unlike
  // the interval of "ads" in the version 4 fixture.
  EXPECT_EQ(set_named(store, "remote").remote->update_interval, "1h");
  EXPECT_EQ(set_named(store, "office").rules[0].target, RuleTarget::Direct);
  EXPECT_EQ(set_named(store, "chain-set").rules[0].target, RuleTarget::Proxy);
}

TEST(StoreFixtures, VersionSixAddsOnlyTheMissingBuiltInSets) {
  auto loaded = load_fixture("v6.json");
  const auto& store = loaded->store;
  // The two missing sets go to the front, while system-geoip-cn was already there and keeps its
  // place after "mine".
  EXPECT_EQ(ids_of(store.rule_sets),
            (std::vector<std::string>{"system-geolocation-not-cn", "system-geosite-cn", "mine", "system-geoip-cn"}));
  const auto& geoip = set_named(store, "system-geoip-cn");
  // The name and the URL are the user's edits. Adding the built-in set again, or refreshing it,
  // would lose them.
  EXPECT_EQ(geoip.name, "国内 IP（我改过）");
  EXPECT_EQ(geoip.remote->url, "https://mirror.example.com/geoip-cn.srs");
  // Nothing was enabled, so the system sets were switched on.
  EXPECT_TRUE(geoip.enabled);
  // Only the system sets are switched on; a set the user had off stays off.
  EXPECT_FALSE(set_named(store, "mine").enabled);
}

TEST(StoreFixtures, VersionSevenLosesTheGeneralRules) {
  auto loaded = load_fixture("v7.json");
  // The two other system sets are not added here: the step that fills them in runs below version
  // 7, so a user who removed them later does not get them back.
  EXPECT_EQ(ids_of(loaded->store.rule_sets), (std::vector<std::string>{"system-geolocation-not-cn"}));
  EXPECT_TRUE(loaded->store.rules.empty());
}

TEST(StoreFixtures, VersionEightRenamesTheLegacyBuiltInSets) {
  auto loaded = load_fixture("v8.json");
  const auto& store = loaded->store;
  EXPECT_EQ(ids_of(store.rule_sets), (std::vector<std::string>{"system-geolocation-not-cn", "system-geoip-cn",
                                                               "system-geosite-cn", "builtin-custom"}));
  const auto& renamed = set_named(store, "system-geolocation-not-cn");
  // The path of the downloaded file is dropped with the old id, while the rule count carries over.
  EXPECT_FALSE(renamed.remote->local_path.has_value());
  EXPECT_EQ(renamed.remote->rule_count, 100u);
  EXPECT_TRUE(renamed.builtin);
  EXPECT_EQ(set_named(store, "system-geoip-cn").name, "国内ip");
  const auto& custom = set_named(store, "builtin-custom");
  // Shares the "builtin-" prefix but is not one of the renamed sets, so it keeps its id and passes
  // to the user.
  EXPECT_FALSE(custom.builtin);
  EXPECT_EQ(custom.ownership, RuleSetOwnership::User);
}

TEST(StoreFixtures, VersionNineStopsUpdatesOfFileSubscriptions) {
  auto loaded = load_fixture("v9.json");
  const auto& subs = loaded->store.subscriptions;
  EXPECT_TRUE(subs[0].auto_update);
  EXPECT_FALSE(subs[1].auto_update);
  // The path is kept as it was, so the user can still see which file the subscription came from.
  EXPECT_EQ(std::get<subscription_source::File>(subs[1].source).path, "missing-nodes.txt");
  EXPECT_TRUE(subs[2].auto_update);  // internal pseudo paths are not files
  // Mix mode keeps the single enabled subscription as it is.
  EXPECT_TRUE(subs[0].enabled);
  EXPECT_FALSE(subs[1].enabled);
}

TEST(StoreFixtures, VersionTenScopesNodeIdsAndEveryReference) {
  auto loaded = load_fixture("v10.json");
  const auto& store = loaded->store;
  // Computed from the loaded nodes and the subscription id "s1"; every reference below is compared
  // with these two values.
  const auto a = prefixed_node_id(store.nodes[0].node, "s1");
  const auto b = prefixed_node_id(store.nodes[1].node, "s1");
  EXPECT_EQ(store.nodes[0].node.id, a);
  EXPECT_EQ(store.nodes[1].node.id, b);
  // Changing a node's id must not cost it the other data stored with it.
  EXPECT_EQ(store.nodes[0].latency_method, "clash_api");
  EXPECT_EQ(store.settings.current_node_id, a);
  EXPECT_EQ(store.favorite_nodes, (std::set<std::string>{a, b}));
  const auto& set = set_named(store, "via-node");
  EXPECT_EQ(set.node_id, a);
  EXPECT_EQ(set.node_ids, (std::vector<std::string>{a, b}));
  EXPECT_EQ(set.rules[0].node_id, b);
  EXPECT_EQ(set.rules[0].node_name, "日本");
  // "unknown-id" belongs to no node, so there is no new id to map it to, and it stays in the list
  // in its place.
  EXPECT_EQ(std::get<pool_mode::Explicit>(store.pools[0].mode).node_ids, (std::vector<std::string>{a, "unknown-id"}));
  EXPECT_EQ(std::get<chain_hop::Node>(store.chains[0].hops[0]).node_id, b);
  // Aliases are keyed by a text made of the node's properties and not by its id, so the new ids
  // leave the key as it is.
  EXPECT_EQ(store.node_aliases.begin()->first, "trojan|hk.example.com|443|p1|香港");
  EXPECT_EQ(app_log_messages("storage", LogLevel::Info),
            std::vector<std::string>{"v11 迁移：2 个节点 id 已按订阅作用域重算，引用已随行重映射"});
}

TEST(StoreFixtures, VersionElevenGivesClashNodesTheirDeclaredResolvers) {
  auto loaded = load_fixture("v11.json");
  const auto& nodes = loaded->store.nodes;
  // An unknown id throws, so that std::nullopt can only mean a node without resolvers and not a
  // misspelled id.
  const auto server_dns = [&](std::string_view id) {
    for (const auto& n : nodes)
      if (n.node.id == id) return n.node.server_dns;
    throw std::out_of_range(std::string(id));
  };
  const std::vector<std::string> defaults = {"https://223.5.5.5/dns-query"};
  EXPECT_EQ(server_dns("c1"), (ServerDns{.nameservers = defaults}));
  EXPECT_EQ(server_dns("c2"), (ServerDns{.nameservers = {"tls://1.1.1.1"}}));
  EXPECT_EQ(server_dns("c3"), (ServerDns{.nameservers = defaults, .host = "203.0.113.7"}));
  // Address literals, bracketed or not, keep what they had.
  EXPECT_EQ(server_dns("c4"), (ServerDns{.nameservers = {"8.8.8.8"}}));
  EXPECT_EQ(server_dns("c5"), std::nullopt);
  EXPECT_EQ(server_dns("p1"), std::nullopt);
  // The three counted are c1, c2 and c3; the nodes that kept what they had are left out.
  EXPECT_EQ(app_log_messages("storage", LogLevel::Info),
            std::vector<std::string>{"v12 迁移：3 个节点已带上订阅声明的服务器解析器"});
}

TEST(MigrateStoreV12, RunsOnlyBelowVersionTwelve) {
  StoreData store;
  // Exactly at the limit: the text below would give the node a resolver, so an unchanged node
  // shows that the version alone stops the step.
  store.schema_version = 12;
  auto clash = testing::url_subscription("c");
  clash.format = "clash_yaml";
  store.subscriptions = {clash};
  store.nodes = {testing::stored_node("c", "n", "n.example.com")};
  // Keyed by subscription id, which must match the id that the node was stored under.
  const SubscriptionTexts texts = {{"c", "dns:\n  proxy-server-nameserver: [1.1.1.1]\n"}};
  EXPECT_FALSE(migrate_store_v12(store, texts));
  EXPECT_FALSE(store.nodes[0].node.server_dns.has_value());

  store.schema_version = 11;
  // True means that the step ran and raised the version, not that a node changed: the two calls
  // further down return true and change none.
  EXPECT_TRUE(migrate_store_v12(store, texts));
  EXPECT_EQ(store.schema_version, 12u);
  EXPECT_EQ(store.nodes[0].node.server_dns, (ServerDns{.nameservers = {"1.1.1.1"}}));

  // A text that is not YAML, or a subscription of another format, changes nothing.
  store.schema_version = 11;
  // Undoes the result of the call before, which would otherwise hide that the next one adds
  // nothing.
  store.nodes[0].node.server_dns.reset();
  EXPECT_TRUE(migrate_store_v12(store, {{"c", "dns: [unclosed"}}));
  EXPECT_FALSE(store.nodes[0].node.server_dns.has_value());
  store.schema_version = 11;
  store.subscriptions[0].format = "uri_list";
  EXPECT_TRUE(migrate_store_v12(store, texts));
  EXPECT_FALSE(store.nodes[0].node.server_dns.has_value());
}

TEST(SubscriptionTextsForUpgrade, PreferTheSavedTextFile) {
  TempDir dir;
  StoreData store;
  // The slash cannot stand in a file name, so this id is looked up as saved_1.txt, while the
  // result keeps the id unchanged.
  auto saved = testing::url_subscription("saved/1");
  auto pasted = testing::url_subscription("pasted");
  pasted.source = subscription_source::Text{"pasted text"};
  auto custom = testing::url_subscription("custom");
  custom.source = subscription_source::Custom{"mixed-port: 7890", CustomConfigKind::Mihomo};
  auto blank = testing::url_subscription("blank");
  blank.source = subscription_source::Text{"inline"};
  // The last one has neither a saved file nor text in its source, so it must be absent from the
  // result instead of appearing with an empty text.
  store.subscriptions = {saved, pasted, custom, blank, testing::url_subscription("none")};
  dir.write("subscriptions/saved_1.txt", "from file");
  // Nothing but white space counts as no text, so the inline source is used for this one.
  dir.write("subscriptions/blank.txt", " \n\t");
  // Differs from the inline "pasted text", which shows that the saved file comes first when both
  // exist.
  dir.write("subscriptions/pasted.txt", "newer text");

  const auto texts = subscription_texts_for_upgrade(store, dir.path());
  EXPECT_EQ(
      texts,
      (SubscriptionTexts{
          {"saved/1", "from file"}, {"pasted", "newer text"}, {"custom", "mixed-port: 7890"}, {"blank", "inline"}}));
}

TEST(MigrateStoreV11, LeavesScopedIdsAlone) {
  StoreData store;
  store.schema_version = 10;
  // The sample node already has an id scoped to "s1", so computing it again gives the same one and
  // there is nothing to remap.
  store.nodes = {testing::stored_node("s1", "a", "a.example.com")};
  store.settings.current_node_id = store.nodes[0].node.id;
  const auto before = store;
  testing::clear_app_log();
  migrate_store_v11(store);
  EXPECT_EQ(store.schema_version, 11u);
  // The version is the one field the step may change. Setting it back lets the whole store be
  // compared with the copy taken before.
  store.schema_version = 10;
  EXPECT_EQ(store, before);
  EXPECT_TRUE(app_log_messages("storage").empty());
}

// An earlier version's store had the controller open by default; this one
// turns the secret on once, and a user who turns it off again keeps that.
TEST(MigrateStoreV13, TurnsTheSecretOnOnceForAStoreOfAnEarlierVersion) {
  TempDir dir;
  StoreData earlier;
  earlier.schema_version = 12;
  earlier.settings.api_secret_enabled = false;
  dir.write("data/store.json", *store_file_text(earlier));
  testing::clear_app_log();
  auto loaded = load_app_store(dir.path());
  ASSERT_TRUE(loaded.has_value());
  // Written as a number and not as the current schema constant, because this test is about the
  // version 13 step.
  EXPECT_EQ(loaded->schema_version, 13u);
  EXPECT_TRUE(loaded->settings.api_secret_enabled);
  EXPECT_EQ(app_log_messages("storage", LogLevel::Info),
            std::vector<std::string>{"v13 迁移：已开启 Clash API 密钥，内核控制接口不再对其他网页和本机其他用户开放"});
  EXPECT_TRUE(
      decode_store_lenient(testing::parse_value(read_file(dir / "data" / "store.json"))).settings.api_secret_enabled);

  // The user turns it off: the next start keeps the choice and says nothing.
  loaded->settings.api_secret_enabled = false;
  // The saved store is at version 13 by now, and that number is what keeps the step from turning
  // the secret on again.
  dir.write("data/store.json", *store_file_text(*loaded));
  testing::clear_app_log();
  auto again = load_app_store(dir.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->settings.api_secret_enabled);
  EXPECT_TRUE(app_log_messages("storage").empty());

  // A store already on, or of a later version, is left as it is.
  StoreData on;
  on.schema_version = 12;
  migrate_store_v13(on);
  EXPECT_EQ(on.schema_version, 13u);
  StoreData later;
  // A version above 13 is neither lowered nor changed, even with the secret off, which the step
  // would turn on in an older store.
  later.schema_version = 14;
  later.settings.api_secret_enabled = false;
  migrate_store_v13(later);
  EXPECT_EQ(later.schema_version, 14u);
  EXPECT_FALSE(later.settings.api_secret_enabled);
}

TEST(MigrateStoreV3, SplitsOnlyAtVersionOneOrBelow) {
  RuleSet set{.id = "mine", .name = "Mine"};
  // One direct and one proxy rule, so the set is mixed and a split has to give two sets.
  set.rules = {new_rule(RuleType::Domain, "a.example", RuleTarget::Direct, 10),
               new_rule(RuleType::Domain, "b.example", RuleTarget::Proxy, 20)};
  StoreData old;
  old.schema_version = 1;
  old.rule_sets = {set};
  migrate_store_v3(old);
  EXPECT_EQ(ids_of(old.rule_sets), (std::vector<std::string>{"mine-direct", "mine-proxy"}));

  StoreData two;
  two.schema_version = 2;
  // The same mixed set at version 2 stays whole, so the version decides about the split and not
  // the rules. The step still raises the version to 3.
  two.rule_sets = {set};
  migrate_store_v3(two);
  EXPECT_EQ(ids_of(two.rule_sets), (std::vector<std::string>{"mine"}));
  EXPECT_EQ(two.schema_version, 3u);
}

TEST(InlineFileSubscriptionSources, ReadsOnlySmallRegularFiles) {
  TempDir dir;
  const auto text = dir.write("nodes.txt", "trojan://pw@a.example.com:443#a\n");
  const auto empty = dir.write("empty.txt", "");
  // The byte 0xE9 at the end starts a UTF-8 sequence that does not continue, so the text is not
  // valid UTF-8.
  const auto latin1 = dir.write("latin1.txt", "caf\xe9");
  // 8u << 20 is 8388608, so with one more byte the file is 8388609 bytes long, just over 8 MiB.
  const auto big = dir.write("big.txt", std::string((8u << 20) + 1, 'a'));
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so code
  // that simply opened it would hang the test.
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  StoreData store;
  const auto file_subscription = [](std::string id, std::string path) {
    auto s = testing::url_subscription(std::move(id));
    s.source = subscription_source::File{std::move(path)};
    // Set by hand so that a false afterwards can only come from the call under test.
    s.auto_update = true;
    return s;
  };
  // The checks below go by position: 0 is taken in as text, 1 to 5 stay files, and 6 and 7 keep
  // updating.
  store.subscriptions = {file_subscription("text", text),
                         file_subscription("empty", empty),
                         file_subscription("latin1", latin1),
                         file_subscription("big", big),
                         file_subscription("fifo", fifo),
                         file_subscription("dir", dir.path()),
                         file_subscription("pseudo", "brevanto:old"),
                         file_subscription("blank", "")};
  inline_file_subscription_sources(store);

  const auto& subs = store.subscriptions;
  // The content has to match to the last byte, including the newline at the end.
  EXPECT_EQ(std::get<subscription_source::Text>(subs[0].source).content, "trojan://pw@a.example.com:443#a\n");
  // Covers the empty, Latin-1, oversized, FIFO and directory entries. Each keeps its File source
  // and loses the automatic update, since no text could be taken from it.
  for (std::size_t i = 1; i < 6; ++i) {
    SCOPED_TRACE(subs[i].id);
    EXPECT_TRUE(std::holds_alternative<subscription_source::File>(subs[i].source));
    EXPECT_FALSE(subs[i].auto_update);
  }
  EXPECT_TRUE(subs[6].auto_update);
  EXPECT_TRUE(subs[7].auto_update);
}

}  // namespace
}  // namespace brevanto::storage
