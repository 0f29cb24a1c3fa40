// The three built-in remote rule sets (foreign sites through the proxy,
// mainland addresses and sites direct), the store a first start begins with,
// the repair of the rule-set list that runs on every load, and the two edits
// that put built-in sets back to their shipped state.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_error.hpp"
#include "domain/rule.hpp"
#include "storage/store_data.hpp"

namespace brevanto::storage {

struct BuiltinRuleSetDef {
  std::string_view id;
  std::string_view name;
  std::string_view cache_file;   // file name in the remote-rule-sets folder
  std::string_view source_path;  // path of the binary rule set on the CDN
  RuleTarget target;
  // Whether the set matches addresses; the route takes this in place of the
  // cached file's flag.
  bool contains_ip = false;

  std::string url() const;  // https URL of the source
};

// In table order: "system-geolocation-not-cn", "system-geoip-cn",
// "system-geosite-cn". Missing sets are inserted, and resets place them, in
// this order.
std::span<const BuiltinRuleSetDef> builtin_rule_set_defs();
const BuiltinRuleSetDef* find_builtin_rule_set_def(std::string_view id);

// The set of a definition as shipped: built in, enabled, binary remote source
// refreshed every 24 h, not yet cached.
RuleSet builtin_remote_rule_set(const BuiltinRuleSetDef& def);

// Makes the set of a definition ready for use: the caller's rule-set file
// module installs the shipped file into the cache and marks the set cached
// when the file reads as a rule set.
using BuiltinRuleSetPreparer = std::function<RuleSet(const BuiltinRuleSetDef&)>;

// `remote-rule-sets` in the data directory: where downloaded sets are cached.
std::filesystem::path remote_rule_set_cache_dir(const std::filesystem::path& data_dir);

// Ids of the system sets in list order; removal keeps the others' order.
std::vector<std::string> system_rule_set_ids(const std::vector<RuleSet>& sets);
void remove_system_rule_sets(std::vector<RuleSet>& sets);
// The three definitions' cache files in `cache_dir`.
std::set<std::filesystem::path> builtin_rule_set_cache_paths(const std::filesystem::path& cache_dir);

// Every load: legacy ids and names, a single "general-rules" set holding the
// legacy top-level rules, the legacy active set turned into an enabled one,
// and the system sets switched on when nothing at all is enabled.
void repair_rule_sets(StoreData& store);

// A first start's store: defaults, the built-in DNS rules as disabled rule
// sets, version 5. The load takes it through the remaining upgrades, which
// put the built-in remote sets at the head of the list.
StoreData default_store();

// The cached file of the first set with `id` when it lies directly in
// `cache_dir`; otherwise nothing.
std::vector<std::filesystem::path> stale_rule_set_cache_files(const std::vector<RuleSet>& sets, std::string_view id,
                                                              const std::filesystem::path& cache_dir);

struct RuleSetReset {
  RuleSet set;                               // as now stored
  std::vector<std::filesystem::path> stale;  // cache files no set uses any more
};

// Puts one system set back to its shipped state in place (its enabled flag
// kept), or at the head of the list when it was deleted. Any other id fails
// with Config "只能重置内置规则集" and changes nothing.
std::expected<RuleSetReset, AppError> store_reset_rule_set(StoreData& store, const std::filesystem::path& data_dir,
                                                           const BuiltinRuleSetPreparer& prepare, std::string_view id);

struct BuiltinRuleSetsReset {
  std::vector<RuleSet> sets;  // the three, in table order
  std::vector<std::filesystem::path> stale;
  std::vector<std::string> removed;  // ids of the system sets taken out, list order
};

// Replaces every system set by the three shipped sets, enabled, at the head of
// the list in table order.
BuiltinRuleSetsReset store_reset_builtin_rule_set(StoreData& store, const std::filesystem::path& data_dir,
                                                  const BuiltinRuleSetPreparer& prepare);

}  // namespace brevanto::storage
