// Node ids derive from content and subscription, so they can change (an edit
// of a node's identity, the upgrade to subscription-scoped ids). This rewrites
// every reference to nodes so that selections, favourites, rules, pools and
// chains follow them.
#pragma once
#include <map>
#include <string>

#include "storage/store_data.hpp"

namespace brevanto::storage {

// Old id -> new id, compared byte for byte.
using NodeIdMap = std::map<std::string, std::string>;

// Rewrites the current node, favourites, the node ids of legacy rules, rule
// sets and their rules, explicit pools and node hops of chains. Each reference
// is looked up once (A->B, B->C maps A to B). Display names, aliases, keyword
// pools and held-back items stay as they are. The node records themselves are
// the caller's to change.
void remap_node_references(StoreData& store, const NodeIdMap& ids);

}  // namespace brevanto::storage
