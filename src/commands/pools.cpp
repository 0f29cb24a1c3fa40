/*
 * Turns the pool and chain calls into reads and edits of the store. The lists take what they need
 * under the read lock and build their JSON once it is released. A create, update or delete reads
 * its arguments one by one, so the first bad one ends the call before the store is touched, and
 * then hands run_edit a lambda around one store function. run_edit carries the edit through
 * saving, the request to apply the configuration again, and the answer.
 */
#include "commands/pools.hpp"

#include "app/state.hpp"
#include "commands/args.hpp"
#include "domain/chain_codecs.hpp"
#include "domain/chain_json.hpp"
#include "json/text_writer.hpp"
#include "storage/pool_chain_edits.hpp"

namespace brevanto::commands {
namespace {

// The `hops` argument: an array of hops, the first bad one failing it.
struct HopListArg {
  // Given to required_arg as its reader type, so a hop that cannot be read fails the call as a bad
  // `hops` argument, before any edit begins.
  static std::expected<std::vector<ChainHop>, json::ReadError> read(const json::Value& v) {
    return chain_hop_list_from_value(v);
  }
};

// run_edit picks between these overloads by the edit's result type; an edit that returns another
// record type needs its own overload here to compile.
std::string to_json(const NodePool& pool) { return node_pool_to_json(pool); }
std::string to_json(const ProxyChain& chain) { return proxy_chain_to_json(chain); }

// `edit` takes the mutable StoreData and returns an expected value. A failed edit returns its
// error text at once, so nothing is queued for it.
template <class Edit>
CommandResult run_edit(AppState& state, storage::EditBatch* batch, bool applies_to_core, Edit edit) {
  // One handle serves both the edit and after_save, which ties the follow-up to the same store and
  // batch as the edit.
  const auto store = shared_store(state, batch);
  auto result = storage::mutate_store(store, edit);
  if (!result) return std::unexpected(format_app_error(result.error()));
  if (applies_to_core) {
    // The callback captures `state` and no locals, which could dangle if it ran after this
    // function returned.
    storage::after_save(store, [&state] {
      state.settings_effects->queue_rule_apply();
    });
  }
  // An expected<void> has no value to pass to to_json, so that branch must be dropped at compile
  // time; such an edit answers the JSON text null.
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return std::string("null");
  } else {
    return to_json(*result);
  }
}

}  // namespace

CommandResult list_pools(AppState& state, const json::Value&) {
  std::vector<NodePool> pools;
  {
    auto store = state.store.read();
    pools = store->pools;
  }
  return node_pool_list_to_json(pools);
}

CommandResult create_pool(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  auto name = required_arg<std::string>(args, "create_pool", "name");
  if (!name) return std::unexpected(name.error());
  auto mode = required_arg<PoolMode>(args, "create_pool", "mode");
  if (!mode) return std::unexpected(mode.error());
  // Capturing by reference is sound because the edit runs inside mutate_store, while `name` and
  // `mode` are still alive.
  return run_edit(state, batch, false, [&](StoreData& s) { return storage::store_create_pool(s, *name, *mode); });
}

CommandResult update_pool(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  auto id = required_arg<std::string>(args, "update_pool", "id");
  if (!id) return std::unexpected(id.error());
  auto name = required_arg<std::string>(args, "update_pool", "name");
  if (!name) return std::unexpected(name.error());
  auto mode = required_arg<PoolMode>(args, "update_pool", "mode");
  if (!mode) return std::unexpected(mode.error());
  return run_edit(state, batch, true, [&](StoreData& s) { return storage::store_update_pool(s, *id, *name, *mode); });
}

CommandResult delete_pool(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  auto id = required_arg<std::string>(args, "delete_pool", "id");
  if (!id) return std::unexpected(id.error());
  return run_edit(state, batch, true, [&](StoreData& s) { return storage::store_delete_pool(s, *id); });
}

CommandResult list_chains(AppState& state, const json::Value&) {
  std::vector<ProxyChain> chains;
  {
    auto store = state.store.read();
    chains = store->chains;
  }
  return proxy_chain_list_to_json(chains);
}

CommandResult create_chain(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  auto name = required_arg<std::string>(args, "create_chain", "name");
  if (!name) return std::unexpected(name.error());
  auto hops = required_arg<std::vector<ChainHop>, HopListArg>(args, "create_chain", "hops");
  if (!hops) return std::unexpected(hops.error());
  return run_edit(state, batch, false, [&](StoreData& s) { return storage::store_create_chain(s, *name, *hops); });
}

CommandResult update_chain(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  auto id = required_arg<std::string>(args, "update_chain", "id");
  if (!id) return std::unexpected(id.error());
  auto name = required_arg<std::string>(args, "update_chain", "name");
  if (!name) return std::unexpected(name.error());
  auto hops = required_arg<std::vector<ChainHop>, HopListArg>(args, "update_chain", "hops");
  if (!hops) return std::unexpected(hops.error());
  return run_edit(state, batch, true, [&](StoreData& s) { return storage::store_update_chain(s, *id, *name, *hops); });
}

CommandResult delete_chain(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  auto id = required_arg<std::string>(args, "delete_chain", "id");
  if (!id) return std::unexpected(id.error());
  return run_edit(state, batch, true, [&](StoreData& s) { return storage::store_delete_chain(s, *id); });
}

CommandResult list_chain_usage(AppState& state, const json::Value&) {
  std::map<std::string, std::vector<std::string>> usage;
  {
    auto store = state.store.read();
    // The usage map owns its strings, so it stays valid after the lock is released.
    usage = storage::collect_chain_usage(store->rule_sets);
  }
  json::TextWriter w;
  w.begin_object();
  // std::map walks its keys in order, so the chain ids come out sorted. If c1 is used by rule sets
  // A and B, the answer is {"c1":["A","B"]}; with no usage it is {}.
  for (const auto& [chain_id, names] : usage) {
    w.key(chain_id);
    w.begin_array();
    for (const auto& name : names) w.string(name);
    w.end_array();
  }
  w.end_object();
  return w.take();
}

}  // namespace brevanto::commands
