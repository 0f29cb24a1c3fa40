// The rule and rule-set commands: read the arguments, run the operation in
// src/rules, shape the answer. Each takes the managed state; failures answer
// the AppError's message.
#pragma once
#include "commands/command.hpp"
#include "json/value.hpp"

namespace brevanto {
class AppHandle;
class AppState;
}  // namespace brevanto

namespace brevanto::commands {

CommandResult list_rules(AppState& state, const json::Value& args);
CommandResult get_rule_set(AppState& state, const json::Value& args);
CommandResult list_rule_sets(AppState& state, const json::Value& args);
// Also starts the delayed evaluation of an enabled smart rule's pool.
CommandResult save_rule(AppHandle& app, const json::Value& args, storage::EditBatch* batch = nullptr);
CommandResult remove_rule(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
CommandResult set_rule_enabled(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
CommandResult batch_set_rule_targets(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
CommandResult create_rule_set(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
CommandResult update_rule_set(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
CommandResult delete_rule_set(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
CommandResult reset_rule_set(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
CommandResult reset_builtin_rule_set(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
CommandResult reorder_rule_sets(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
CommandResult set_active_rule_set(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
CommandResult set_rule_set_enabled(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
CommandResult set_rule_set_strategy(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
CommandResult set_rule_set_dns_strategy(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);

}  // namespace brevanto::commands
