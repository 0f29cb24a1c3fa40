// Edits of rule sets and their rules. A command's target arguments are first
// checked and cleaned into RuleSetTargets, which are then written onto a set.
// Each edit runs every check before its first change and reports only the
// first problem, so a failed edit leaves the store as it was. Validation
// failures are Config errors; a missing set or rule is NotFound with the id as
// received. Ids compare exactly.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_error.hpp"
#include "domain/rule.hpp"
#include "storage/store_data.hpp"

namespace brevanto::storage {

// Where a command asks a rule set (and its rules) to send traffic, as received.
struct RuleTargetInput {
  RuleTarget target = RuleTarget::Proxy;
  std::optional<std::string> node_id;  // target node, used when node_ids is empty
  std::vector<std::string> node_ids;   // target node
  std::vector<std::string> smart_include;
  std::vector<std::string> smart_exclude;
  std::optional<std::string> chain_id;  // target chain
};

// A record's id with its current name.
struct NamedRef {
  std::string id;
  std::string name;
  bool operator==(const NamedRef&) const = default;
};

// Checked and cleaned targets.
struct RuleSetTargets {
  std::vector<std::string> smart_include;  // trimmed, blanks and case-folded repeats dropped
  std::vector<std::string> smart_exclude;
  std::vector<std::string> node_ids;  // target node with two or more distinct nodes; else empty
  std::optional<NamedRef> node;       // target node: the first chosen node
  std::optional<NamedRef> chain;      // target chain
  bool operator==(const RuleSetTargets&) const = default;
};

// Checks, in order: the chosen nodes (target node), keywords standing in both
// lists (every target), the chain (target chain).
std::expected<RuleSetTargets, AppError> validate_rule_set_input(const StoreData& store, const RuleTargetInput& input);

// Writes the targets onto the set: strategy, node, node list, keywords (target
// smart only), chain and DNS strategy (local for direct, kept for block,
// remote otherwise). Rules, name, id, enabled and remote source stay.
void apply_rule_set_targets(RuleSet& set, RuleTarget target, const RuleSetTargets& targets);

// A new disabled set with a remote source (its update interval as given),
// inserted first. `name` and `url` come trimmed.
std::expected<RuleSet, AppError> store_create_rule_set(StoreData& store, std::string_view name, std::string_view url,
                                                       std::string_view update_interval, const RuleTargetInput& input);
// A new disabled set without remote source and without rules, inserted first.
std::expected<RuleSet, AppError> store_create_rule_set_with_id(StoreData& store, std::string_view name,
                                                               const RuleTargetInput& input);

struct BatchTargetsResult {
  RuleSet set;                       // the set as changed
  bool has_effective_rules = false;  // rule_set_is_empty says no
};

// Gives the set and every one of its rules the target (targets are checked
// before the set is looked up); a remote source records the target too.
std::expected<BatchTargetsResult, AppError> store_batch_set_rule_targets(StoreData& store, std::string_view set_id,
                                                                         const RuleTargetInput& input);

// The sets named by `ordered_ids` first, in that order (unknown ids and
// repeats skipped; an id shared by several sets moves them all, in their
// order), then every other set in its previous relative order.
std::expected<void, AppError> store_reorder_rule_sets(StoreData& store, std::span<const std::string> ordered_ids);

// Replaces the set's rule with the same id in place, or appends the rule.
std::expected<Rule, AppError> store_save_rule(StoreData& store, std::string_view set_id, Rule rule);
// Removes every rule with the id from the set.
std::expected<void, AppError> store_remove_rule(StoreData& store, std::string_view set_id, std::string_view rule_id);
// Switching on a set without effective rules is refused; off always succeeds.
std::expected<void, AppError> store_set_rule_set_enabled(StoreData& store, std::string_view set_id, bool enabled);

// The first set with the id (compared exactly), or null.
RuleSet* find_rule_set(std::vector<RuleSet>& sets, std::string_view id);
const RuleSet* find_rule_set(const std::vector<RuleSet>& sets, std::string_view id);
// Removes every set with the id, keeping the others' order.
void remove_rule_set_by_id(std::vector<RuleSet>& sets, std::string_view id);

}  // namespace brevanto::storage
