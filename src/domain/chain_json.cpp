/*
 * Converts node pools, proxy chains and their variants to JSON and back by means of static tables.
 * Record tables list the fields of each struct, and the two unions choose a variant's table by its
 * tag. The tables for NodePool and ProxyChain reach those unions through the Codec specialisations
 * in chain_codecs.hpp. The free functions at the end only pick the form, a Value, a writer or a
 * string, so all of them share one description of the format.
 */
#include "domain/chain_json.hpp"

#include "domain/chain_codecs.hpp"
#include "domain/json_forms.hpp"

namespace brevanto {

using json::defaulted;
using json::Record;
using json::required;
using json::Value;

namespace {

// The table is a local static, built at the first call and kept until the program ends. That makes
// the returned reference lasting and avoids any dependence on the order in which globals of
// different files are set up.
const Record<pool_mode::Explicit>& explicit_record() {
  // Unlike the keyword lists, node_ids has no default, so a missing member list is not taken for
  // an empty one.
  static const Record<pool_mode::Explicit> r("struct variant PoolMode::Explicit",
                                             {required("node_ids", &pool_mode::Explicit::node_ids)}, true);
  return r;
}

// Both lists may be missing, in either form: "keyword" alone admits every name.
const Record<pool_mode::Keyword>& keyword_record() {
  static const Record<pool_mode::Keyword> r("struct variant PoolMode::Keyword",
                                            {
                                                defaulted("include", &pool_mode::Keyword::include),
                                                defaulted("exclude", &pool_mode::Keyword::exclude),
                                            },
                                            true);
  return r;
}

// A hop carries just an id. Nothing here looks it up, so whether the node exists is for the user
// of the chain to check.
const Record<chain_hop::Node>& hop_node_record() {
  static const Record<chain_hop::Node> r("struct variant ChainHop::Node",
                                         {required("node_id", &chain_hop::Node::node_id)}, true);
  return r;
}

const Record<chain_hop::Pool>& hop_pool_record() {
  static const Record<chain_hop::Pool> r("struct variant ChainHop::Pool",
                                         {required("pool_id", &chain_hop::Pool::pool_id)}, true);
  return r;
}

}  // namespace

// An object whose "mode" is "keyword" is handled by keyword_record, one with "explicit" by
// explicit_record. The tag words are part of the format: after a rename, JSON written earlier
// would no longer match. A new alternative of PoolMode needs its own entry here.
const json::Union<PoolMode>& pool_mode_union() {
  static const json::Union<PoolMode> u(
      "PoolMode", "mode",
      {
          json::struct_variant<PoolMode, pool_mode::Explicit>("explicit", explicit_record()),
          json::struct_variant<PoolMode, pool_mode::Keyword>("keyword", keyword_record()),
      });
  return u;
}

// Works as pool_mode_union does, but the tag key is "kind": "node" leads to a node_id, "pool" to a
// pool_id.
const json::Union<ChainHop>& chain_hop_union() {
  static const json::Union<ChainHop> u("ChainHop", "kind",
                                       {
                                           json::struct_variant<ChainHop, chain_hop::Node>("node", hop_node_record()),
                                           json::struct_variant<ChainHop, chain_hop::Pool>("pool", hop_pool_record()),
                                       });
  return u;
}

const Record<NodePool>& node_pool_record() {
  // The mode field has the type PoolMode, so its codec is the specialisation that leads back to
  // pool_mode_union.
  static const Record<NodePool> r("struct NodePool", {
                                                         required("id", &NodePool::id),
                                                         required("name", &NodePool::name),
                                                         required("mode", &NodePool::mode),
                                                     });
  return r;
}

const Record<ProxyChain>& proxy_chain_record() {
  // The order of hops is the route itself, entry hop first, so it must survive both writing and
  // reading.
  static const Record<ProxyChain> r("struct ProxyChain", {
                                                             required("id", &ProxyChain::id),
                                                             required("name", &ProxyChain::name),
                                                             required("hops", &ProxyChain::hops),
                                                         });
  return r;
}

// ---------------------------------------------------------------------------

Value node_pool_to_value(const NodePool& pool) { return json::value_of(pool); }
// The parameter is the variant, so a bare pool_mode::Keyword passed here is converted to PoolMode
// first and still gets its tag.
Value pool_mode_to_value(const PoolMode& mode) { return json::value_of(mode); }
Value proxy_chain_to_value(const ProxyChain& chain) { return json::value_of(chain); }
Value chain_hop_to_value(const ChainHop& hop) { return json::value_of(hop); }
Value node_pool_list_to_value(const std::vector<NodePool>& pools) { return json::value_of(pools); }
Value proxy_chain_list_to_value(const std::vector<ProxyChain>& chains) { return json::value_of(chains); }
Value chain_hop_list_to_value(const std::vector<ChainHop>& hops) { return json::value_of(hops); }

void value_entry_pools(Value& object, std::string_view key, const std::vector<NodePool>& pools) {
  // Goes through the list function, so pools inside a larger object have the same form as a list
  // on its own.
  object[std::string(key)] = node_pool_list_to_value(pools);
}
void value_entry_chains(Value& object, std::string_view key, const std::vector<ProxyChain>& chains) {
  object[std::string(key)] = proxy_chain_list_to_value(chains);
}

// The writer forms add to a text the caller is already building, so inside an object the caller
// must write the key first. The string forms below return a complete text instead.
void serialize_node_pool_json(json::TextWriter& w, const NodePool& pool) { json::write_json(w, pool); }
void serialize_pool_mode_json(json::TextWriter& w, const PoolMode& mode) { json::write_json(w, mode); }
void serialize_proxy_chain_json(json::TextWriter& w, const ProxyChain& chain) { json::write_json(w, chain); }
void serialize_chain_hop_json(json::TextWriter& w, const ChainHop& hop) { json::write_json(w, hop); }
std::string node_pool_to_json(const NodePool& pool) { return json::text_of(pool); }
std::string proxy_chain_to_json(const ProxyChain& chain) { return json::text_of(chain); }
std::string node_pool_list_to_json(const std::vector<NodePool>& pools) { return json::text_of(pools); }
std::string proxy_chain_list_to_json(const std::vector<ProxyChain>& chains) { return json::text_of(chains); }

// Failure comes back as a json::ReadError in the result, which callers must test before they use
// the value.
std::expected<PoolMode, json::ReadError> pool_mode_from_value(const Value& v) { return json::Codec<PoolMode>::read(v); }
std::expected<ChainHop, json::ReadError> chain_hop_from_value(const Value& v) { return json::Codec<ChainHop>::read(v); }
std::expected<std::vector<ChainHop>, json::ReadError> chain_hop_list_from_value(const Value& v) {
  return json::Codec<std::vector<ChainHop>>::read(v);
}
std::expected<NodePool, json::ReadError> node_pool_from_value(const Value& v) { return json::Codec<NodePool>::read(v); }
// Only the form is read here: no list of nodes or pools is passed in, so a hop that names an
// unknown id is not noticed at this point.
std::expected<ProxyChain, json::ReadError> proxy_chain_from_value(const Value& v) {
  return json::Codec<ProxyChain>::read(v);
}

}  // namespace brevanto
