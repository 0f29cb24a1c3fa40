// Node identity: ids derived from a node's content, so that fetching a
// subscription again yields the same ids and everything that refers to nodes
// by id keeps pointing at the right ones. An id is the first 16 bytes of the
// SHA-256 of an identity text, as 32 lower-case hex digits. The configuration
// builders tag outbounds with "node-" and the id's first 16 characters, so
// within one list those must differ: the uniqueness pass sees to that.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/shared_list.hpp"
#include "domain/node.hpp"

namespace brevanto {

// Characters of an id that make the outbound tag.
inline constexpr std::size_t k_node_id_prefix_length = 16;

// The id of "server|port|protocol|extra".
std::string node_identity_digest(std::string_view server, std::uint16_t port, Protocol protocol,
                                 std::string_view extra);

// The fields of a config that identify its user, joined by "|" (an absent
// optional field is the empty text).
std::string node_credential_text(const ProtocolConfig& config);

// The node with `id` replaced by its plain id: server, port, protocol and
// credential; for an unknown node, its raw text (`raw`, else `name`).
ProxyNode assign_node_id(ProxyNode node);
// The same id, given to `node` where it lies (an importer's list of
// thousands need not move each node in and out).
void assign_node_id_in_place(ProxyNode& node);

// The id of a node stored under `scope` (its subscription's id), so that one
// server in two subscriptions gives two nodes.
std::string prefixed_node_id(const ProxyNode& node, std::string_view scope);

// "protocol|server|port|credential" ("unknown|" and the raw text for an
// unknown node): equal for nodes an import treats as the same server.
std::string node_dedup_key(const ProxyNode& node);

// The outbound tag of a node: "node-" and the id's first 16 bytes.
std::string node_outbound_tag(std::string_view id);

// Uniqueness pass: the first node with a given id prefix keeps its id, every
// later one is rewritten until its prefix is free. Returns the number of
// rewrites (a node rewritten twice counts twice).
std::size_t dedupe_node_ids(std::span<ProxyNode> nodes);
std::size_t dedupe_stored_node_ids(std::span<StoredNode> nodes);
std::size_t dedupe_stored_node_ids(SharedList<StoredNode>& nodes);
// Only the stored nodes of one subscription, in store order; others untouched.
std::size_t dedupe_stored_node_id_refs(std::span<StoredNode> nodes, std::string_view subscription_id);
std::size_t dedupe_stored_node_id_refs(SharedList<StoredNode>& nodes, std::string_view subscription_id);
// Whether two of the nodes share the id prefix their tags are made of.
bool node_id_prefixes_repeat(std::span<const ProxyNode> nodes);

}  // namespace brevanto
