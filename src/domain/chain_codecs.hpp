// Codecs of pools, chains and their tagged unions for other codec tables.
// Include only from .cpp files: it pulls in the JSON codecs.
#pragma once
#include "domain/chain.hpp"
#include "json/codec.hpp"

namespace brevanto {

const json::Union<PoolMode>& pool_mode_union();
const json::Union<ChainHop>& chain_hop_union();
const json::Record<NodePool>& node_pool_record();
const json::Record<ProxyChain>& proxy_chain_record();

}  // namespace brevanto

namespace brevanto::json {

template <>
struct Codec<PoolMode> : UnionCodec<PoolMode, &pool_mode_union> {};
template <>
struct Codec<ChainHop> : UnionCodec<ChainHop, &chain_hop_union> {};
template <>
struct Codec<NodePool> : RecordCodec<NodePool, &node_pool_record> {};
template <>
struct Codec<ProxyChain> : RecordCodec<ProxyChain, &proxy_chain_record> {};

}  // namespace brevanto::json
