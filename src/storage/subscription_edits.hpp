// Edits of subscriptions: storing an import (add, refresh, update), removal,
// activation and the choice of the runtime source. They keep cross-references
// sound: a subscription's nodes go with it, vanished nodes lose their
// favourite marks, and the runtime source never names a removed subscription.
// Every check runs before the first change, so a failed edit changes nothing.
// Ids compare exactly, with no trimming.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_error.hpp"
#include "domain/node.hpp"
#include "domain/subscription.hpp"
#include "storage/store_data.hpp"

namespace brevanto::storage {

// Ids the program makes for subscriptions: not empty, ASCII letters, digits
// and hyphens only, so that the id is its own file stem.
bool is_safe_subscription_id(std::string_view id);

// The longest id whose files fit a file name's 255 bytes: the longest name
// made from it is "custom-<id>.yaml".
inline constexpr std::size_t k_max_subscription_id_bytes = 255 - std::string_view("custom-.yaml").size();

// Whether `id` may name a new subscription: safe, short enough, and sharing
// its file stem with no stored or held-back subscription. Config error otherwise.
std::expected<void, AppError> check_new_subscription_id(const StoreData& store, const std::string& id);

// Stores an import. A record whose id is stored already replaces the first
// such subscription in place (a refresh); its old nodes all go and the new ones
// follow every other node, a node whose id one of the old nodes had keeping
// that node's latency, its time and method. A node whose alias key has a
// non-blank alias takes that name. Favourites of vanished nodes are dropped. Enabled flags and the
// current node are the caller's to settle afterwards.
// A new id must be safe, at most k_max_subscription_id_bytes long, and must
// not share its file stem with a stored subscription or one held back as
// unreadable (the two would share their files): Config error otherwise.
std::expected<void, AppError> store_add_subscription(StoreData& store, Subscription record,
                                                     std::vector<ProxyNode> nodes);

// Removes every subscription with the id and their nodes; a runtime source
// naming it falls back to "generated"; when none remaining is enabled the
// first is enabled; then the current node is repaired and favourites of
// vanished nodes dropped. NotFound when no subscription has the id.
std::expected<void, AppError> store_remove_subscription(StoreData& store, std::string_view id);

// Makes the subscription active. Without mix mode it becomes the only enabled
// subscription (custom ones included); with mix mode it toggles, except that
// the last enabled node subscription stays on. A custom-configuration
// subscription is left alone. NotFound for an unknown id.
std::expected<void, AppError> store_activate_subscription(StoreData& store, std::string_view id);

// None: the generated configuration. An id: that custom-configuration
// subscription's own configuration; NotFound unless one has the id.
std::expected<void, AppError> apply_runtime_source(StoreData& store, const std::optional<std::string>& id);

// Removes every subscription with the id, keeping the others' order.
void remove_subscription_by_id(SharedList<Subscription>& subscriptions, std::string_view id);
// Removes every stored node of the subscription, keeping the others' order.
void remove_subscription_nodes(SharedList<StoredNode>& nodes, std::string_view subscription_id);

}  // namespace brevanto::storage
