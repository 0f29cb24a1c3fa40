// The nodes of a custom core configuration that the runtime source names:
// while it runs, the stored nodes are not what the core runs, so the node
// list shows these instead, as ordinary rows.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/app_error.hpp"
#include "domain/subscription.hpp"
#include "storage/node_list.hpp"
#include "storage/store_data.hpp"

namespace brevanto::storage {

// A copy of what the rows are made from, taken under the `store` lock.
struct CustomConfigSource {
  std::string subscription_id;
  std::string subscription_name;
  std::string content;
  CustomConfigKind kind = CustomConfigKind::Singbox;
  std::unordered_map<std::string, std::string> short_id_names;  // short_id_name_map
};

// None unless `runtime_source` names a subscription ("singbox:" and its id)
// whose source is a custom configuration; its `enabled` flag plays no part.
std::optional<CustomConfigSource> custom_config_source(const StoreData& store);

// The configuration's nodes in its order, as rows of its subscription with no
// favourite or latency method. Outbounds tagged "node-" and 16 hex digits take
// the name of the stored node with that id prefix. sing-box text that cannot
// be read fails with the importer's error (a configuration without proxies
// lists nothing); mihomo text the importer refuses and Xray list nothing.
std::expected<std::vector<NodeView>, AppError> custom_config_node_rows(const CustomConfigSource& source);

}  // namespace brevanto::storage
