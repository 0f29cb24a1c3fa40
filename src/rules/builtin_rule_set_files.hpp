// The shipped files of the three built-in rule sets: installing them from the
// resources into the rule-set cache, building a set around its installed
// file, and the start-up pass that repairs the built-in sets' caches and
// fills in the IP flag of every cached remote set. Warnings go to the
// application log under "builtin_rules".
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "domain/rule.hpp"
#include "storage/builtin_rule_sets.hpp"
#include "storage/shared_store.hpp"

namespace brevanto::rules {

// Where shipped rule-set files are looked for, in order: "resources/rule-sets"
// and "rule-sets" under the resource directory (when there is one), then the
// source tree's "resources/rule-sets" (a development checkout only).
std::vector<std::filesystem::path> rule_set_resource_dirs(const std::optional<std::filesystem::path>& resource_dir);

// Copies the definition's file from the first folder that has it over its
// stable cache file, when it reads as an SRS rule set. Answers that path.
std::optional<std::filesystem::path> install_resource_rule_set(const std::filesystem::path& data_dir,
                                                               const std::vector<std::filesystem::path>& resource_dirs,
                                                               const storage::BuiltinRuleSetDef& def);

// Records `path` as the set's binary cache, ready, refreshed at `now`.
void mark_remote_rule_set_cached(RuleSet& set, const std::filesystem::path& path, std::uint32_t rule_count,
                                 bool contains_ip, std::int64_t now);

// The definition's set, its shipped file installed and recorded when that
// works. The preparer of the store's reset edits.
RuleSet prepare_builtin_rule_set(const std::filesystem::path& data_dir,
                                 const std::vector<std::filesystem::path>& resource_dirs,
                                 const storage::BuiltinRuleSetDef& def, std::int64_t now);

// Built-in sets whose recorded cache is gone are pointed back at their
// stable file (installed first when missing); old default names get the
// table's label.
void verify_builtin_rule_set_caches(const std::filesystem::path& data_dir,
                                    const std::vector<std::filesystem::path>& resource_dirs, std::vector<RuleSet>& sets,
                                    std::int64_t now);

// Fills `contains_ip` of every remote set that has a cached file and none yet.
void inspect_cached_rule_set(std::vector<RuleSet>& sets);

// The start-up pass on a store not shared yet: both of the above. Answers
// whether it changed a set.
bool seed_builtin_rule_sets_in(StoreData& data, const std::filesystem::path& data_dir,
                               const std::optional<std::filesystem::path>& resource_dir, std::int64_t now);

// The same pass under the store's locks, then a save when it changed a set.
// A failed save is logged ("seed bundled rule sets failed: …") and start-up
// goes on.
void seed_builtin_rule_sets(storage::SharedStore store, const std::filesystem::path& data_dir,
                            const std::optional<std::filesystem::path>& resource_dir, std::int64_t now);

}  // namespace brevanto::rules
