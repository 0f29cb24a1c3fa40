// Edits of single stored nodes: the user's name for a node (kept as an alias
// that later imports of the same node honour) and the node form's edit.
// Every check runs before the first change, so a failed edit changes nothing.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "domain/app_error.hpp"
#include "domain/node.hpp"
#include "domain/node_draft.hpp"
#include "storage/store_data.hpp"

namespace brevanto::storage {

// The key under which `node_aliases` files a node's user-given name: the
// node's duplicate-detection key, "|" and the node's name as imported. It
// holds no id, so the alias survives id changes and re-imports.
std::string node_alias_key(const ProxyNode& node);

// Gives the first node with the id the trimmed name and records it as the
// node's alias (under the key of its imported name when it was renamed
// before). InvalidProxyEntry (the id, "name is required") for a blank name,
// checked first; NotFound for an unknown id.
std::expected<ProxyNode, AppError> store_rename_node(StoreData& store, std::string_view id, std::string_view name);

// Rebuilds the first node with the id from the form. What the form cannot show
// is carried over from the stored node: its source and server resolvers;
// xhttp mode and extra; and, while protocol and transport type stay, the
// protocol's and transport's settings the form has no field for. The id is
// derived again within the node's subscription; when it changes, the latency
// figures go and every reference follows the node (also a later node of the
// subscription whose id the edit takes, which gets a new id). InvalidProxyEntry
// (the node's current name, the form's complaint) or NotFound.
std::expected<ProxyNode, AppError> store_update_node(StoreData& store, std::string_view id,
                                                     const ManualNodeDraft& draft);

// Flips the favourite mark of the node with the id: true when it is now a
// favourite. NotFound when no stored node has the id (a stale mark stays).
std::expected<bool, AppError> store_toggle_favorite_node(StoreData& store, std::string_view id);

}  // namespace brevanto::storage
