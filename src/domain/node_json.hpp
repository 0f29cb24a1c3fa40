// JSON forms of the node record and its parts. Each record has a JSON value
// writer (the store file: keys sorted) and a compact text writer (command
// results: keys in declaration order); both write the same keys under the same
// conditions and never write null. Readers return the record or the first
// reading error.
//
// Codec<...> specialisations for other codecs' tables are in node_codecs.hpp.
#pragma once
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/shared_list.hpp"
#include "domain/node.hpp"
#include "json/read_error.hpp"
#include "json/value.hpp"
#include "json/view.hpp"

namespace brevanto {
namespace json {
class TextWriter;
}

// ---------------------------------------------------------------------------
// Readers.

// One element of the store's node list. It must be an object; its
// `subscription_id` and `latency_method` are checked first, then the node's
// own keys (other keys are dropped).
std::expected<StoredNode, json::ReadError> deserialize_stored_node(const json::Value& value);

// A node object on its own (a command argument, a document's element).
std::expected<ProxyNode, json::ReadError> proxy_node_from_value(const json::Value& value);

// A name, or an object whose single key is the name and whose value is null
// or an empty object.
std::expected<Protocol, json::ReadError> protocol_from_content(const json::Value& value);
// Object with the "protocol" tag (or an array led by the tag); the tag may
// also be the variant's index, 0 to 17.
std::expected<ProtocolConfig, json::ReadError> protocol_config_from_content(const json::Value& value);
// Object with the "type" tag (or an array led by the tag); index 0 to 5.
std::expected<Transport, json::ReadError> transport_from_content(const json::Value& value);
std::expected<TlsConfig, json::ReadError> tls_config_from_map(const json::Value& value);
std::expected<ShadowTlsOpts, json::ReadError> shadow_tls_opts_from_map(const json::Value& value);

// The same readers over a document read in place; each gives what the value
// form of the same text gives, errors included.
std::expected<StoredNode, json::ReadError> deserialize_stored_node(const json::View& value);
std::expected<Protocol, json::ReadError> protocol_from_content(const json::View& value);
std::expected<ProtocolConfig, json::ReadError> protocol_config_from_content(const json::View& value);
std::expected<Transport, json::ReadError> transport_from_content(const json::View& value);
std::expected<TlsConfig, json::ReadError> tls_config_from_map(const json::View& value);
std::expected<ShadowTlsOpts, json::ReadError> shadow_tls_opts_from_map(const json::View& value);

// ---------------------------------------------------------------------------
// Writers.

// The node as one compact object.
void serialize_proxy_node_json(json::TextWriter& w, const ProxyNode& node);
std::string proxy_node_to_json(const ProxyNode& node);
// The node's members only, into an object the caller has opened and will close.
void serialize_proxy_node_fields_json(json::TextWriter& w, const ProxyNode& node);
// The node's members, inserted into the caller's object value.
void proxy_node_fields_to_value(json::Value& object, const ProxyNode& node);

// A stored node: `subscription_id`, the node's members, `latency_method`.
json::Value serialize_stored_node_value(const StoredNode& stored);
void serialize_stored_node_json(json::TextWriter& w, const StoredNode& stored);
// Puts the array of stored nodes, in list order, under `key` of `root`.
void value_entry_nodes(json::Value& root, std::string_view key, std::span<const StoredNode> nodes);
void value_entry_nodes(json::Value& root, std::string_view key, const SharedList<StoredNode>& nodes);

void serialize_protocol_name(json::TextWriter& w, Protocol protocol);
json::Value protocol_to_value(Protocol protocol);

// Tag entry first, then the variant's fields.
json::Value protocol_config_to_value(const ProtocolConfig& config);
void serialize_protocol_config_json(json::TextWriter& w, const ProtocolConfig& config);

json::Value transport_to_value(const Transport& transport);
void serialize_transport_json(json::TextWriter& w, const Transport& transport);
json::Value tls_config_to_value(const TlsConfig& tls);
void serialize_tls_config_json(json::TextWriter& w, const TlsConfig& tls);
json::Value shadow_tls_opts_to_value(const ShadowTlsOpts& opts);
void serialize_shadow_tls_opts_json(json::TextWriter& w, const ShadowTlsOpts& opts);

}  // namespace brevanto
