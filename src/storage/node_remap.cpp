/*
 * Swaps node ids held in the store through one small helper, overloaded for a plain id, an
 * optional id and a list of ids, the last two handing each id to the first. An id the map does not
 * name, or an absent optional, stays as it is.
 */
#include "storage/node_remap.hpp"

#include <variant>

namespace brevanto::storage {
namespace {

void remap(std::string& id, const NodeIdMap& ids) {
  if (auto it = ids.find(id); it != ids.end()) id = it->second;
}

void remap(std::optional<std::string>& id, const NodeIdMap& ids) {
  if (id) remap(*id, ids);
}

void remap(std::vector<std::string>& list, const NodeIdMap& ids) {
  for (auto& id : list) remap(id, ids);
}

}  // namespace

void remap_node_references(StoreData& store, const NodeIdMap& ids) {
  if (ids.empty()) return;
  remap(store.settings.current_node_id, ids);

  // Elements of a std::set are const, so the set is rebuilt from changed copies. If A and B both
  // map to C, the result holds C once.
  std::set<std::string> favorites;
  for (auto id : store.favorite_nodes) {
    remap(id, ids);
    favorites.insert(std::move(id));
  }
  store.favorite_nodes = std::move(favorites);

  for (auto& rule : store.rules) remap(rule.node_id, ids);
  for (auto& set : store.rule_sets) {
    remap(set.node_id, ids);
    remap(set.node_ids, ids);
    for (auto& rule : set.rules) remap(rule.node_id, ids);
  }
  for (auto& pool : store.pools)
    if (auto* explicit_mode = std::get_if<pool_mode::Explicit>(&pool.mode)) remap(explicit_mode->node_ids, ids);
  for (auto& chain : store.chains)
    for (auto& hop : chain.hops)
      if (auto* node = std::get_if<chain_hop::Node>(&hop)) remap(node->node_id, ids);
}

}  // namespace brevanto::storage
