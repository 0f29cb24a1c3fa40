// The rule and rule-set operations behind the UI commands. Each change checks
// everything under the store locks before it edits, writes the store, then,
// with no lock held, brings the set's export file up to date and queues a
// re-application when the change can reach the running core. Through a
// batch's store (RulesContext::store) the change is carried by the batch's
// save, and what follows it waits for that save. Failures are AppErrors
// whose message is what the UI shows; a refused change leaves the store, its
// file and the export files as they were and queues nothing.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_error.hpp"
#include "domain/rule.hpp"
#include "rules/rule_apply_queue.hpp"
#include "storage/builtin_rule_sets.hpp"
#include "storage/rule_set_edits.hpp"
#include "storage/shared_store.hpp"

namespace brevanto::rules {

// What the operations work on: the shared store, the data directory (export
// files and the rule-set cache), the apply queue, and how a built-in set is
// made ready when it is reset.
struct RulesContext {
  storage::SharedStore store;
  std::filesystem::path data_dir;
  RuleApplyQueue& queue;
  storage::BuiltinRuleSetPreparer prepare_builtin;
};

// Queries ---------------------------------------------------------------

// The rules of `set_id`, or of the first enabled set ("builtin-ruleset" when
// none is), stably sorted by ord.
std::expected<std::vector<Rule>, AppError> list_rules(RulesContext& ctx, const std::optional<std::string>& set_id);
std::expected<RuleSet, AppError> get_rule_set(RulesContext& ctx, std::string_view id);
std::vector<RuleSetSummary> list_rule_sets(RulesContext& ctx);

// Rules -----------------------------------------------------------------

struct SaveRuleInput {
  std::optional<std::string> set_id;  // none: the first enabled set without remote source
  std::optional<std::string> id;      // none: a new rule
  RuleType rule_type = RuleType::Domain;
  std::string payload;
  RuleTarget target = RuleTarget::Proxy;
  std::optional<std::int32_t> ord;  // none: 10 above the set's largest
  std::optional<bool> enabled;      // none: on for a new rule, kept for a replaced one
  std::optional<std::string> node_id;
  std::vector<std::string> smart_include;
  std::vector<std::string> smart_exclude;
  std::optional<std::string> chain_id;
};

std::expected<Rule, AppError> save_rule(RulesContext& ctx, const SaveRuleInput& input);
std::expected<void, AppError> remove_rule(RulesContext& ctx, std::string_view id,
                                          const std::optional<std::string>& set_id);
std::expected<Rule, AppError> set_rule_enabled(RulesContext& ctx, std::string_view id, bool enabled,
                                               const std::optional<std::string>& set_id);
// Gives the set and all its rules one target. The export file is left as it
// was until the next rule edit exports the set.
std::expected<RuleSet, AppError> batch_set_rule_targets(RulesContext& ctx, std::string_view set_id,
                                                        const storage::RuleTargetInput& input);

// The next order key after `rules`: 10 above the largest, saturating at the
// largest 32-bit value; 10 for no rules.
std::int32_t next_rule_ord(const std::vector<Rule>& rules);

// Rule sets -------------------------------------------------------------

struct CreateRuleSetInput {
  std::string name;
  std::optional<std::string> remote_url;  // blank: a set without remote source
  std::optional<std::string> update_interval;
  storage::RuleTargetInput targets;  // target proxy when none was given
  std::optional<RuleSetDnsStrategy> dns_strategy;
};
struct UpdateRuleSetInput {
  std::string id;
  std::string name;
  std::optional<std::string> remote_url;
  std::optional<std::string> update_interval;
  std::optional<RuleSetDnsStrategy> dns_strategy;
};

std::expected<RuleSet, AppError> create_rule_set(RulesContext& ctx, const CreateRuleSetInput& input);
std::expected<RuleSet, AppError> update_rule_set(RulesContext& ctx, const UpdateRuleSetInput& input);
std::expected<void, AppError> delete_rule_set(RulesContext& ctx, std::string_view id);
std::expected<RuleSet, AppError> reset_rule_set(RulesContext& ctx, std::string_view id);
// Answers the rebuilt "system-geolocation-not-cn".
std::expected<RuleSet, AppError> reset_builtin_rule_set(RulesContext& ctx);

// "ids is empty" for an empty list is the command's own refusal.
std::expected<std::vector<RuleSetSummary>, AppError> reorder_rule_sets(RulesContext& ctx,
                                                                       const std::vector<std::string>& ids);
std::expected<void, AppError> set_active_rule_set(RulesContext& ctx, std::string_view id);
std::expected<void, AppError> set_rule_set_enabled(RulesContext& ctx, std::string_view id, bool enabled);
std::expected<RuleSet, AppError> set_rule_set_strategy(RulesContext& ctx, std::string_view id,
                                                       RuleSetStrategy strategy);
std::expected<RuleSet, AppError> set_rule_set_dns_strategy(RulesContext& ctx, std::string_view id,
                                                           RuleSetDnsStrategy strategy);

}  // namespace brevanto::rules
