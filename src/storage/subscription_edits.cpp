/*
 * Changes the subscription list, and what hangs on it, inside a StoreData its caller holds for
 * change. The edits that can fail look up or check the id first and return their error before
 * touching anything. They then change subscriptions and nodes, and last settle what refers to
 * these, since the current node and the favourites are judged against the nodes as they then
 * stand. Nothing is saved or published here; that is left to the caller. Lists are read through
 * std::as_const where nothing changes, so that records shared with other versions stay shared.
 */
#include "storage/subscription_edits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/parallel_runs.hpp"
#include "base/unicode_space.hpp"
#include "domain/settings.hpp"
#include "json/parse.hpp"
#include "storage/node_edits.hpp"
#include "storage/store_queries.hpp"
#include "storage/subscription_files.hpp"

namespace brevanto::storage {
namespace {

// A subscription's nodes go into the store in runs of about this many side by side.
constexpr std::size_t k_nodes_per_run = 512;
constexpr std::size_t k_most_node_runs = 16;

// The set holds views into the ids in store.nodes, which works because only the favourites are
// changed while it is in use. With no favourites the set is not built at all.
void drop_vanished_favorites(StoreData& store) {
  if (store.favorite_nodes.empty()) return;
  std::unordered_set<std::string_view> ids;
  ids.reserve(store.nodes.size());
  for (const auto& stored : std::as_const(store.nodes)) ids.insert(stored.node.id);
  std::erase_if(store.favorite_nodes, [&](const std::string& id) { return !ids.contains(id); });
}

// The ids of subscriptions the store holds back as unreadable: they keep
// their files and come back when a later version reads them, so a new
// subscription must not take their id or file stem either.
std::vector<std::string> held_back_subscription_ids(const StoreData& store) {
  std::vector<std::string> ids;
  for (const auto& bytes : store.held_back.subscriptions) {
    auto item = json::parse_json(bytes);
    // Bytes that do not parse, or hold no string id, name nothing that could be reserved, so they
    // are passed over rather than failing the import.
    if (!item || !item->is_object()) continue;
    const auto id = item->find("id");
    if (id != item->end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace

std::expected<void, AppError> check_new_subscription_id(const StoreData& store, const std::string& id) {
  if (!is_safe_subscription_id(id))
    return std::unexpected(
        AppError::config(fmt::format("subscription id \"{}\" may hold only ASCII letters, digits and hyphens", id)));
  // The limit works out at 255 - 12 = 243 bytes, so an id of 243 bytes passes and one of 244 is
  // refused.
  if (id.size() > k_max_subscription_id_bytes)
    return std::unexpected(AppError::config(fmt::format(
        "subscription id is {} bytes long; its file names allow at most {}", id.size(), k_max_subscription_id_bytes)));
  // A safe id is its own stem, so a clash means the same id, or a stored empty id, whose stem is
  // "profile", against a new id "profile".
  const auto stem = sanitize_file_stem(id);
  const auto refuse = [&](const std::string& other) {
    return std::unexpected(AppError::config(
        fmt::format("subscription id \"{}\" would share its stored files with subscription \"{}\"", id, other)));
  };
  for (const auto& other : store.subscriptions)
    if (sanitize_file_stem(other.id) == stem) return refuse(other.id);
  for (const auto& other : held_back_subscription_ids(store))
    if (sanitize_file_stem(other) == stem) return refuse(other);
  return {};
}

bool is_safe_subscription_id(std::string_view id) {
  // The test for empty is needed because all_of is true of an empty range.
  return !id.empty() && std::all_of(id.begin(), id.end(), is_file_stem_char);
}

void remove_subscription_by_id(SharedList<Subscription>& subscriptions, std::string_view id) {
  subscriptions.erase_if([&](const Subscription& s) { return s.id == id; });
}

void remove_subscription_nodes(SharedList<StoredNode>& nodes, std::string_view subscription_id) {
  nodes.erase_if([&](const StoredNode& n) { return n.subscription_id == subscription_id; });
}

std::expected<void, AppError> store_add_subscription(StoreData& store, Subscription record,
                                                     std::vector<ProxyNode> nodes) {
  // This points into store.subscriptions and is written through further down, so nothing may add
  // to or erase from that list in between; removing nodes touches another list.
  auto* existing = find_subscription(store.subscriptions, record.id);
  if (!existing) {
    // Only a new id is checked: a subscription already stored can be refreshed even if its id
    // would not pass today's rules.
    if (auto fresh = check_new_subscription_id(store, record.id); !fresh) return fresh;
  }
  // Copied because the record is moved into the list before the new nodes are labelled with the
  // id.
  const std::string id = record.id;
  // A node that keeps its id through a refresh keeps its measurement: the
  // same server and credential, measured as they are.
  struct Measured {
    std::optional<std::uint32_t> latency_ms;
    std::optional<std::int64_t> latency_at;
    std::optional<std::string> method;
  };
  // Filled before the old nodes are erased, and with copies, since the entries must outlive them.
  // When two old nodes share an id, emplace keeps the first one's measurement.
  std::unordered_map<std::string, Measured> measured;
  if (existing) {
    for (const auto& stored : std::as_const(store.nodes)) {
      if (stored.subscription_id != id || (!stored.node.latency_at && !stored.latency_method)) continue;
      measured.emplace(stored.node.id, Measured{stored.node.latency_ms, stored.node.latency_at, stored.latency_method});
    }
  }
  remove_subscription_nodes(store.nodes, id);
  if (existing)
    *existing = std::move(record);
  else
    store.subscriptions.push_back(std::move(record));

  // Most stores hold no alias: the key of each node is not worth making then.
  if (!store.node_aliases.empty()) {
    for (auto& node : nodes) {
      // The alias is trimmed before use, and one that is blank leaves the node with the name it
      // came with.
      if (auto alias = store.node_aliases.find(node_alias_key(node)); alias != store.node_aliases.end()) {
        const auto name = trim_unicode_space(alias->second);
        if (!name.empty()) node.name = std::string(name);
      }
    }
  }
  // Runs may be filled side by side, so each call moves from its own nodes[k] and otherwise only
  // looks things up in data that no longer changes.
  store.nodes.append_made(nodes.size(), run_count(nodes.size(), k_nodes_per_run, k_most_node_runs), [&](std::size_t k) {
    StoredNode stored{.subscription_id = id, .node = std::move(nodes[k]), .latency_method = std::nullopt};
    if (const auto it = measured.find(stored.node.id); it != measured.end()) {
      stored.node.latency_ms = it->second.latency_ms;
      stored.node.latency_at = it->second.latency_at;
      stored.latency_method = it->second.method;
    }
    return stored;
  });
  // Has to follow the append: between the removal and the append a refreshed node is not in the
  // store, and its favourite mark would be lost.
  drop_vanished_favorites(store);
  return {};
}

std::expected<void, AppError> store_remove_subscription(StoreData& store, std::string_view id) {
  // The id is read again after the record is erased, so it must view text that outlives that
  // record.
  if (!find_subscription(store.subscriptions, id)) return std::unexpected(AppError::not_found(std::string(id)));
  remove_subscription_by_id(store.subscriptions, id);
  remove_subscription_nodes(store.nodes, id);
  if (parse_runtime_source(store.settings.runtime_source) == id) runtime_source_text(store.settings, std::nullopt);
  const auto& left = std::as_const(store.subscriptions);
  const bool any_enabled = std::any_of(left.begin(), left.end(), [](const Subscription& s) { return s.enabled; });
  // Custom subscriptions count as enabled here too. The flag is set before the current node is
  // repaired, because the repair picks from the nodes of enabled subscriptions.
  if (!store.subscriptions.empty() && !any_enabled) store.subscriptions.front().enabled = true;
  repair_current_node(store);
  drop_vanished_favorites(store);
  return {};
}

std::expected<void, AppError> store_activate_subscription(StoreData& store, std::string_view id) {
  const auto* subscription = find_subscription(std::as_const(store.subscriptions), id);
  if (!subscription) return std::unexpected(AppError::not_found(std::string(id)));
  if (is_custom_subscription(*subscription)) return {};
  if (store.settings.mix_mode) {
    if (subscription->enabled) {
      const auto& all = std::as_const(store.subscriptions);
      // The subscription is enabled and not custom here, so it is one of those counted, and a
      // count of 1 means it is the last. With A and B on, toggling A turns it off; toggling B
      // after that changes nothing and still succeeds.
      const auto enabled =
          std::count_if(all.begin(), all.end(), [](const Subscription& s) { return is_active_subscription(s); });
      if (enabled <= 1) return {};
    }
    // Only the toggled subscription is made this version's own.
    find_subscription(store.subscriptions, id)->enabled = !subscription->enabled;
  } else {
    auto& subscriptions = store.subscriptions;
    // Writes only where the flag differs, so other records stay shared: with A on and B and C off,
    // activating B writes A and B and leaves C alone.
    for (std::size_t i = 0; i < subscriptions.size(); ++i)
      if (const auto& s = std::as_const(subscriptions)[i]; s.enabled != (s.id == id))
        subscriptions[i].enabled = s.id == id;
  }
  repair_current_node(store);
  return {};
}

std::expected<void, AppError> apply_runtime_source(StoreData& store, const std::optional<std::string>& id) {
  if (id) {
    const auto& all = std::as_const(store.subscriptions);
    // The id of a subscription that exists but is not custom is refused as well, since it has no
    // configuration of its own to run.
    const bool custom = std::any_of(all.begin(), all.end(),
                                    [&](const Subscription& s) { return s.id == *id && is_custom_subscription(s); });
    if (!custom) return std::unexpected(AppError::not_found(*id));
  }
  runtime_source_text(store.settings, id);
  return {};
}

}  // namespace brevanto::storage
