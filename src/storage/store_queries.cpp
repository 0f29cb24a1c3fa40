/*
 * Answers questions about a store's subscriptions, nodes and rules, and repairs the selection of
 * subscriptions and of the current node. Node queries start from the ids of the active
 * subscriptions, those enabled and not custom, and keep the nodes that belong to one of them, in
 * list order unless sorted afterwards. Larger scans first collect node positions and then copy,
 * take or view the nodes at those positions. The repairs read through const access and write only
 * the entries that change, and the current node is checked after the subscription flags are
 * settled.
 */
#include "storage/store_queries.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/parallel_runs.hpp"

namespace brevanto::storage {
namespace {

std::unordered_set<std::string> active_subscription_ids(const StoreData& store) {
  std::unordered_set<std::string> active;
  for (const auto& subscription : store.subscriptions)
    if (is_active_subscription(subscription)) active.insert(subscription.id);
  return active;
}

// The place of the node, found by reading only: a list that shares its
// nodes with other versions copies none of them for the search.
std::optional<std::size_t> node_index(const StoreData& store, std::string_view id) {
  const auto& nodes = store.nodes;
  auto it = std::find_if(nodes.begin(), nodes.end(), [&](const StoredNode& n) { return n.node.id == id; });
  if (it == nodes.end()) return std::nullopt;
  return static_cast<std::size_t>(it - nodes.begin());
}

}  // namespace

bool is_custom_subscription(const Subscription& subscription) {
  return std::holds_alternative<subscription_source::Custom>(subscription.source);
}

bool is_active_subscription(const Subscription& subscription) {
  return subscription.enabled && !is_custom_subscription(subscription);
}

const StoredNode* find_stored_node(const StoreData& store, std::string_view id) {
  const auto index = node_index(store, id);
  return index ? &store.nodes[*index] : nullptr;
}

// The search runs on the const store; only the node found is reached through the mutable list.
StoredNode* find_stored_node(StoreData& store, std::string_view id) {
  const auto index = node_index(store, id);
  return index ? &store.nodes[*index] : nullptr;
}

const Subscription* find_subscription(const SharedList<Subscription>& subscriptions, std::string_view id) {
  return find_by_id(subscriptions, id);
}

Subscription* find_subscription(SharedList<Subscription>& subscriptions, std::string_view id) {
  return find_by_id(subscriptions, id);
}

// Ids come in list order, and an id held by two matching nodes appears twice.
std::vector<std::string> node_ids_of_subscriptions(const SharedList<StoredNode>& nodes,
                                                   const std::unordered_set<std::string>& subscription_ids) {
  std::vector<std::string> ids;
  for (const auto& stored : nodes)
    if (subscription_ids.contains(stored.subscription_id)) ids.push_back(stored.node.id);
  return ids;
}

namespace {

// Copying a node is a few dozen small allocations, and reading one a cache
// miss or two: a large list is read, and its enabled nodes copied, in runs
// side by side.
constexpr std::size_t k_nodes_per_scan_run = 8192;
constexpr std::size_t k_nodes_per_copy_run = 1024;
constexpr std::size_t k_most_runs = 4;

// The places of the nodes of the active subscriptions, found by reading the
// list only. A subscription's nodes lie together, so the answer for the
// previous node's subscription is reused: a node of a disabled subscription
// costs one comparison.
std::vector<std::size_t> enabled_node_places(const StoreData& store) {
  const auto active = active_subscription_ids(store);
  if (active.empty()) return {};
  const auto& nodes = store.nodes;
  std::vector<std::vector<std::size_t>> found(run_count(nodes.size(), k_nodes_per_scan_run, k_most_runs));
  // Each run appends only to its own found[run], so the runs need no lock. The remembered
  // subscription is local to a run, so one that starts in the middle of a subscription looks it up
  // once more.
  for_each_run(nodes.size(), found.size(), [&](std::size_t run, std::size_t begin, std::size_t end) {
    const std::string* last = nullptr;
    bool last_active = false;
    for (std::size_t i = begin; i < end; ++i) {
      const std::string& subscription = nodes[i].subscription_id;
      if (!last || subscription != *last) {
        // Points at the id inside the node list instead of copying it, so the list must not change
        // during the scan.
        last = &subscription;
        last_active = active.contains(subscription);
      }
      if (last_active) found[run].push_back(i);
    }
  });
  // Relies on run_count giving at least one run, even for an empty node list. Appending the runs
  // by number keeps list order.
  std::vector<std::size_t> places = std::move(found.front());
  for (std::size_t run = 1; run < found.size(); ++run)
    places.insert(places.end(), found[run].begin(), found[run].end());
  return places;
}

}  // namespace

std::vector<ProxyNode> enabled_subscription_nodes(const StoreData& store) {
  const auto places = enabled_node_places(store);
  // Sized up front so that parallel runs assign separate slots: places 5 and 9 fill nodes[0] and
  // nodes[1], whichever is copied first.
  std::vector<ProxyNode> nodes(places.size());
  for_each_run(places.size(), run_count(places.size(), k_nodes_per_copy_run, k_most_runs),
               [&](std::size_t, std::size_t begin, std::size_t end) {
                 for (std::size_t i = begin; i < end; ++i) nodes[i] = store.nodes[places[i]].node;
               });
  return nodes;
}

std::vector<ProxyNode> take_enabled_subscription_nodes(StoreData& store) {
  std::vector<ProxyNode> nodes;
  // The places are computed once, before the first take, so this relies on take leaving later
  // positions unshifted.
  for (const auto i : enabled_node_places(store)) nodes.push_back(store.nodes.take(i).node);
  return nodes;
}

std::optional<std::string> first_enabled_subscription_node_id(const StoreData& store) {
  const auto active = active_subscription_ids(store);
  for (const auto& stored : store.nodes)
    if (active.contains(stored.subscription_id)) return stored.node.id;
  return std::nullopt;
}

// Sorted by id, so the result does not depend on the order of the node list.
std::vector<std::string> enabled_subscription_node_ids(const StoreData& store) {
  auto ids = node_ids_of_subscriptions(store.nodes, active_subscription_ids(store));
  std::stable_sort(ids.begin(), ids.end());
  return ids;
}

// The views point into the ids of the store's nodes: they hold only while the store lives and
// those nodes stay unchanged.
std::vector<std::string_view> enabled_subscription_node_id_views(const StoreData& store) {
  const auto places = enabled_node_places(store);
  std::vector<std::string_view> ids;
  ids.reserve(places.size());
  for (const auto i : places) ids.push_back(store.nodes[i].node.id);
  return ids;
}

bool node_ids_differ(std::vector<std::string_view> a, std::vector<std::string_view> b) {
  // The same order is the usual case (an edit elsewhere) and needs no sort.
  if (a.size() != b.size()) return true;
  if (a == b) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  // Duplicates count: a, a, b differs from a, b, b, while b, a equals a, b.
  return a != b;
}

// Without a list every enabled node is returned; an empty list returns none. Otherwise nodes
// follow the order of the request, a repeated id gives its node again, and an id with no enabled
// node is dropped.
std::vector<ProxyNode> latency_test_nodes(const StoreData& store, const std::optional<std::vector<std::string>>& ids) {
  auto enabled = enabled_subscription_nodes(store);
  if (!ids) return enabled;
  // Keys and pointers refer into `enabled`, which must stay untouched until the picking ends. For
  // a duplicated id the first node wins.
  std::unordered_map<std::string_view, const ProxyNode*> first;
  for (const auto& node : enabled) first.try_emplace(node.id, &node);
  std::vector<ProxyNode> picked;
  for (const auto& id : *ids)
    if (auto it = first.find(id); it != first.end()) picked.push_back(*it->second);
  return picked;
}

std::vector<Rule> enabled_rules_in_order(const StoreData& store) {
  std::vector<Rule> rules;
  for (const auto& set : store.rule_sets) {
    if (!set.enabled) continue;
    // Marks where this set's rules start, so the sort by ord stays inside the set: ords 5, 1 in
    // one set and 3 in the next come out as 1, 5, 3. Equal ords keep their stored order.
    const auto begin = rules.size();
    for (const auto& rule : set.rules)
      if (rule.enabled && rule.type != RuleType::Geoip) rules.push_back(rule);
    std::stable_sort(rules.begin() + static_cast<std::ptrdiff_t>(begin), rules.end(),
                     [](const Rule& a, const Rule& b) { return a.ord < b.ord; });
  }
  return rules;
}

// Sets are copied whole, so disabled and Geoip rules are still in them, unlike in
// enabled_rules_in_order.
std::vector<RuleSet> collect_enabled_rule_sets(const StoreData& store) {
  std::vector<RuleSet> sets;
  for (const auto& set : store.rule_sets)
    if (set.enabled) sets.push_back(set);
  return sets;
}

void repair_current_node(StoreData& store) {
  auto& current = store.settings.current_node_id;
  if (!current) return;
  std::unordered_set<std::string> enabled;
  for (const auto& subscription : std::as_const(store.subscriptions))
    if (subscription.enabled) enabled.insert(subscription.id);
  const auto& stored = std::as_const(store.nodes);
  // Being enabled is enough here, so a node of an enabled custom subscription may stay current,
  // while the replacement below comes from active subscriptions only and is empty when there is
  // none.
  const bool usable = std::any_of(stored.begin(), stored.end(), [&](const StoredNode& n) {
    return n.node.id == *current && enabled.contains(n.subscription_id);
  });
  if (usable) return;
  // Only the first id is needed, not a copy of every enabled node.
  current = first_enabled_subscription_node_id(store);
}

// Custom subscriptions are neither counted nor switched. In mix mode several others may be enabled
// and the first is turned on only when none is; outside it the choice is cut down to one.
void normalize_active_subscriptions(StoreData& store) {
  std::vector<std::string> node_subscriptions;
  std::vector<std::string> enabled;
  auto& subscriptions = store.subscriptions;
  for (const auto& subscription : std::as_const(subscriptions)) {
    if (is_custom_subscription(subscription)) continue;
    node_subscriptions.push_back(subscription.id);
    if (subscription.enabled) enabled.push_back(subscription.id);
  }
  if (node_subscriptions.empty()) return;

  const auto enable_only = [&](const std::string& id) {
    for (std::size_t i = 0; i < subscriptions.size(); ++i) {
      const auto& subscription = std::as_const(subscriptions)[i];
      // Compares before writing, so an entry whose flag is already right is not touched through
      // the mutable list.
      if (!is_custom_subscription(subscription) && subscription.enabled != (subscription.id == id))
        subscriptions[i].enabled = subscription.id == id;
    }
  };
  if (store.settings.mix_mode) {
    if (enabled.empty()) {
      const auto& first = node_subscriptions.front();
      for (std::size_t i = 0; i < subscriptions.size(); ++i)
        if (std::as_const(subscriptions)[i].id == first) subscriptions[i].enabled = true;
    }
  } else if (enabled.size() >= 2) {
    // The earliest enabled one wins: with A off and B and C on, B stays and C is turned off.
    enable_only(enabled.front());
  } else if (enabled.empty()) {
    enable_only(node_subscriptions.front());
  }
  // Comes last because it judges the current node by the flags just set.
  repair_current_node(store);
}

}  // namespace brevanto::storage
