/*
 * Lists the nodes of a custom core configuration in two steps. The first copies all it needs out
 * of the store, and the second parses and names the nodes from that copy alone, so it can run
 * without access to the store. The kind of configuration decides which importer reads the text.
 */
#include "storage/custom_config_nodes.hpp"

#include <algorithm>

#include "domain/node_id.hpp"
#include "domain/settings.hpp"
#include "storage/store_queries.hpp"
#include "subscription/clash_import.hpp"
#include "subscription/singbox_import.hpp"

namespace brevanto::storage {
namespace {

// "node-" and the 16 hex digits of a stored node's id prefix: the tag the
// generated configuration gives that node's outbound.
std::optional<std::string_view> generated_tag_prefix(std::string_view name) {
  constexpr std::string_view k_tag = "node-";
  // The exact length is checked first, so the remainder is known to be one full id prefix. The
  // returned view points into `name` and ends with it.
  if (name.size() != k_tag.size() + k_node_id_prefix_length || !name.starts_with(k_tag)) return std::nullopt;
  const auto digits = name.substr(k_tag.size());
  const bool hex = std::all_of(digits.begin(), digits.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (!hex) return std::nullopt;
  return digits;
}

std::expected<std::vector<ProxyNode>, AppError> imported_nodes(const CustomConfigSource& source) {
  switch (source.kind) {
    case CustomConfigKind::Singbox: {
      auto parsed = subscription::import_singbox_outbounds(source.content);
      if (!parsed) {
        // A readable configuration without proxies is an empty list, not a failure; other errors
        // are passed on.
        if (parsed.error().kind == AppErrorKind::NoProxiesFound) return std::vector<ProxyNode>{};
        return std::unexpected(parsed.error());
      }
      // The move is spelled out because a member of a local object is not moved automatically on
      // return.
      return std::move(parsed->nodes);
    }
    case CustomConfigKind::Mihomo: {
      auto parsed = subscription::import_clash_proxies(source.content);
      if (!parsed) return std::vector<ProxyNode>{};
      return std::move(parsed->nodes);
    }
    // No importer is called for this kind, so it ends in the empty list below.
    case CustomConfigKind::Xray:
      break;
  }
  return std::vector<ProxyNode>{};
}

}  // namespace

// Each lookup that finds nothing ends in nullopt: no id in the setting, no subscription with that
// id, or a source of another type.
std::optional<CustomConfigSource> custom_config_source(const StoreData& store) {
  const auto id = parse_runtime_source(store.settings.runtime_source);
  if (!id) return std::nullopt;
  const auto* subscription = find_subscription(store.subscriptions, *id);
  if (!subscription) return std::nullopt;
  const auto* custom = std::get_if<subscription_source::Custom>(&subscription->source);
  if (!custom) return std::nullopt;
  return CustomConfigSource{.subscription_id = subscription->id,
                            .subscription_name = subscription->name,
                            .content = custom->content,
                            .kind = custom->kind,
                            .short_id_names = short_id_name_map(store)};
}

std::expected<std::vector<NodeView>, AppError> custom_config_node_rows(const CustomConfigSource& source) {
  auto nodes = imported_nodes(source);
  if (!nodes) return std::unexpected(nodes.error());
  std::vector<NodeView> rows;
  rows.reserve(nodes->size());
  for (auto& node : *nodes) {
    // Rows go out without the raw text and the server DNS data that the importer may have filled
    // in.
    node.raw.reset();
    node.server_dns.reset();
    // The prefix is a view into `node.name`, so it is copied into a string for the lookup before
    // the name is overwritten. A tag with no stored match keeps its own name.
    if (const auto prefix = generated_tag_prefix(node.name); prefix && !source.short_id_names.empty()) {
      if (const auto it = source.short_id_names.find(std::string(*prefix)); it != source.short_id_names.end())
        node.name = it->second;
    }
    // The node is moved into its row, so `nodes` holds only emptied entries afterwards.
    rows.push_back(NodeView{.node = std::move(node),
                            .subscription_id = source.subscription_id,
                            .subscription_name = source.subscription_name});
  }
  return rows;
}

}  // namespace brevanto::storage
