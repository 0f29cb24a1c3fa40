#include "storage/store_queries.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <variant>

namespace brevanto::storage {
namespace {

bool is_custom(const Subscription& subscription) {
  return std::holds_alternative<subscription_source::Custom>(subscription.source);
}

}  // namespace

bool is_active_subscription(const Subscription& subscription) {
  return subscription.enabled && !is_custom(subscription);
}

std::vector<ProxyNode> enabled_subscription_nodes(const StoreData& store) {
  std::unordered_set<std::string> active;
  for (const auto& subscription : store.subscriptions)
    if (is_active_subscription(subscription)) active.insert(subscription.id);
  std::vector<ProxyNode> nodes;
  for (const auto& stored : store.nodes)
    if (active.contains(stored.subscription_id)) nodes.push_back(stored.node);
  return nodes;
}

void repair_current_node(StoreData& store) {
  auto& current = store.settings.current_node_id;
  if (!current) return;
  std::unordered_set<std::string> enabled;
  for (const auto& subscription : store.subscriptions)
    if (subscription.enabled) enabled.insert(subscription.id);
  const bool usable = std::any_of(store.nodes.begin(), store.nodes.end(), [&](const StoredNode& n) {
    return n.node.id == *current && enabled.contains(n.subscription_id);
  });
  if (usable) return;
  auto nodes = enabled_subscription_nodes(store);
  if (nodes.empty())
    current.reset();
  else
    current = nodes.front().id;
}

void normalize_active_subscriptions(StoreData& store) {
  std::vector<std::string> node_subscriptions;
  std::vector<std::string> enabled;
  for (const auto& subscription : store.subscriptions) {
    if (is_custom(subscription)) continue;
    node_subscriptions.push_back(subscription.id);
    if (subscription.enabled) enabled.push_back(subscription.id);
  }
  if (node_subscriptions.empty()) return;

  const auto enable_only = [&](const std::string& id) {
    for (auto& subscription : store.subscriptions)
      if (!is_custom(subscription)) subscription.enabled = subscription.id == id;
  };
  if (store.settings.mix_mode) {
    if (enabled.empty()) {
      const auto& first = node_subscriptions.front();
      for (auto& subscription : store.subscriptions)
        if (subscription.id == first) subscription.enabled = true;
    }
  } else if (enabled.size() >= 2) {
    enable_only(enabled.front());
  } else if (enabled.empty()) {
    enable_only(node_subscriptions.front());
  }
  repair_current_node(store);
}

}  // namespace brevanto::storage
