#include "storage/node_edits.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"
#include "domain/node_id.hpp"
#include "storage/node_remap.hpp"
#include "storage/store_queries.hpp"
#include "subscription/node_form.hpp"

namespace brevanto::storage {
namespace {

// Settings of a protocol that the node form has no field for.
void keep_hidden_protocol_settings(const ProtocolConfig& stored, ProtocolConfig& edited) {
  if (stored.index() != edited.index()) return;
  std::visit(
      [&](auto& config) {
        using Config = std::decay_t<decltype(config)>;
        const auto& old = std::get<Config>(stored);
        if constexpr (std::is_same_v<Config, proto::Hysteria>) {
          config.auth_base64 = old.auth_base64;
        } else if constexpr (std::is_same_v<Config, proto::Ssh>) {
          config.host_key = old.host_key;
        } else if constexpr (std::is_same_v<Config, proto::Tor>) {
          config.extra_args = old.extra_args;
          config.data_directory = old.data_directory;
        } else if constexpr (std::is_same_v<Config, proto::WireGuard>) {
          config.reserved = old.reserved;
        } else if constexpr (std::is_same_v<Config, proto::Snell>) {
          config.userkey = old.userkey;
          config.reuse = old.reuse;
          config.mode = old.mode;
        }
      },
      edited);
}

bool is_host_header(std::string_view name) { return equals_ignore_ascii_case(name, "host"); }

// The form shows a websocket's Host header (in any spelling) only: the other
// headers and the early-data size stay, and an unchanged host keeps the
// spelling the node had.
void keep_hidden_ws_settings(const transport::Ws& stored, transport::Ws& edited) {
  edited.max_early_data = stored.max_early_data;
  if (!stored.headers) return;
  std::map<std::string, std::string> headers;
  std::optional<std::pair<std::string, std::string>> stored_host;
  for (const auto& [name, value] : *stored.headers) {
    if (!is_host_header(name)) {
      headers.emplace(name, value);
    } else if (!stored_host) {
      stored_host.emplace(name, value);
    }
  }
  if (edited.headers) {
    for (const auto& [name, value] : *edited.headers) {
      if (is_host_header(name) && stored_host && stored_host->second == value) {
        headers.insert_or_assign(stored_host->first, value);
      } else {
        headers.insert_or_assign(name, value);
      }
    }
  }
  if (!headers.empty()) edited.headers = std::move(headers);
}

template <class T>
const T* transport_as(const std::optional<Transport>& transport) {
  return transport ? std::get_if<T>(&*transport) : nullptr;
}

template <class T>
T* transport_as(std::optional<Transport>& transport) {
  return transport ? std::get_if<T>(&*transport) : nullptr;
}

void keep_what_the_form_cannot_show(const ProxyNode& stored, ProxyNode& edited) {
  edited.source = stored.source;
  edited.server_dns = stored.server_dns;
  // The form shows "tcp" for a node without a transport too, and for TCP
  // dressed as HTTP requests, whose header it cannot show; while it still
  // says plain TCP, the node stays as it was.
  if (transport_as<transport::Tcp>(edited.transport) &&
      (!stored.transport || transport_as<transport::TcpHttp>(stored.transport)))
    edited.transport = stored.transport;
  const auto* old_xhttp = transport_as<transport::Xhttp>(stored.transport);
  if (auto* xhttp = transport_as<transport::Xhttp>(edited.transport); xhttp && old_xhttp) {
    if (!xhttp->mode) xhttp->mode = old_xhttp->mode;
    if (!xhttp->extra) xhttp->extra = old_xhttp->extra;
  }
  // Editing a name must never break a node: while the protocol stays, so do
  // the settings the form cannot show.
  if (stored.protocol != edited.protocol) return;
  keep_hidden_protocol_settings(stored.config, edited.config);
  const auto* old_ws = transport_as<transport::Ws>(stored.transport);
  if (auto* ws = transport_as<transport::Ws>(edited.transport); ws && old_ws) keep_hidden_ws_settings(*old_ws, *ws);
}

}  // namespace

std::string node_alias_key(const ProxyNode& node) { return node_dedup_key(node) + "|" + node.name; }

std::expected<ProxyNode, AppError> store_rename_node(StoreData& store, std::string_view id, std::string_view name) {
  const auto trimmed = trim_unicode_space(name);
  if (trimmed.empty()) return std::unexpected(AppError::invalid_proxy_entry(std::string(id), "name is required"));
  auto* stored = find_stored_node(store, id);
  if (!stored) return std::unexpected(AppError::not_found(std::string(id)));

  // A node the user renamed before keeps its alias under the key of the name
  // it was imported with, which is what later imports look up.
  const auto prefix = node_dedup_key(stored->node) + "|";
  std::string key = prefix + stored->node.name;
  for (auto it = store.node_aliases.lower_bound(prefix); it != store.node_aliases.end(); ++it) {
    if (!it->first.starts_with(prefix)) break;
    if (it->second == stored->node.name) {
      key = it->first;
      break;
    }
  }
  stored->node.name = std::string(trimmed);
  store.node_aliases.insert_or_assign(std::move(key), std::string(trimmed));
  return stored->node;
}

std::expected<ProxyNode, AppError> store_update_node(StoreData& store, std::string_view id,
                                                     const ManualNodeDraft& draft) {
  auto* stored = find_stored_node(store, id);
  if (!stored) return std::unexpected(AppError::not_found(std::string(id)));
  auto edited = subscription::draft_to_node(draft, std::nullopt);
  if (!edited) return std::unexpected(AppError::invalid_proxy_entry(stored->node.name, edited.error()));

  keep_what_the_form_cannot_show(stored->node, *edited);
  const std::string old_id = stored->node.id;
  edited->id = prefixed_node_id(*edited, stored->subscription_id);
  if (edited->id == old_id) {
    edited->latency_ms = stored->node.latency_ms;
    edited->latency_at = stored->node.latency_at;
  } else {
    edited->latency_ms.reset();
    edited->latency_at.reset();
    stored->latency_method.reset();
  }
  stored->node = std::move(*edited);

  // The nodes are read through const access from here: only those whose id
  // the pass rewrites are copied from the version they are shared with.
  const auto& nodes = std::as_const(store.nodes);
  const auto position = static_cast<std::size_t>(
      std::find_if(nodes.begin(), nodes.end(), [&](const StoredNode& n) { return &n == stored; }) - nodes.begin());
  const std::string subscription_id = stored->subscription_id;
  std::vector<std::string> ids_before;
  ids_before.reserve(nodes.size());
  for (const auto& n : nodes) ids_before.push_back(n.node.id);
  dedupe_stored_node_id_refs(store.nodes, subscription_id);

  // When the edit gives the node the identity of a later node, that node gets a
  // new id too; references follow the node they named in both cases.
  NodeIdMap moved;
  if (nodes[position].node.id != old_id) moved.emplace(old_id, nodes[position].node.id);
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (i != position && nodes[i].node.id != ids_before[i]) moved.emplace(ids_before[i], nodes[i].node.id);
  remap_node_references(store, moved);
  return nodes[position].node;
}

std::expected<bool, AppError> store_toggle_favorite_node(StoreData& store, std::string_view id) {
  if (!find_stored_node(std::as_const(store), id)) return std::unexpected(AppError::not_found(std::string(id)));
  if (store.favorite_nodes.erase(std::string(id)) > 0) return false;
  store.favorite_nodes.emplace(id);
  return true;
}

}  // namespace brevanto::storage
