// A generated store as imports leave it: seven subscriptions, the first one
// enabled, and the generated nodes spread over them, each with the id an
// import gives it (so a load finds no duplicate ids to rewrite).
#pragma once
#include <cstddef>
#include <string>
#include <utility>

#include "domain/node_id.hpp"
#include "generated_nodes.hpp"
#include "storage/store_data.hpp"

namespace brevanto::bench {

inline StoreData generated_store(std::size_t node_count) {
  StoreData data;
  data.schema_version = k_store_schema_version;
  for (int i = 0; i < 7; ++i) {
    Subscription s;
    s.id = "sub-" + std::to_string(i);
    s.name = "机场 " + std::to_string(i);
    s.source = subscription_source::Url{"https://sub.example.com/" + std::to_string(i) + "?token=abcdef"};
    s.enabled = i == 0;
    data.subscriptions.push_back(std::move(s));
  }
  data.nodes = generated_stored_nodes(node_count);
  for (auto& stored : data.nodes) stored.node.id = prefixed_node_id(stored.node, stored.subscription_id);
  return data;
}

}  // namespace brevanto::bench
