/*
 * Checks how the stored rule sets are built, repaired and put back. `repair_rule_sets` changes a
 * store in place: it folds old rules and sets into one general set, turns the old active set into
 * an enabled flag and makes sure something is enabled. The two reset functions replace system sets
 * with freshly prepared ones from a callback and return the cache files that the store no longer
 * uses. The store tests build their `StoreData` in memory, and the paths under "/data" are merely
 * compared.
 */
#include "storage/builtin_rule_sets.hpp"

#include <gtest/gtest.h>

#include "domain/rule_build.hpp"

namespace brevanto::storage {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> ids_of(const std::vector<RuleSet>& sets) {
  std::vector<std::string> ids;
  for (const auto& set : sets) ids.push_back(set.id);
  return ids;
}

RuleSet local_set(std::string id, std::string name = "set", bool enabled = true) {
  return RuleSet{.id = std::move(id), .name = std::move(name), .enabled = enabled};
}

// The lookup result is dereferenced unchecked, so the id must be one of the shipped definitions.
RuleSet system_set(std::string_view id) { return builtin_remote_rule_set(*find_builtin_rule_set_def(id)); }

TEST(BuiltinRemoteRuleSet, IsTheShippedDefinition) {
  const auto set = system_set("system-geoip-cn");
  EXPECT_EQ(set.name, "国内ip");
  EXPECT_TRUE(set.builtin);
  EXPECT_TRUE(set.enabled);
  EXPECT_EQ(set.ownership, RuleSetOwnership::Builtin);
  EXPECT_EQ(set.strategy, RuleSetStrategy::Direct);
  // The DNS side follows the strategy: a direct set resolves locally, while the proxied set at the
  // end of this test resolves remotely.
  EXPECT_EQ(set.dns_strategy, RuleSetDnsStrategy::Local);
  ASSERT_TRUE(set.remote.has_value());
  EXPECT_TRUE(set.remote->url.starts_with("https://"));
  EXPECT_TRUE(set.remote->url.ends_with("/gh/MetaCubeX/meta-rules-dat@sing/geo/geoip/cn.srs"));
  EXPECT_EQ(set.remote->format, "binary");
  EXPECT_EQ(set.remote->update_interval, "24h");
  EXPECT_EQ(set.remote->download_status, "idle");
  EXPECT_EQ(set.remote->target, RuleTarget::Direct);
  // The definition alone knows no cached file; a path appears only once a preparer such as
  // `cached_in` adds it.
  EXPECT_FALSE(set.remote->local_path.has_value());
  const auto abroad = system_set("system-geolocation-not-cn");
  EXPECT_EQ(abroad.strategy, RuleSetStrategy::Proxy);
  EXPECT_EQ(abroad.dns_strategy, RuleSetDnsStrategy::Remote);
}

TEST(RepairRuleSets, RenamesLegacySetsAndKeepsOneGeneralSet) {
  StoreData store;
  // The first set keeps its place and gets a new id and name. The other three, marked as old
  // general sets by their id or name, end up as a single "general-rules" set.
  store.rule_sets = {local_set("builtin-shadowrocket", "Shadowrocket"), local_set("a", "自定义"),
                     local_set("migrated-legacy", "x"), local_set("b", "我的规则（迁移）")};
  // The general set belongs to the user, so this flag must not survive the merge.
  store.rule_sets[1].builtin = true;
  // This id names a set whose own id changes in the repair, so it must be resolved or dropped and
  // not left pointing at nothing.
  store.active_rule_set_id = "builtin-shadowrocket";
  store.rules = {new_rule(RuleType::Domain, "a.example", RuleTarget::Proxy, 1),
                 new_rule(RuleType::Geoip, "cn", RuleTarget::Direct, 2)};
  repair_rule_sets(store);

  EXPECT_EQ(ids_of(store.rule_sets), (std::vector<std::string>{"builtin-ruleset", "general-rules"}));
  EXPECT_EQ(store.rule_sets[0].name, "内置规则集");
  EXPECT_TRUE(store.rule_sets[0].builtin);
  EXPECT_EQ(store.rule_sets[1].name, "通用规则");
  EXPECT_FALSE(store.rule_sets[1].builtin);
  // Two old rules go in and one comes out: the domain rule moves into the general set, while the
  // geoip rule is neither moved nor left in `store.rules`.
  ASSERT_EQ(store.rule_sets[1].rules.size(), 1u);
  EXPECT_EQ(store.rule_sets[1].rules[0].payload, "a.example");
  EXPECT_TRUE(store.rules.empty());
  EXPECT_FALSE(store.active_rule_set_id.has_value());
}

TEST(RepairRuleSets, GathersLegacyRulesIntoANewGeneralSet) {
  StoreData store;
  // An ordinary user set is not taken for the general one. It stays first and the new set is added
  // behind it.
  store.rule_sets = {local_set("mine")};
  store.rules = {new_rule(RuleType::Domain, "a.example", RuleTarget::Proxy, 1)};
  repair_rule_sets(store);
  ASSERT_EQ(store.rule_sets.size(), 2u);
  const auto& general = store.rule_sets[1];
  EXPECT_EQ(general.id, "general-rules");
  EXPECT_EQ(general.strategy, RuleSetStrategy::Smart);
  EXPECT_EQ(general.dns_strategy, RuleSetDnsStrategy::Remote);
  EXPECT_EQ(general.ownership, RuleSetOwnership::User);
  EXPECT_EQ(general.rules.size(), 1u);

  // Geoip rules alone stay for the version 8 step.
  StoreData geoip;
  geoip.rules = {new_rule(RuleType::Geoip, "cn", RuleTarget::Direct, 1)};
  repair_rule_sets(geoip);
  // No empty general set is created when there is no rule to put in it.
  EXPECT_TRUE(geoip.rule_sets.empty());
  EXPECT_EQ(geoip.rules.size(), 1u);
}

TEST(RepairRuleSets, TurnsTheLegacyActiveSetIntoAnEnabledOne) {
  struct Case {
    std::string_view name;
    // Position i in both lists is position i in `store.rule_sets`.
    std::vector<bool> enabled_before;
    std::vector<bool> enabled_after;
  };
  // Sets: a system set, "picked" (the legacy active set), "other".
  const Case cases[] = {
      {"something enabled: the active set joins it", {false, false, true}, {false, true, true}},
      {"nothing enabled: the active set and the system sets", {false, false, false}, {true, true, false}},
  };
  // In the first case "other" is already on, so "picked" joins it and the system set stays off. In
  // the second nothing is on, so "picked" and the system set are both switched on and "other"
  // stays off.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreData store;
    store.rule_sets = {system_set("system-geoip-cn"), local_set("picked"), local_set("other")};
    for (std::size_t i = 0; i < 3; ++i) store.rule_sets[i].enabled = c.enabled_before[i];
    store.active_rule_set_id = "picked";
    repair_rule_sets(store);
    // With the old id cleared, a later repair cannot switch the set on again after the user has
    // turned it off.
    EXPECT_FALSE(store.active_rule_set_id.has_value());
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(store.rule_sets[i].enabled, c.enabled_after[i]) << i;
  }
}

