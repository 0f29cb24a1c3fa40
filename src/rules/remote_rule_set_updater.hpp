// The background updater of remote rule sets: passes that refresh the sets
// whose interval has run out (at most three at a time) and ask once for a
// rule apply when any refresh succeeded; the first pass also removes cache
// files no set uses. Time, sleeping and the rule apply are injected, so tests
// drive whole passes without waiting. Logs under "remote_rules".
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "rules/remote_rule_set.hpp"

namespace brevanto::rules {

// Due by its interval counted from the last attempt, or at once when it has
// no cached file or was left "downloading"; "disabled" and unknown intervals
// are never due.
bool remote_rule_set_due(const RuleSet& set, std::int64_t now);

// The ids of the due sets in store order, read under `store` alone.
std::vector<std::string> due_remote_rule_sets(storage::SharedStore store, std::int64_t now);

// The cached files the sets record, compared as paths.
std::set<std::filesystem::path> referenced_rule_set_cache_paths(storage::SharedStore store);

struct OrphanScan {
  std::set<std::filesystem::path> referenced;
  // Sets being refreshed: their files may be written but not yet recorded.
  std::set<std::string> downloading;
  // Files written at or after this moment are left for the next start.
  std::filesystem::file_time_type started = std::filesystem::file_time_type::max();
};

// Deletes the ".srs" and ".json" files of the cache folder that no set uses,
// sparing a core's conversion output in progress. Answers how many went; a
// missing folder is no error.
std::expected<std::size_t, std::string> remove_orphaned_rule_set_caches(const std::filesystem::path& cache_dir,
                                                                        const OrphanScan& scan);

struct RemoteRuleUpdater {
  RemoteRuleSetEnv refresh;
  // Hands the superseded files to the rule-apply queue (after-core-status off).
  std::function<void(std::vector<std::filesystem::path>)> queue_rule_apply = [](auto) {};
  // Waits; false when the program is stopping and the loop should end.
  std::function<bool(std::chrono::milliseconds)> sleep;
  std::size_t max_parallel = 3;
};

struct RemoteRulePass {
  std::size_t refreshed = 0;
  std::vector<std::filesystem::path> superseded;
};

// One pass over the due sets.
RemoteRulePass run_remote_rule_update_pass(const RemoteRuleUpdater& updater);
// The first pass's clean-up of unreferenced cache files, logged.
void clean_up_orphaned_rule_set_caches(const RemoteRuleUpdater& updater);

// 2 s, the clean-up, then a pass every 60 s after the previous one ended,
// until `sleep` answers false.
void remote_rule_auto_loop(const RemoteRuleUpdater& updater);

}  // namespace brevanto::rules
