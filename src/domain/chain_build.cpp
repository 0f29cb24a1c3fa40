/*
 * Builds pool and chain records, taking over the given mode or hops by move and checking neither,
 * so an empty hop list passes through as it is.
 */
#include "domain/chain_build.hpp"

#include <string>

#include "base/unicode_space.hpp"
#include "domain/rule_build.hpp"

namespace brevanto {

NodePool new_node_pool(std::string_view name, PoolMode mode) {
  return NodePool{
      .id = fresh_record_id("pool-", name), .name = std::string(trim_unicode_space(name)), .mode = std::move(mode)};
}

ProxyChain new_proxy_chain(std::string_view name, std::vector<ChainHop> hops) {
  return ProxyChain{
      .id = fresh_record_id("chain-", name), .name = std::string(trim_unicode_space(name)), .hops = std::move(hops)};
}

}  // namespace brevanto