TEST(RepairRuleSets, SwitchesTheSystemSetsOnWhenNothingIsEnabled) {
  StoreData store;
  // Only system sets are switched on by the fallback; the user's own disabled set keeps its state.
  store.rule_sets = {local_set("a", "a", false), system_set("system-geosite-cn")};
  store.rule_sets[1].enabled = false;
  repair_rule_sets(store);
  EXPECT_FALSE(store.rule_sets[0].enabled);
  EXPECT_TRUE(store.rule_sets[1].enabled);

  // One enabled set is enough to leave the system sets as they are.
  store.rule_sets[0].enabled = true;
  store.rule_sets[1].enabled = false;
  repair_rule_sets(store);
  EXPECT_FALSE(store.rule_sets[1].enabled);
}

TEST(DefaultStore, StopsAtVersionFiveWithTheDnsRulesAsDisabledSets) {
  const auto store = default_store();
  EXPECT_EQ(store.schema_version, 5u);
  EXPECT_TRUE(store.dns.unified_rules);
  EXPECT_EQ(store.settings, default_app_settings());
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(store.rule_sets.empty());
  for (const auto& set : store.rule_sets) {
    EXPECT_TRUE(set.id.starts_with("dns-builtin-dns-")) << set.id;
    EXPECT_FALSE(set.enabled);
    EXPECT_TRUE(set.builtin);
    EXPECT_TRUE(set.dns_rules.empty());
  }
}

