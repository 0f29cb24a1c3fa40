// The node commands: the paged, searched and sorted node list, the full list,
// the nodes of a running custom configuration, the node form both ways, the
// user's names for nodes and the favourite marks. Store work runs on the
// command's own task; changes hold `store_persistence`, then `store`.
#pragma once
#include <expected>
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "json/value.hpp"
#include "storage/node_list.hpp"

namespace brevanto {
class AppState;
}  // namespace brevanto

namespace brevanto::commands {

// `query` (text), `sortMode` (text): the matching ids in sort order.
CommandResult list_node_ids(AppState& state, const json::Value& args);
// `query`, `sortMode`, `offset`, `limit` (unsigned): one page with the total.
CommandResult list_nodes_page(AppState& state, const json::Value& args);
// Every listable row in store order; arguments are ignored. The text is kept
// for the store's revision and handed out shared (the copying form is for
// callers that want a string of their own).
SharedTextResult list_all_nodes_shared(AppState& state, const json::Value& args);
CommandResult list_all_nodes(AppState& state, const json::Value& args);
CommandResult list_custom_config_nodes(AppState& state, const json::Value& args);

// `id`: the node's form. `id`, `draft`: rebuilds the node from the form, and
// asks for the configuration to be applied again when the running core sees
// the change. `id`, `name`: the user's name for the node. `id`: flips the
// favourite mark and answers the new one.
CommandResult get_node_draft(AppState& state, const json::Value& args);
CommandResult update_node(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
CommandResult rename_node(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
CommandResult toggle_favorite_node(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);

// The rows of the custom configuration the runtime source names (empty when
// none runs), or the failure's text. Also the node source of the latency test
// of those nodes.
std::expected<std::vector<storage::NodeView>, std::string> custom_config_nodes(AppState& state);

}  // namespace brevanto::commands
