/*
 * Builds the built-in rule sets from one fixed table and brings a store's rule-set list into line
 * with it. A reset notes the old sets' cache files, has the caller's preparer make the fresh sets,
 * puts them into the list, and then strikes the files that the fresh sets use again from the stale
 * list. The remaining paths are returned to the caller; nothing is deleted from disk here. The
 * repair edits the list in steps that build on each other, and a new store is made by running the
 * defaults through that repair and the migrations.
 */
#include "storage/builtin_rule_sets.hpp"

#include <algorithm>
#include <array>

#include "base/unicode_space.hpp"
#include "domain/dns_builtin.hpp"
#include "storage/rule_set_edits.hpp"
#include "storage/store_migrate.hpp"

namespace brevanto::storage {
namespace {

// A public CDN that serves files of public code repositories.
constexpr std::string_view k_cdn_host = "https://cdn.jsdelivr.net";

// The row number is also the list position a full reset gives the set. Each source path starts
// with a slash because url() joins it directly to the host.
constexpr std::array<BuiltinRuleSetDef, 3> k_defs = {{
    {"system-geolocation-not-cn", "海外网站", "system-geolocation-not-cn.srs",
     "/gh/SagerNet/sing-geosite@rule-set/geosite-geolocation-!cn.srs", RuleTarget::Proxy},
    {"system-geoip-cn", "国内ip", "system-geoip-cn.srs", "/gh/MetaCubeX/meta-rules-dat@sing/geo/geoip/cn.srs",
     RuleTarget::Direct, true},
    {"system-geosite-cn", "国内站点", "system-geosite-cn.srs", "/gh/MetaCubeX/meta-rules-dat@sing/geo/geosite/cn.srs",
     RuleTarget::Direct},
}};

constexpr std::string_view k_general_id = "general-rules";
constexpr std::string_view k_general_name = "通用规则";

// Any one match is enough, so a set with another id but one of these two names is also turned into
// the general set.
bool is_legacy_general(const RuleSet& set) {
  return set.id == "migrated-legacy" || set.name == "自定义" || set.name == "我的规则（迁移）";
}

// False for an empty list.
bool any_enabled(const std::vector<RuleSet>& sets) {
  return std::any_of(sets.begin(), sets.end(), [](const RuleSet& s) { return s.enabled; });
}

// Paths from `stale` that are not the cache file of a shipped set, which the
// fresh sets use again.
void drop_paths(std::vector<std::filesystem::path>& stale, const std::set<std::filesystem::path>& in_use) {
  // Paths are compared as written, without looking at the disk, so both sides have to be built
  // from the same form of the cache directory.
  std::erase_if(stale, [&](const std::filesystem::path& p) { return in_use.contains(p); });
}

}  // namespace

std::string BuiltinRuleSetDef::url() const { return std::string(k_cdn_host) + std::string(source_path); }

std::span<const BuiltinRuleSetDef> builtin_rule_set_defs() { return k_defs; }

// The pointer leads into the constant table, so it stays valid for the whole run; an unknown id
// gives null.
const BuiltinRuleSetDef* find_builtin_rule_set_def(std::string_view id) {
  for (const auto& def : k_defs)
    if (def.id == id) return &def;
  return nullptr;
}

RuleSet builtin_remote_rule_set(const BuiltinRuleSetDef& def) {
  RuleSet set;
  set.id = std::string(def.id);
  set.name = std::string(trim_unicode_space(def.name));
  set.builtin = true;
  set.enabled = true;
  set.ownership = RuleSetOwnership::Builtin;
  RemoteRuleSetConfig remote;
  remote.url = def.url();
  remote.format = "binary";
  remote.update_interval = "24h";
  remote.download_status = std::string(default_download_status());
  remote.target = def.target;
  set.remote = std::move(remote);
  // Both strategies follow from the target: Direct resolves names locally, and any other target
  // goes through the proxy with remote DNS.
  const bool direct = def.target == RuleTarget::Direct;
  set.strategy = direct ? RuleSetStrategy::Direct : RuleSetStrategy::Proxy;
  set.dns_strategy = direct ? RuleSetDnsStrategy::Local : RuleSetDnsStrategy::Remote;
  return set;
}

std::filesystem::path remote_rule_set_cache_dir(const std::filesystem::path& data_dir) {
  return data_dir / "remote-rule-sets";
}

std::vector<std::string> system_rule_set_ids(const std::vector<RuleSet>& sets) {
  std::vector<std::string> ids;
  for (const auto& set : sets)
    if (is_system_rule_set_id(set.id)) ids.push_back(set.id);
  return ids;
}

void remove_system_rule_sets(std::vector<RuleSet>& sets) {
  std::erase_if(sets, [](const RuleSet& s) { return is_system_rule_set_id(s.id); });
}

std::set<std::filesystem::path> builtin_rule_set_cache_paths(const std::filesystem::path& cache_dir) {
  std::set<std::filesystem::path> paths;
  for (const auto& def : k_defs) paths.insert(cache_dir / def.cache_file);
  return paths;
}

// The order matters: old ids are renamed first, then duplicates made by the renaming are removed,
// then loose rules are moved into the one general set that is left, and the enabled flags are
// settled last, when the list is complete.
void repair_rule_sets(StoreData& store) {
  auto& sets = store.rule_sets;
  if (auto* legacy = find_rule_set(sets, "builtin-shadowrocket")) {
    legacy->id = "builtin-ruleset";
    legacy->name = "内置规则集";
    legacy->builtin = true;
    // The active id has to follow the rename, or the lookup further down would no longer find the
    // set.
    if (store.active_rule_set_id == "builtin-shadowrocket") store.active_rule_set_id = "builtin-ruleset";
  }
  for (auto& set : sets) {
    if (!is_legacy_general(set)) continue;
    set.id = std::string(k_general_id);
    set.name = std::string(k_general_name);
    set.builtin = false;
  }
  bool seen_general = false;
  // The renaming above can leave several sets with the general id. The first one met is kept, so a
  // lookup by this id has a single answer.
  std::erase_if(sets, [&](const RuleSet& s) {
    if (s.id != k_general_id) return false;
    const bool later = seen_general;
    seen_general = true;
    return later;
  });
  if (auto* general = find_rule_set(sets, k_general_id)) {
    general->builtin = false;
    general->name = std::string(k_general_name);
  }

  // Geoip rules are not carried over into the general set.
  std::vector<Rule> legacy_rules;
  std::copy_if(store.rules.begin(), store.rules.end(), std::back_inserter(legacy_rules),
               [](const Rule& r) { return r.type != RuleType::Geoip; });
  if (!legacy_rules.empty()) {
    if (auto* general = find_rule_set(sets, k_general_id)) {
      // Appended at the end, so the set's own rules keep their place ahead of the moved ones.
      general->rules.insert(general->rules.end(), legacy_rules.begin(), legacy_rules.end());
    } else {
      RuleSet set;
      set.id = std::string(k_general_id);
      set.name = std::string(k_general_name);
      set.strategy = RuleSetStrategy::Smart;
      set.dns_strategy = RuleSetDnsStrategy::Remote;
      set.enabled = true;
      set.builtin = false;
      set.ownership = RuleSetOwnership::User;
      set.rules = std::move(legacy_rules);
      sets.push_back(std::move(set));
    }
    // Emptied so that the next load does not append the same rules a second time.
    store.rules.clear();
  }

  // Taking the id out clears the field, so this conversion happens once and later loads leave the
  // user's enabled flags alone.
  if (auto active = std::exchange(store.active_rule_set_id, std::nullopt)) {
    // If something is already enabled, the active set is merely switched on as well. If nothing
    // is, the flags are written afresh: with sets A, B and a system set all off and A active, A
    // and the system set go on and B stays off.
    if (any_enabled(sets)) {
      if (auto* set = find_rule_set(sets, *active)) set->enabled = true;
    } else {
      for (auto& set : sets) set.enabled = set.id == *active || is_system_rule_set_id(set.id);
    }
  }
  // Also applies when there was no active id: a list with every set off gets its system sets
  // switched on. Without system sets it stays as it is.
  if (!any_enabled(sets))
    for (auto& set : sets)
      if (is_system_rule_set_id(set.id)) set.enabled = true;
}

// Starts at schema version 0 and runs the steps in rising order, with the repair between v3 and
// v4. A change to one of these steps therefore also changes what a new store contains.
StoreData default_store() {
  StoreData store;
  store.schema_version = 0;
  store.settings = default_app_settings();
  store.dns = default_dns_settings();
  ensure_builtin_dns_rule_sets(store.dns);
  migrate_store_v3(store);
  repair_rule_sets(store);
  migrate_store_v4(store);
  migrate_store_v5(store);
  return store;
}

std::vector<std::filesystem::path> stale_rule_set_cache_files(const std::vector<RuleSet>& sets, std::string_view id,
                                                              const std::filesystem::path& cache_dir) {
  const auto* set = find_rule_set(sets, id);
  if (!set || !set->remote || !set->remote->local_path) return {};
  std::filesystem::path cached(*set->remote->local_path);
  // Only direct children of the cache directory qualify: a file in one of its subfolders or
  // elsewhere on disk is not reported as stale.
  if (cached.parent_path() != cache_dir) return {};
  return {std::move(cached)};
}

std::expected<RuleSetReset, AppError> store_reset_rule_set(StoreData& store, const std::filesystem::path& data_dir,
                                                           const BuiltinRuleSetPreparer& prepare, std::string_view id) {
  // The id has to pass the system-id test and also be in the table; failing either returns the
  // error before the store is touched.
  const auto* def = is_system_rule_set_id(id) ? find_builtin_rule_set_def(id) : nullptr;
  if (def == nullptr) return std::unexpected(AppError::config("只能重置内置规则集"));
  const auto cache_dir = remote_rule_set_cache_dir(data_dir);
  RuleSetReset out;
  // Read before the set is overwritten below, since its old local path is lost then.
  out.stale = stale_rule_set_cache_files(store.rule_sets, id, cache_dir);
  // Prepared before the first change to the store, so an exception from the preparer leaves the
  // list as it was.
  out.set = prepare(*def);
  if (auto* existing = find_rule_set(store.rule_sets, id)) {
    // Carried over first, because the assignment replaces the stored flag too.
    out.set.enabled = existing->enabled;
    *existing = out.set;
  } else {
    store.rule_sets.insert(store.rule_sets.begin(), out.set);
  }
  // If the old set already used the shipped file name, its path is struck here and nothing is
  // stale; a file under another name stays listed.
  drop_paths(out.stale, {cache_dir / def->cache_file});
  return out;
}

// Unlike the single reset, this does not carry over the enabled flags. Stale paths and removed ids
// are gathered first, because the removal discards the sets they are read from.
BuiltinRuleSetsReset store_reset_builtin_rule_set(StoreData& store, const std::filesystem::path& data_dir,
                                                  const BuiltinRuleSetPreparer& prepare) {
  const auto cache_dir = remote_rule_set_cache_dir(data_dir);
  BuiltinRuleSetsReset out;
  for (const auto& def : k_defs) {
    auto stale = stale_rule_set_cache_files(store.rule_sets, def.id, cache_dir);
    out.stale.insert(out.stale.end(), stale.begin(), stale.end());
  }
  out.removed = system_rule_set_ids(store.rule_sets);
  remove_system_rule_sets(store.rule_sets);
  for (std::size_t i = 0; i < k_defs.size(); ++i) {
    auto fresh = prepare(k_defs[i]);
    // By step `i` the list already holds `i` fresh sets, so the position exists even if the list
    // was empty. `begin()` is asked for again each time because an insert can invalidate
    // iterators.
    store.rule_sets.insert(store.rule_sets.begin() + static_cast<std::ptrdiff_t>(i), fresh);
    out.sets.push_back(std::move(fresh));
  }
  drop_paths(out.stale, builtin_rule_set_cache_paths(cache_dir));
  return out;
}

}  // namespace brevanto::storage
