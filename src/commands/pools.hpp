// The node pool and proxy chain commands, and which rule sets use each chain.
// Changes hold `store_persistence`, then `store`, write the store, and only
// then (no lock held) ask for the configuration to be applied again where the
// running core may use the record: updates and deletes, never creates.
#pragma once
#include "commands/command.hpp"
#include "json/value.hpp"

namespace brevanto {
class AppState;
}  // namespace brevanto

namespace brevanto::commands {

CommandResult list_pools(AppState& state, const json::Value& args);
// `name`, `mode`: the new pool.
CommandResult create_pool(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
// `id`, `name`, `mode`: the changed pool.
CommandResult update_pool(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
// `id`: null.
CommandResult delete_pool(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);

CommandResult list_chains(AppState& state, const json::Value& args);
// `name`, `hops`: the new chain.
CommandResult create_chain(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
// `id`, `name`, `hops`: the changed chain.
CommandResult update_chain(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
// `id`: null.
CommandResult delete_chain(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);

// {chain id: [rule-set names]} for every chain an effective rule set uses.
CommandResult list_chain_usage(AppState& state, const json::Value& args);

}  // namespace brevanto::commands
