// Constructors of node pools and proxy chains: new records with fresh ids.
#pragma once
#include <string_view>
#include <vector>

#include "domain/chain.hpp"

namespace brevanto {

// Id "pool-" and 20 hex characters (fresh_record_id over the name as passed),
// the name trimmed of Unicode white space, the mode unchanged.
NodePool new_node_pool(std::string_view name, PoolMode mode);

// Id "chain-" and 20 hex characters, the name trimmed, the hops unchanged.
ProxyChain new_proxy_chain(std::string_view name, std::vector<ChainHop> hops);

}  // namespace brevanto
