// Store builders for tests: subscriptions and nodes as imports make them,
// the views of record lists that tests compare, and the check that a refused
// store edit changes nothing.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "domain/node.hpp"
#include "domain/node_id.hpp"
#include "domain/subscription.hpp"

namespace brevanto::testing {

inline Subscription url_subscription(std::string id, bool enabled = true) {
  Subscription s;
  s.id = id;
  s.name = "sub " + id;
  s.source = subscription_source::Url{"https://sub.example.com/" + id};
  s.enabled = enabled;
  return s;
}

// A subscription that brings a core configuration of its own (no nodes).
inline Subscription custom_subscription(std::string id, bool enabled = false) {
  auto s = url_subscription(std::move(id), enabled);
  s.source = subscription_source::Custom{"{}", CustomConfigKind::Singbox};
  return s;
}

// A Trojan node of `subscription_id` with the id an import gives it.
inline StoredNode stored_node(std::string subscription_id, std::string name, std::string server,
                              std::uint16_t port = 443) {
  ProxyNode node{.name = std::move(name),
                 .server = std::move(server),
                 .protocol = Protocol::Trojan,
                 .port = port,
                 .config = proto::Trojan{.password = "pw"}};
  node.id = prefixed_node_id(node, subscription_id);
  return StoredNode{.subscription_id = std::move(subscription_id), .node = std::move(node)};
}

// The `id` of each record, in list order.
template <class Records>
std::vector<std::string> ids_of(const Records& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

// The `enabled` flag of each record, in list order.
template <class Records>
std::vector<bool> enabled_flags(const Records& records) {
  std::vector<bool> flags;
  for (const auto& r : records) flags.push_back(r.enabled);
  return flags;
}

// Runs `edit` on a fresh store from `make_store`: the edit must be refused
// with `message` and leave the store exactly as it was.
template <class MakeStore, class Edit>
void expect_refused_unchanged(const MakeStore& make_store, const Edit& edit, std::string_view message) {
  auto store = make_store();
  auto result = edit(store);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), message);
  EXPECT_EQ(store, make_store());
}

}  // namespace brevanto::testing
