// Store builders for tests: subscriptions and nodes as imports make them.
#pragma once
#include <string>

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

// A Trojan node of `subscription_id` with the id an import gives it.
inline StoredNode stored_node(std::string subscription_id, std::string name, std::string server,
                              std::uint16_t port = 443) {
  ProxyNode node{.name = std::move(name),
                 .protocol = Protocol::Trojan,
                 .server = std::move(server),
                 .port = port,
                 .config = proto::Trojan{.password = "pw"}};
  node.id = prefixed_node_id(node, subscription_id);
  return StoredNode{.subscription_id = std::move(subscription_id), .node = std::move(node)};
}

}  // namespace brevanto::testing
