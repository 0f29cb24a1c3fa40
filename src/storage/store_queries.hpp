// What is active now: the nodes of the subscriptions in use, the rules of the
// enabled rule sets in the order the core must see them, and the two rules
// that keep "active" consistent (which subscriptions may be enabled together,
// which node is the current one). Callers hold the `store` lock, or run during
// start-up before anyone else sees the store. Ids compare byte for byte.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "domain/find_by_id.hpp"
#include "domain/node.hpp"
#include "domain/rule.hpp"
#include "domain/subscription.hpp"
#include "storage/store_data.hpp"

namespace brevanto::storage {

// The first stored node with the id, or null.
const StoredNode* find_stored_node(const StoreData& store, std::string_view id);
StoredNode* find_stored_node(StoreData& store, std::string_view id);

// A subscription whose source is a whole core configuration of its own.
bool is_custom_subscription(const Subscription& subscription);

// An enabled subscription that is not a custom core configuration (those
// bring a configuration of their own and no nodes).
bool is_active_subscription(const Subscription& subscription);

// The first subscription with the id, or null.
const Subscription* find_subscription(const SharedList<Subscription>& subscriptions, std::string_view id);
Subscription* find_subscription(SharedList<Subscription>& subscriptions, std::string_view id);

// The ids of the nodes whose subscription is in `subscription_ids`, in store
// order.
std::vector<std::string> node_ids_of_subscriptions(const SharedList<StoredNode>& nodes,
                                                   const std::unordered_set<std::string>& subscription_ids);

// The nodes (without their store-only fields) of the active subscriptions, in
// store order.
std::vector<ProxyNode> enabled_subscription_nodes(const StoreData& store);
// The same nodes moved out of a copy of the store its holder gives up; its
// other lists and settings stay as they were.
std::vector<ProxyNode> take_enabled_subscription_nodes(StoreData& store);
// The id of the first of those nodes, or nothing when there is none.
std::optional<std::string> first_enabled_subscription_node_id(const StoreData& store);

// The ids of those nodes in ascending byte order, repeats kept: two calls
// compare equal exactly when the same nodes are enabled.
std::vector<std::string> enabled_subscription_node_ids(const StoreData& store);
// The same ids in store order, as views into the store's nodes, for a
// comparison made while the nodes are held (within an edit: the version it
// started from holds every node the edit removed).
std::vector<std::string_view> enabled_subscription_node_id_views(const StoreData& store);
// Whether two such lists hold different ids, repeats counted, in any order.
bool node_ids_differ(std::vector<std::string_view> a, std::vector<std::string_view> b);

// The nodes a latency test measures: every enabled node when no ids are named;
// otherwise, for each id in the order given, the first enabled node with it
// (an id named twice gives the node twice; ids without one are left out).
std::vector<ProxyNode> latency_test_nodes(const StoreData& store, const std::optional<std::vector<std::string>>& ids);

// Copies of the enabled, non-geoip rules of the enabled rule sets: set by set
// in list order, each set's rules by `ord` (equal `ord` keeps list order). The
// set order decides first, so rules of two sets never mix.
std::vector<Rule> enabled_rules_in_order(const StoreData& store);

// Copies of the enabled rule sets, in list order.
std::vector<RuleSet> collect_enabled_rule_sets(const StoreData& store);

// Keeps `current_node_id` when it names a node of an enabled subscription;
// otherwise it becomes the first enabled node, or none. An absent id stays.
void repair_current_node(StoreData& store);

// With mix mode off at most one node subscription stays enabled (the first
// enabled one, else the first); with it on, the first is enabled when none
// is. Custom-configuration subscriptions are never touched. Then the current
// node is repaired. A store without node subscriptions is left alone.
void normalize_active_subscriptions(StoreData& store);

}  // namespace brevanto::storage
