/*
 * Checks how the built-in rule sets get from their shipped SRS files into a data folder and into
 * the store's records. Seeding works on a whole store and saves it when something changed;
 * verifying, installing and preparing are called here on plain records and folders. A record is in
 * order once its local_path names an existing file in the remote-rule-sets folder. Time is passed
 * in as a number, so stamps compare exactly. Log messages are compared as complete lists, so the
 * log has to be cleared before the call under test.
 */
#include "rules/builtin_rule_set_files.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rules/srs_reader.hpp"
#include "storage/rule_set_edits.hpp"
#include "support/log_capture.hpp"
#include "support/srs_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto::rules {
namespace {

namespace fs = std::filesystem;
namespace srs = testing::srs;
constexpr std::int64_t k_now = 1'700'000'000;

std::vector<RuleSet> builtin_sets() {
  std::vector<RuleSet> sets;
  for (const auto& def : storage::builtin_rule_set_defs()) sets.push_back(storage::builtin_remote_rule_set(def));
  return sets;
}

// Dereferences the lookup unchecked, so the id has to be in `sets`. The reference points into that
// vector and lives no longer than it does.
const RemoteRuleSetConfig& remote_of(const std::vector<RuleSet>& sets, std::string_view id) {
  return *storage::find_rule_set(sets, id)->remote;
}

TEST(ShippedRuleSets, ReadAsSrsWithTheirListsContent) {
  const fs::path dir = rule_set_resource_dirs(std::nullopt).back();
  for (const auto& def : storage::builtin_rule_set_defs()) {
    SCOPED_TRACE(def.id);
    auto parsed = parse_srs(testing::read_file(dir / def.cache_file), true);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_GE(parsed->rule_count, 5u);
  }
  auto sites = parse_srs(testing::read_file(dir / "system-geosite-cn.srs"), true).value();
  // Any valid SRS file with five rules would pass the loop above; the suffix "cn" in the first
  // rule shows that this one has the content its name promises.
  const auto suffixes = (*sites.rules)[0]["domain_suffix"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(suffixes.begin(), suffixes.end(), "cn"), suffixes.end());
}

TEST(SeedBuiltinRuleSets, InstallsTheShippedFilesIntoAFreshDataFolder) {
  testing::TempDir dir;
  storage::NamedLock<StoreData> store{"store"};
  storage::NamedLock<> persistence{"store_persistence"};
  testing::in_memory_edit(store)->rule_sets = builtin_sets();
  seed_builtin_rule_sets({store, persistence, dir / "data" / "store.json"}, dir.path(), std::nullopt, k_now);

  // A copy, kept for the comparison after the second pass.
  const auto sets = store.read()->rule_sets;
  for (const auto& def : storage::builtin_rule_set_defs()) {
    SCOPED_TRACE(def.id);
    const auto& remote = remote_of(sets, def.id);
    EXPECT_EQ(remote.local_path, (dir / "remote-rule-sets" / def.cache_file).string());
    EXPECT_EQ(remote.download_status, "ready");
    EXPECT_EQ(remote.format, "binary");
    EXPECT_EQ(remote.last_update, k_now);
    EXPECT_EQ(remote.last_attempt, k_now);
    EXPECT_GE(remote.rule_count.value_or(0), 5u);
    EXPECT_EQ(remote.contains_ip, def.contains_ip);
  }
  EXPECT_TRUE(fs::exists(dir / "data" / "store.json")) << "the pass saves the store";

  // The next start finds everything in order and writes nothing: a store
  // file replaced meanwhile stays as it is.
  dir.write("data/store.json", "left alone");
  // The later time matters: had this pass stamped last_update or last_attempt again, the records
  // would differ from `sets` by 60 seconds.
  seed_builtin_rule_sets({store, persistence, dir / "data" / "store.json"}, dir.path(), std::nullopt, k_now + 60);
  EXPECT_EQ(testing::read_file(dir / "data" / "store.json"), "left alone");
  EXPECT_EQ(store.read()->rule_sets, sets);
  // A set that lost its file is repaired and saved again.
  testing::in_memory_edit(store)->rule_sets.front().remote->local_path.reset();
  seed_builtin_rule_sets({store, persistence, dir / "data" / "store.json"}, dir.path(), std::nullopt, k_now + 60);
  EXPECT_NE(testing::read_file(dir / "data" / "store.json"), "left alone");
  EXPECT_TRUE(store.read()->rule_sets.front().remote->local_path.has_value());
}

TEST(VerifyBuiltinRuleSetCaches, RepairsOnlyWhatIsMissing) {
  testing::TempDir dir;
  const auto resources = rule_set_resource_dirs(std::nullopt);
  auto sets = builtin_sets();
  // These three point into `sets`, so the vector must not grow or be reordered before the last
  // check.
  auto* foreign = storage::find_rule_set(sets, "system-geolocation-not-cn");
  auto* sites = storage::find_rule_set(sets, "system-geosite-cn");
  auto* ips = storage::find_rule_set(sets, "system-geoip-cn");
  // This name carries the prefix "内置 ", which the pass strips. The next one is a custom name
  // without it and must survive.
  foreign->name = "内置 海外网站";
  sites->name = "我的国内站点";
  // A recorded file that exists stands, damaged or not.
  foreign->remote->local_path = dir.write("remote-rule-sets/download.srs", "damaged").string();
  // A recorded file that is gone, with a valid stable file beside it.
  sites->remote->local_path = (dir / "remote-rule-sets" / "gone.srs").string();
  dir.write("remote-rule-sets/system-geosite-cn.srs", srs::file({srs::default_rule({srs::domain_item({"x.cn"}, {})})}));
  // A damaged stable file.
  ips->remote->local_path = "  ";
  dir.write("remote-rule-sets/system-geoip-cn.srs", "SRS\x01broken");
  testing::clear_app_log();

  verify_builtin_rule_set_caches(dir.path(), resources, sets, k_now);

  EXPECT_EQ(foreign->name, "海外网站");
  EXPECT_EQ(sites->name, "我的国内站点");
  EXPECT_EQ(foreign->remote->local_path, (dir / "remote-rule-sets" / "download.srs").string());
  EXPECT_EQ(foreign->remote->download_status, "idle");
  EXPECT_EQ(sites->remote->local_path, (dir / "remote-rule-sets" / "system-geosite-cn.srs").string());
  EXPECT_EQ(sites->remote->rule_count, 1u);
  // With no valid file to point at, the blank path is left as it was rather than cleared.
  EXPECT_EQ(ips->remote->local_path, "  ");
  // The exact list also shows that the damaged download and the missing recorded file went
  // unreported.
  EXPECT_EQ(testing::app_log_messages("builtin_rules"),
            std::vector<std::string>{"stable cache " + (dir / "remote-rule-sets" / "system-geoip-cn.srs").string() +
                                     " is not valid SRS"});
}

// A candidate that can be read decides the outcome: res1 is bad and res2 holds a valid file, yet
// nothing is installed. A missing candidate, by contrast, lets the search move on to the next
// folder.
TEST(InstallResourceRuleSet, TakesTheFirstReadableCandidateOnly) {
  testing::TempDir dir;
  const auto def = *storage::find_builtin_rule_set_def("system-geoip-cn");
  const fs::path first = dir / "res1";
  const fs::path second = dir / "res2";
  dir.write("res1/system-geoip-cn.srs", R"({"rules": []})");
  dir.write("res2/system-geoip-cn.srs", srs::file({srs::default_rule({})}));
  testing::clear_app_log();
  EXPECT_EQ(install_resource_rule_set(dir / "data", {first, second}, def), std::nullopt);
  EXPECT_EQ(testing::app_log_messages("builtin_rules"),
            std::vector<std::string>{"bundled system-geoip-cn.srs is not a binary SRS; skipping"});

  // The signature is right now but the version byte is 9, so the file gets past the first check
  // and fails in the parser, with a different message.
  dir.write("res1/system-geoip-cn.srs", "SRS\x09");
  testing::clear_app_log();
  EXPECT_EQ(install_resource_rule_set(dir / "data", {first, second}, def), std::nullopt);
  EXPECT_EQ(testing::app_log_messages("builtin_rules"),
            std::vector<std::string>{"bundled system-geoip-cn.srs failed SRS validation: 不支持的 SRS 版本: 9"});

  // The result is the path of the installed copy below the data folder, not that of the resource.
  EXPECT_EQ(install_resource_rule_set(dir / "data", {dir / "none", second}, def),
            dir / "data" / "remote-rule-sets" / "system-geoip-cn.srs");
  EXPECT_EQ(install_resource_rule_set(dir / "data", {dir / "none"}, def), std::nullopt);
}

TEST(PrepareBuiltinRuleSet, BringsBackTheShippedCopyOverADownload) {
  testing::TempDir dir;
  const auto def = *storage::find_builtin_rule_set_def("system-geoip-cn");
  dir.write("remote-rule-sets/system-geoip-cn.srs", "downloaded");
  const RuleSet set = prepare_builtin_rule_set(dir.path(), rule_set_resource_dirs(std::nullopt), def, k_now);
  EXPECT_EQ(set.remote->download_status, "ready");
  EXPECT_EQ(set.remote->contains_ip, true);
  EXPECT_NE(dir.read("remote-rule-sets/system-geoip-cn.srs"), "downloaded");

  // The copy installed by the call above is still in the cache folder, yet with no resource file
  // the result is the plain record made from the definition.
  const RuleSet bare = prepare_builtin_rule_set(dir.path(), {dir / "none"}, def, k_now);
  EXPECT_EQ(bare, storage::builtin_remote_rule_set(def));
}

TEST(InspectCachedRuleSet, FillsTheIpFlagFromReadableCaches) {
  testing::TempDir dir;
  auto cached = [&](std::string id, std::string format, std::string file, std::string bytes) {
    RuleSet set;
    set.id = std::move(id);
    set.remote = RemoteRuleSetConfig{};
    set.remote->format = std::move(format);
    set.remote->local_path = dir.write(file, bytes).string();
    return set;
  };
  std::vector<RuleSet> sets = {
      cached("json-ip", "source", "a.json", R"({"rules": [{"type": "logical", "rules": [{"ip_cidr": ["1.0.0.0/8"]}]}]})"),
      cached("json-empty", "source", "b.json", R"({"rules": []})"),
      cached("srs-adguard", "binary", "c.srs", srs::file({srs::default_rule({srs::item(16, srs::matcher({"x"}))})})),
      cached("srs-broken", "binary", "d.srs", "SRS"),
      cached("known", "source", "e.json", R"({"rules": [{"ip_cidr": ["1.0.0.0/8"]}]})"),
  };
  // The file does hold an ip_cidr, so an inspection would turn this false into true. That it stays
  // false shows the set was skipped.
  sets.back().remote->contains_ip = false;
  inspect_cached_rule_set(sets);
  // The ip_cidr sits inside a logical rule, so nested rules are searched too.
  EXPECT_EQ(sets[0].remote->contains_ip, true);
  // An empty rule list gives no answer: the flag stays unset instead of becoming false.
  EXPECT_EQ(sets[1].remote->contains_ip, std::nullopt);
  EXPECT_EQ(sets[2].remote->contains_ip, false);
  EXPECT_EQ(sets[3].remote->contains_ip, std::nullopt);
  EXPECT_EQ(sets[4].remote->contains_ip, false) << "a recorded flag is kept";
}

}  // namespace
}  // namespace brevanto::rules
