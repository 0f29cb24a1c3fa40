// Codec<...> for the node's types, so that other records' tables can hold
// them (a node list in a result document, a Protocol in a form, a ServerDns).
// Each forwards to the readers and writers of node_json.hpp.
//
// Include this only from .cpp files that define codecs: it pulls in nlohmann.
#pragma once
#include "domain/node.hpp"
#include "domain/node_json.hpp"
#include "domain/server_dns.hpp"
#include "domain/server_dns_json.hpp"
#include "json/codec.hpp"

namespace brevanto::json {

// Gives the JSON layer the same set of static functions for each node type, so that generic code
// can pick the right one by type alone: `read` turns parsed JSON into the type or an error,
// `to_value` builds a JSON value, and `write` puts text straight into a TextWriter. The codecs
// keep no state and add no checks of their own. A specialization must be seen before the first use
// of Codec for its type in a .cpp file, since C++ does not allow one to be declared after the
// general template has been instantiated for that type.
template <>
struct Codec<Protocol> {
  static Read<Protocol> read(const Value& v) { return protocol_from_content(v); }
  static Read<Protocol> read(const View& v) { return protocol_from_content(v); }
  static Value to_value(Protocol p) { return protocol_to_value(p); }
  static void write(TextWriter& w, Protocol p) { serialize_protocol_name(w, p); }
};

template <>
struct Codec<ProtocolConfig> {
  // The reader gets the config's JSON without a Protocol beside it, so the choice of variant
  // alternative has to follow from that JSON alone.
  static Read<ProtocolConfig> read(const Value& v) { return protocol_config_from_content(v); }
  static Read<ProtocolConfig> read(const View& v) { return protocol_config_from_content(v); }
  static Value to_value(const ProtocolConfig& c) { return protocol_config_to_value(c); }
  static void write(TextWriter& w, const ProtocolConfig& c) { serialize_protocol_config_json(w, c); }
};

template <>
struct Codec<Transport> {
  static Read<Transport> read(const Value& v) { return transport_from_content(v); }
  static Read<Transport> read(const View& v) { return transport_from_content(v); }
  static Value to_value(const Transport& t) { return transport_to_value(t); }
  static void write(TextWriter& w, const Transport& t) { serialize_transport_json(w, t); }
};

template <>
struct Codec<TlsConfig> {
  static Read<TlsConfig> read(const Value& v) { return tls_config_from_map(v); }
  static Read<TlsConfig> read(const View& v) { return tls_config_from_map(v); }
  static Value to_value(const TlsConfig& t) { return tls_config_to_value(t); }
  static void write(TextWriter& w, const TlsConfig& t) { serialize_tls_config_json(w, t); }
};

template <>
struct Codec<ShadowTlsOpts> {
  static Read<ShadowTlsOpts> read(const Value& v) { return shadow_tls_opts_from_map(v); }
  static Read<ShadowTlsOpts> read(const View& v) { return shadow_tls_opts_from_map(v); }
  static Value to_value(const ShadowTlsOpts& o) { return shadow_tls_opts_to_value(o); }
  static void write(TextWriter& w, const ShadowTlsOpts& o) { serialize_shadow_tls_opts_json(w, o); }
};

template <>
struct Codec<ServerDns> {
  // Reading is offered from a Value only, as for ProxyNode below; the other codecs here also take
  // a View.
  static Read<ServerDns> read(const Value& v) { return deserialize_server_dns(v); }
  static Value to_value(const ServerDns& d) { return server_dns_to_value(d); }
  static void write(TextWriter& w, const ServerDns& d) { serialize_server_dns_json(w, d); }
};

template <>
struct Codec<ProxyNode> {
  static Read<ProxyNode> read(const Value& v) { return proxy_node_from_value(v); }
  static Value to_value(const ProxyNode& n) {
    // The helper adds fields to an object it is handed, so an empty one has to exist first.
    Value obj = Value::object();
    proxy_node_fields_to_value(obj, n);
    return obj;
  }
  static void write(TextWriter& w, const ProxyNode& n) { serialize_proxy_node_json(w, n); }
};

template <>
struct Codec<StoredNode> {
  // A stored node goes through its own readers and writers, not through Codec<ProxyNode> above,
  // although it holds a ProxyNode.
  static Read<StoredNode> read(const Value& v) { return deserialize_stored_node(v); }
  static Read<StoredNode> read(const View& v) { return deserialize_stored_node(v); }
  static Value to_value(const StoredNode& n) { return serialize_stored_node_value(n); }
  static void write(TextWriter& w, const StoredNode& n) { serialize_stored_node_json(w, n); }
};

}  // namespace brevanto::json
