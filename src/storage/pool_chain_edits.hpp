// Edits of node pools and proxy chains, with the checks that guard them. Each
// edit runs every check before its first change and reports only the first
// problem: a failed edit leaves the store as it was. Validation failures are
// Config errors; a missing pool or chain is NotFound with the id as received.
// Names are stored trimmed, at most 64 characters, unique among pools (and
// separately among chains) under ASCII case folding. Ids compare exactly.
#pragma once
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_error.hpp"
#include "domain/chain.hpp"
#include "domain/rule.hpp"
#include "storage/store_data.hpp"

namespace brevanto::storage {

// Appends a new pool (fresh id, trimmed name, the mode as received).
std::expected<NodePool, AppError> store_create_pool(StoreData& store, std::string_view name, const PoolMode& mode);
// Name and mode checks, then the pool with the id gets the trimmed name and the
// mode; its id and position stay.
std::expected<NodePool, AppError> store_update_pool(StoreData& store, std::string_view id, std::string_view name,
                                                    const PoolMode& mode);
// Refused while chains use the pool (their names, in list order); then every
// pool with the id goes.
std::expected<void, AppError> store_delete_pool(StoreData& store, std::string_view id);

std::expected<ProxyChain, AppError> store_create_chain(StoreData& store, std::string_view name,
                                                       const std::vector<ChainHop>& hops);
std::expected<ProxyChain, AppError> store_update_chain(StoreData& store, std::string_view id, std::string_view name,
                                                       const std::vector<ChainHop>& hops);
// Refused while enabled, non-empty rule sets route to the chain (their names
// sorted by bytes, each once); then every chain with the id goes.
std::expected<void, AppError> store_delete_chain(StoreData& store, std::string_view id);

// An explicit pool names at least one node and only stored ones; a keyword
// pool has no keyword in both lists (after cleaning). The mode is not changed.
std::expected<void, AppError> validate_pool_mode(const PoolMode& mode, const SharedList<StoredNode>& nodes);
// At least two hops, each naming a stored pool or node.
std::expected<void, AppError> validate_chain_hops(const StoreData& store, std::span<const ChainHop> hops);

// The names of the chains with a hop through the pool, in list order, each once.
std::vector<std::string> chains_referencing_pool(std::span<const ProxyChain> chains, std::string_view pool_id);

// The chain ids an enabled rule set with effective rules routes to: its own
// chain strategy's id first, then each enabled, non-geoip chain rule's with a
// non-blank payload, in rule order; repeats kept.
std::vector<std::string> chain_ids_of_rule_set(const RuleSet& set);

// Which rule sets use each chain: chain id (ascending bytes) to the sets'
// names in list order, each once. Chains no set uses have no key; a key may
// name a chain that no longer exists.
std::map<std::string, std::vector<std::string>> collect_chain_usage(std::span<const RuleSet> rule_sets);

// True when the set is enabled, has effective rules, and routes to the chain:
// by its own chain strategy, or by an enabled, non-geoip chain rule with a
// non-blank payload.
bool rule_sets_referencing_chain(std::string_view chain_id, const RuleSet& set);

}  // namespace brevanto::storage
