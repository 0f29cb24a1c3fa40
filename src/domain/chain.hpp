// Node pools and proxy chains: a pool groups nodes into one routing target, a
// chain relays traffic through several hops in a row. Plain values that refer
// to nodes and pools by id only; JSON forms in chain_json.hpp, the keyword
// rules of keyword pools in pool_keywords.hpp.
#pragma once
#include <string>
#include <variant>
#include <vector>

namespace brevanto {

namespace pool_mode {
// A fixed list of members, in the user's order.
struct Explicit {
  std::vector<std::string> node_ids;
  bool operator==(const Explicit&) const = default;
};
// Every node whose name passes pool_keyword_matches. The lists are kept as
// the user gave them (untrimmed, repeats included).
struct Keyword {
  std::vector<std::string> include;  // white list
  std::vector<std::string> exclude;  // black list
  bool operator==(const Keyword&) const = default;
};
}  // namespace pool_mode

// Tagged by "mode": "explicit" or "keyword".
using PoolMode = std::variant<pool_mode::Explicit, pool_mode::Keyword>;

struct NodePool {
  std::string id;
  std::string name;
  PoolMode mode;

  bool operator==(const NodePool&) const = default;
};

namespace chain_hop {
struct Node {
  std::string node_id;
  bool operator==(const Node&) const = default;
};
struct Pool {
  std::string pool_id;
  bool operator==(const Pool&) const = default;
};
}  // namespace chain_hop

// Tagged by "kind": "node" or "pool".
using ChainHop = std::variant<chain_hop::Node, chain_hop::Pool>;

struct ProxyChain {
  std::string id;
  std::string name;
  std::vector<ChainHop> hops;  // entry hop (client side) first, exit hop last

  bool operator==(const ProxyChain&) const = default;
};

}  // namespace brevanto
