// JSON forms of pools and chains: a JSON value for the store file (keys
// sorted), compact text in declaration order for command results, and readers
// for stored records and command arguments alike. The readers check the form
// only; names, references and keyword conflicts are the store's to check.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "domain/chain.hpp"
#include "json/read_error.hpp"
#include "json/text_writer.hpp"
#include "json/value.hpp"

namespace brevanto {

// Value writers. Every field is always written; empty lists as [].
json::Value node_pool_to_value(const NodePool& pool);
json::Value pool_mode_to_value(const PoolMode& mode);
json::Value proxy_chain_to_value(const ProxyChain& chain);
json::Value chain_hop_to_value(const ChainHop& hop);
json::Value node_pool_list_to_value(const std::vector<NodePool>& pools);
json::Value proxy_chain_list_to_value(const std::vector<ProxyChain>& chains);
json::Value chain_hop_list_to_value(const std::vector<ChainHop>& hops);
// Put the array of all pools or chains under `key`, replacing what was there.
void value_entry_pools(json::Value& object, std::string_view key, const std::vector<NodePool>& pools);
void value_entry_chains(json::Value& object, std::string_view key, const std::vector<ProxyChain>& chains);

// Text writers: a pool as id, name, mode (the nested object opens with its own
// "mode"); a chain as id, name, hops; a hop as kind, then its id.
void serialize_node_pool_json(json::TextWriter& w, const NodePool& pool);
void serialize_pool_mode_json(json::TextWriter& w, const PoolMode& mode);
void serialize_proxy_chain_json(json::TextWriter& w, const ProxyChain& chain);
void serialize_chain_hop_json(json::TextWriter& w, const ChainHop& hop);
std::string node_pool_to_json(const NodePool& pool);
std::string proxy_chain_to_json(const ProxyChain& chain);
std::string node_pool_list_to_json(const std::vector<NodePool>& pools);       // list_pools
std::string proxy_chain_list_to_json(const std::vector<ProxyChain>& chains);  // list_chains

// Readers. The unions take an object holding the tag beside the fields or an
// array whose first element is the tag; the records an object or an array of
// exactly their three values.
std::expected<PoolMode, json::ReadError> pool_mode_from_value(const json::Value& v);
std::expected<ChainHop, json::ReadError> chain_hop_from_value(const json::Value& v);
// An array of hops (a stored chain's `hops`, the `hops` argument); the first
// failing hop fails the list.
std::expected<std::vector<ChainHop>, json::ReadError> chain_hop_list_from_value(const json::Value& v);
std::expected<NodePool, json::ReadError> node_pool_from_value(const json::Value& v);
std::expected<ProxyChain, json::ReadError> proxy_chain_from_value(const json::Value& v);

}  // namespace brevanto
