// What is active now: the nodes of the subscriptions in use, and the two rules
// that keep "active" consistent (which subscriptions may be enabled together,
// which node is the current one). Callers hold the `store` lock, or run during
// start-up before anyone else sees the store.
#pragma once
#include <vector>

#include "domain/node.hpp"
#include "domain/subscription.hpp"
#include "storage/store_data.hpp"

namespace brevanto::storage {

// An enabled subscription that is not a custom core configuration (those
// bring a configuration of their own and no nodes).
bool is_active_subscription(const Subscription& subscription);

// The nodes (without their store-only fields) of the active subscriptions, in
// store order.
std::vector<ProxyNode> enabled_subscription_nodes(const StoreData& store);

// Keeps `current_node_id` when it names a node of an enabled subscription;
// otherwise it becomes the first enabled node, or none. An absent id stays.
void repair_current_node(StoreData& store);

// With mix mode off at most one node subscription stays enabled (the first
// enabled one, else the first); with it on, the first is enabled when none
// is. Custom-configuration subscriptions are never touched. Then the current
// node is repaired. A store without node subscriptions is left alone.
void normalize_active_subscriptions(StoreData& store);

}  // namespace brevanto::storage
