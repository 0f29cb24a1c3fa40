// The store: every piece of the user's data in one record, kept in
// `data/store.json` of the data directory. Plain values; its file form is in
// store_file.hpp, loading in store_load.hpp, saving in store_persist.hpp.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/shared_list.hpp"
#include "domain/chain.hpp"
#include "domain/dns.hpp"
#include "domain/node.hpp"
#include "domain/rule.hpp"
#include "domain/settings.hpp"
#include "domain/subscription.hpp"

namespace brevanto {

// The schema that this program writes; older stores are upgraded on load.
inline constexpr std::uint32_t k_store_schema_version = 13;

// List elements that did not decode, each as the compact JSON text of the
// element as parsed. They are never edited or queried, and every save writes
// them back at the end of their array, so data a later version wrote (or a
// hand edit we cannot read) survives.
struct HeldBackItems {
  std::vector<std::string> subscriptions;
  std::vector<std::string> nodes;
  std::vector<std::string> rules;
  std::vector<std::string> rule_sets;
  std::vector<std::string> pools;
  std::vector<std::string> chains;

  bool empty() const {
    return subscriptions.empty() && nodes.empty() && rules.empty() && rule_sets.empty() && pools.empty() &&
           chains.empty();
  }
  bool operator==(const HeldBackItems&) const = default;
};

struct StoreData {
  std::uint32_t schema_version = 0;
  // The user's order. Shared with the versions this one was made from, as
  // the nodes are: a pasted list's subscription holds the whole pasted text.
  SharedList<Subscription> subscriptions;
  // Every subscription's nodes, shared with the versions this one was made
  // from: read them through const access, which copies nothing.
  SharedList<StoredNode> nodes;
  AppSettings settings;
  DnsSettings dns;
  std::vector<Rule> rules;  // legacy top-level rules; empty in current stores
  std::vector<RuleSet> rule_sets;
  std::vector<NodePool> pools;
  std::vector<ProxyChain> chains;
  std::optional<std::string> active_rule_set_id;    // legacy; the load clears it
  std::map<std::string, std::string> node_aliases;  // alias key -> name the user gave
  std::set<std::string> favorite_nodes;             // node ids
  HeldBackItems held_back;

  bool operator==(const StoreData&) const = default;
};

}  // namespace brevanto