// Stands in for the rule-set file module: marks the set cached in the cache.
BuiltinRuleSetPreparer cached_in(const fs::path& data_dir) {
  // The folder is captured by copy because the callable is returned and may outlive the reference
  // parameter.
  return [data_dir](const BuiltinRuleSetDef& def) {
    auto set = builtin_remote_rule_set(def);
    set.remote->local_path = (remote_rule_set_cache_dir(data_dir) / def.cache_file).string();
    return set;
  };
}

TEST(StoreResetRuleSet, RestoresOneSystemSetKeepingItsSwitch) {
  const fs::path data_dir = "/data";
  const auto cache = remote_rule_set_cache_dir(data_dir);
  StoreData store;
  store.rule_sets = {local_set("mine"), system_set("system-geoip-cn")};
  store.rule_sets[1].enabled = false;
  store.rule_sets[1].name = "renamed";
  // A file in the cache folder under another name than the shipped one becomes unused once the set
  // is replaced, so the reset has to report it as stale.
  store.rule_sets[1].remote->local_path = (cache / "downloaded-geoip.srs").string();

  auto reset = store_reset_rule_set(store, data_dir, cached_in(data_dir), "system-geoip-cn");
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(ids_of(store.rule_sets), (std::vector<std::string>{"mine", "system-geoip-cn"}));
  EXPECT_EQ(store.rule_sets[1], reset->set);
  EXPECT_EQ(reset->set.name, "国内ip");
  // Name and path come from the fresh definition, but the off switch is carried over from the
  // replaced set.
  EXPECT_FALSE(reset->set.enabled);
  EXPECT_EQ(reset->stale, std::vector<fs::path>{cache / "downloaded-geoip.srs"});

  // A deleted set comes back at the head; its shipped cache file is never stale.
  store.rule_sets = {local_set("mine"), system_set("system-geosite-cn")};
  store.rule_sets[1].remote->local_path = (cache / "system-geosite-cn.srs").string();
  reset = store_reset_rule_set(store, data_dir, cached_in(data_dir), "system-geoip-cn");
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(store.rule_sets[0].id, "system-geoip-cn");
  // A set that was missing has no earlier switch to carry over, so it comes back enabled as
  // shipped.
  EXPECT_TRUE(store.rule_sets[0].enabled);
  EXPECT_TRUE(reset->stale.empty());

  // The copy shows that a refused reset leaves the whole store untouched, not just its list of
  // sets.
  const auto before = store;
  const auto refused = store_reset_rule_set(store, data_dir, cached_in(data_dir), "mine");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "config error: 只能重置内置规则集");
  EXPECT_EQ(store, before);
}

TEST(StoreResetBuiltinRuleSet, PutsAllThreeBackAtTheHead) {
  const fs::path data_dir = "/data";
  const auto cache = remote_rule_set_cache_dir(data_dir);
  StoreData store;
  store.rule_sets = {local_set("mine"), system_set("system-geosite-cn"), system_set("system-geoip-cn")};
  // Unlike the reset of a single set, the full reset does not keep the switch: this set comes back
  // enabled.
  store.rule_sets[1].enabled = false;
  store.rule_sets[1].remote->local_path = (cache / "old-geosite.srs").string();
  // This file lies outside the cache folder, so it is not reported as stale although its set is
  // replaced.
  store.rule_sets[2].remote->local_path = "/elsewhere/geoip.srs";

  const auto reset = store_reset_builtin_rule_set(store, data_dir, cached_in(data_dir));
  EXPECT_EQ(ids_of(store.rule_sets),
            (std::vector<std::string>{"system-geolocation-not-cn", "system-geoip-cn", "system-geosite-cn", "mine"}));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(store.rule_sets[i].enabled);
    EXPECT_EQ(store.rule_sets[i], reset.sets[i]);
  }
  // Lists the system sets that were in the store, in their old order. "system-geolocation-not-cn"
  // is absent because it was added, not replaced.
  EXPECT_EQ(reset.removed, (std::vector<std::string>{"system-geosite-cn", "system-geoip-cn"}));
  EXPECT_EQ(reset.stale, std::vector<fs::path>{cache / "old-geosite.srs"});
}

}  // namespace
}  // namespace brevanto::storage
