/*
 * Converts nodes, stored nodes and their protocol names, transports and TLS options to JSON and
 * back through static tables that pair JSON keys with struct members. A table is built on first
 * use and then serves both the readers and the writers of its type, so a key changed there changes
 * both directions. Readers accept a json::Value or a json::View and share the tables; writers fill
 * a json::Value or a json::TextWriter. StoredNode has no table: its two extra keys are split off
 * by hand before the ProxyNode table reads the rest, and are placed by hand around or among the
 * node's fields when writing.
 */
#include "domain/node_json.hpp"

#include "domain/node_codecs.hpp"

namespace brevanto {
namespace {

using json::Entry;
using json::optional;
using json::Record;
using json::required;
using json::struct_variant;
using json::Union;
using json::unit_variant;

const json::Enum<Protocol>& protocol_enum() {
  // The initialiser runs once, even if several threads make the first call together, and the
  // returned reference stays good for the rest of the program's normal run. The other tables here
  // rely on the same rule.
  static const json::Enum<Protocol> e = [] {
    std::vector<std::pair<std::string_view, Protocol>> names;
    // Each index is cast straight to a Protocol, so the enumerators must run from 0 to
    // k_protocol_count - 1 without gaps. Taking the names from protocol_name keeps reading in step
    // with the writers below, which use the same function.
    for (std::size_t i = 0; i < k_protocol_count; ++i) {
      const auto p = static_cast<Protocol>(i);
      names.emplace_back(protocol_name(p), p);
    }
    json::Enum<Protocol> made(std::move(names));
    // Besides a plain string and an object holding the name with null, this admits the name with
    // an empty object as its value.
    made.unit_accepts_empty_object = true;
    return made;
  }();
  return e;
}

// TlsConfig and ShadowTlsOpts are read from a node's buffered entries, where
// an array longer than the record counts as "N elements in sequence", as for
// a union's variant; the third argument asks for that text.
const Record<ShadowTlsOpts>& shadow_tls_record() {
  // The first three keys must be present; only `fingerprint` may be left out.
  static const Record<ShadowTlsOpts> r("struct ShadowTlsOpts",
                                       {
                                           required("host", &ShadowTlsOpts::host),
                                           required("password", &ShadowTlsOpts::password),
                                           required("version", &ShadowTlsOpts::version),
                                           optional("fingerprint", &ShadowTlsOpts::fingerprint),
                                       },
                                       true);
  return r;
}

// Only `enabled` has to be present: {"enabled": false} is a complete TlsConfig, while an object
// with just `server_name` fails for the missing key.
const Record<TlsConfig>& tls_record() {
  static const Record<TlsConfig> r("struct TlsConfig",
                                   {
                                       required("enabled", &TlsConfig::enabled),
                                       optional("server_name", &TlsConfig::server_name),
                                       optional("insecure", &TlsConfig::insecure),
                                       optional("alpn", &TlsConfig::alpn),
                                       optional("utls_fingerprint", &TlsConfig::utls_fingerprint),
                                       optional("reality_public_key", &TlsConfig::reality_public_key),
                                       optional("reality_short_id", &TlsConfig::reality_short_id),
                                   },
                                   true);
  return r;
}

// A transport is one object whose `type` entry selects the variant and whose other entries are
// that variant's fields. Every field of every variant is optional, so the tag alone, as in
// {"type": "ws"}, is enough.
const Union<Transport>& transport_union() {
  using namespace transport;
  constexpr bool variant = true;
  // The variant records come before `u` because local statics are initialised as control reaches
  // them, and the initialiser of `u` hands each one to struct_variant. Being static, they also
  // live as long as the union does.
  static const Record<Ws> ws("struct variant Transport::Ws",
                             {
                                 optional("path", &Ws::path),
                                 optional("headers", &Ws::headers),
                                 optional("max_early_data", &Ws::max_early_data),
                             },
                             variant);
  static const Record<Grpc> grpc("struct variant Transport::Grpc", {optional("service_name", &Grpc::service_name)},
                                 variant);
  static const Record<Http> http("struct variant Transport::Http",
                                 {
                                     optional("path", &Http::path),
                                     optional("host", &Http::host),
                                 },
                                 variant);
  static const Record<HttpUpgrade> http_upgrade("struct variant Transport::HttpUpgrade",
                                                {
                                                    optional("path", &HttpUpgrade::path),
                                                    optional("host", &HttpUpgrade::host),
                                                },
                                                variant);
  static const Record<Xhttp> xhttp("struct variant Transport::Xhttp",
                                   {
                                       optional("path", &Xhttp::path),
                                       optional("host", &Xhttp::host),
                                       optional("mode", &Xhttp::mode),
                                       optional("extra", &Xhttp::extra),
                                   },
                                   variant);
  static const Record<TcpHttp> tcp_http("struct variant Transport::TcpHttp",
                                        {
                                            optional("method", &TcpHttp::method),
                                            optional("path", &TcpHttp::path),
                                            optional("host", &TcpHttp::host),
                                        },
                                        variant);
  static const Union<Transport> u = [] {
    // The position in this list is also the variant's number once integer tags are on: tcp is 0,
    // ws is 1, grpc is 2. Inserting or reordering entries would change what a numeric tag means,
    // so a new variant belongs at the end.
    Union<Transport> made("Transport", "type",
                          {
                              unit_variant<Transport, Tcp>("tcp"),
                              struct_variant<Transport>("ws", ws),
                              struct_variant<Transport>("grpc", grpc),
                              struct_variant<Transport>("http", http),
                              struct_variant<Transport>("httpupgrade", http_upgrade),
                              struct_variant<Transport>("xhttp", xhttp),
                              struct_variant<Transport>("tcp-http", tcp_http),
                          });
    // With this set, {"type": 1, "path": "/a"} reads as the ws variant with path "/a", the same as
    // with "ws" for the tag.
    made.integer_tags = true;
    return made;
  }();
  return u;
}

// Declaration order is the key order of the text writers.
const Record<ProxyNode>& proxy_node_record() {
  // `subscription_id` and `latency_method` are not listed, as they belong to StoredNode; the code
  // for stored nodes must deal with them separately. A bare node therefore neither writes nor
  // reads them.
  static const Record<ProxyNode> r("struct ProxyNode", {
                                                           required("id", &ProxyNode::id),
                                                           required("name", &ProxyNode::name),
                                                           required("protocol", &ProxyNode::protocol),
                                                           required("server", &ProxyNode::server),
                                                           required("port", &ProxyNode::port),
                                                           optional("tls", &ProxyNode::tls),
                                                           optional("transport", &ProxyNode::transport),
                                                           optional("udp", &ProxyNode::udp),
                                                           required("config", &ProxyNode::config),
                                                           optional("source", &ProxyNode::source),
                                                           optional("raw", &ProxyNode::raw),
                                                           optional("latency_ms", &ProxyNode::latency_ms),
                                                           optional("latency_at", &ProxyNode::latency_at),
                                                           optional("server_dns", &ProxyNode::server_dns),
                                                       });
  return r;
}

// A node's own entries are read as buffered content, in which a null reads as
// a unit value; errors name it that way ("invalid type: unit value, expected
// a boolean"), unlike the stored node's own keys.
json::ReadError node_error(json::ReadError error) {
  // Only a text that begins with this phrase is changed. The phrase ends in a comma and a space so
  // that just the name of the found type is exchanged and the expectation after it stays as it
  // was; other errors pass through unchanged.
  constexpr std::string_view null_found = "invalid type: null, ";
  auto& text = error.text;
  if (text.starts_with(null_found)) text.replace(0, null_found.size(), "invalid type: unit value, ");
  return error;
}

// Gives a node read on its own the same wording for a null as a node read inside a stored node,
// where read_stored_node calls node_error itself. A successful result passes through untouched.
std::expected<ProxyNode, json::ReadError> node_result(std::expected<ProxyNode, json::ReadError> read) {
  if (!read) return std::unexpected(node_error(std::move(read.error())));
  return read;
}

}  // namespace

// ---------------------------------------------------------------------------
// Readers.

namespace {

// These two overloads let read_stored_node work on both entry types: an Entry refers to its value,
// which must be set and still alive, while a ViewEntry holds its view directly.
const json::Value& value_of(const Entry& e) { return *e.value; }
const json::View& value_of(const json::ViewEntry& e) { return e.value; }

// A stored node from its members in ascending key order, in either form; the
// members that are the node's own are gathered into `node_entries` and read
// straight into the result.
template <class E>
std::expected<StoredNode, json::ReadError> read_stored_node(std::span<const E> members, std::vector<E>& node_entries) {
  // One pass checks the two own keys and sets the rest aside, so an error in an own key is
  // reported before one in the node. In {"id": 5, "latency_method": 7, "subscription_id": "a"} the
  // error concerns `latency_method`, although `id` sorts first. Between the two own keys, the
  // ascending order of the members decides.
  StoredNode out;
  // Records presence apart from content, so that a subscription_id given as an empty string is not
  // mistaken for a missing one.
  bool has_subscription = false;
  // The member count is an upper limit for the entries set aside, so the list does not reallocate
  // while it fills.
  node_entries.reserve(members.size());
  for (const auto& member : members) {
    const std::string_view key = member.key;
    const auto& item = value_of(member);
    if (key == "subscription_id") {
      auto id = json::Codec<std::string>::read(item);
      if (!id) return std::unexpected(id.error());
      out.subscription_id = std::move(*id);
      has_subscription = true;
    } else if (key == "latency_method") {
      auto method = json::Codec<std::optional<std::string>>::read(item);
      if (!method) return std::unexpected(method.error());
      out.latency_method = std::move(*method);
    } else {
      // Entries are appended in the order they came, which keeps them in ascending key order for
      // the record reader. Unknown keys land here too and are left for that reader to drop.
      node_entries.push_back(member);
    }
  }
  // This can be decided only after the loop, and it comes before the node is read, so a missing
  // subscription_id is reported ahead of any fault in the node's own keys.
  if (!has_subscription) return std::unexpected(json::missing_field("subscription_id"));
  // Fields are written straight into out.node. On an error the half-filled `out` is discarded, so
  // the caller never sees a partly read node.
  if (auto error = json::read_record_members_into(proxy_node_record(), std::span<const E>(node_entries), out.node))
    return std::unexpected(node_error(std::move(*error)));
  return out;
}

}  // namespace

// The object check comes first because the split by key needs named members; an array is refused
// here and not read by position.
std::expected<StoredNode, json::ReadError> deserialize_stored_node(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct StoredNode"));
  const auto members = json::entries_of(value);
  std::vector<Entry> node_entries;
  // The span is spelled out because E is deduced from the arguments, and deduction does not
  // consider the conversion from a vector to a span.
  return read_stored_node(std::span<const Entry>(members), node_entries);
}

std::expected<StoredNode, json::ReadError> deserialize_stored_node(const json::View& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct StoredNode"));
  // Both lists must last until read_stored_node returns: it walks one through a span and fills the
  // other by reference.
  json::ScratchList<json::ViewEntry> members;
  value.members(*members);
  json::ScratchList<json::ViewEntry> node_entries;
  return read_stored_node(std::span<const json::ViewEntry>(*members), *node_entries);
}

// Null errors are reworded here as for a stored node. The readers of single parts below return
// their errors as the table gives them, without that step.
std::expected<ProxyNode, json::ReadError> proxy_node_from_value(const json::Value& value) {
  return node_result(json::read_record(proxy_node_record(), value));
}

std::expected<Protocol, json::ReadError> protocol_from_content(const json::Value& value) {
  return protocol_enum().read(value);
}

std::expected<Transport, json::ReadError> transport_from_content(const json::Value& value) {
  return transport_union().read(value);
}

std::expected<TlsConfig, json::ReadError> tls_config_from_map(const json::Value& value) {
  return json::read_record(tls_record(), value);
}

std::expected<ShadowTlsOpts, json::ReadError> shadow_tls_opts_from_map(const json::Value& value) {
  return json::read_record(shadow_tls_record(), value);
}

std::expected<Protocol, json::ReadError> protocol_from_content(const json::View& value) {
  return protocol_enum().read(value);
}

std::expected<Transport, json::ReadError> transport_from_content(const json::View& value) {
  return transport_union().read(value);
}

std::expected<TlsConfig, json::ReadError> tls_config_from_map(const json::View& value) {
  return json::read_record(tls_record(), value);
}

std::expected<ShadowTlsOpts, json::ReadError> shadow_tls_opts_from_map(const json::View& value) {
  return json::read_record(shadow_tls_record(), value);
}

// ---------------------------------------------------------------------------
// Writers.

void serialize_proxy_node_json(json::TextWriter& w, const ProxyNode& node) {
  json::write_record(proxy_node_record(), node, w);
}

std::string proxy_node_to_json(const ProxyNode& node) { return json::record_to_json(proxy_node_record(), node); }

void serialize_proxy_node_fields_json(json::TextWriter& w, const ProxyNode& node) {
  json::write_record_fields(proxy_node_record(), node, w);
}

void proxy_node_fields_to_value(json::Value& object, const ProxyNode& node) {
  json::record_fields_to_value(proxy_node_record(), node, object);
}

// Assignment order does not decide the key order, since the value form keeps its keys sorted. An
// absent latency_method leaves the key out and writes no null.
json::Value serialize_stored_node_value(const StoredNode& stored) {
  json::Value object = json::Value::object();
  object["subscription_id"] = stored.subscription_id;
  proxy_node_fields_to_value(object, stored.node);
  if (stored.latency_method) object["latency_method"] = *stored.latency_method;
  return object;
}

void serialize_stored_node_json(json::TextWriter& w, const StoredNode& stored) {
  // The two own members are lambdas because each layout puts them in a different place, while the
  // way they are written must stay the same.
  const auto write_subscription = [&] {
    w.key("subscription_id");
    w.string(stored.subscription_id);
  };
  const auto write_latency_method = [&] {
    // The test stands before the key is written; a key without a value after it would break the
    // object.
    if (!stored.latency_method) return;
    w.key("latency_method");
    w.string(*stored.latency_method);
  };
  w.begin_object();
  // The store layout sorts all keys, so the own keys have to be merged into the node's:
  // `latency_method` falls between `latency_at` and `latency_ms`, and `subscription_id` between
  // `source` and `tls`. This is the order serialize_stored_node_value gives too. Any other layout
  // writes `subscription_id`, the node's fields in table order, then `latency_method`.
  if (w.layout() == json::Layout::store) {
    // These names are in ascending order, and the callback receives a position in this array: 0 is
    // `latency_method`, 1 is `subscription_id`. Change the array and the branches below together.
    static constexpr std::string_view own_keys[] = {"latency_method", "subscription_id"};
    json::write_record_fields_in_key_order(proxy_node_record(), stored.node, w, own_keys, [&](std::size_t i) {
      if (i == 0) {
        write_latency_method();
      } else {
        write_subscription();
      }
    });
  } else {
    write_subscription();
    // Writes members only, which is why the object is opened before the branch and closed after
    // it.
    serialize_proxy_node_fields_json(w, stored.node);
    write_latency_method();
  }
  w.end_object();
}

namespace {

template <class Nodes>
void value_entry_node_list(json::Value& root, std::string_view key, const Nodes& nodes) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  json::Value list = json::Value::array();
  // Working on the underlying array allows room to be reserved once for all nodes. The reference
  // points into `list` and must not be used after the move below.
  auto& items = list.get_ref<json::Value::array_t&>();
  items.reserve(nodes.size());
  for (const auto& stored : nodes) items.push_back(serialize_stored_node_value(stored));
  // Whatever stood under `key` before is replaced, not extended.
  root[std::string(key)] = std::move(list);
}

}  // namespace

// Both overloads share one template, which needs only size() and iteration from the list, so the
// two kinds of list give the same JSON.
void value_entry_nodes(json::Value& root, std::string_view key, std::span<const StoredNode> nodes) {
  value_entry_node_list(root, key, nodes);
}

void value_entry_nodes(json::Value& root, std::string_view key, const SharedList<StoredNode>& nodes) {
  value_entry_node_list(root, key, nodes);
}

void serialize_protocol_name(json::TextWriter& w, Protocol protocol) { w.string(protocol_name(protocol)); }

json::Value protocol_to_value(Protocol protocol) { return std::string(protocol_name(protocol)); }

json::Value transport_to_value(const Transport& transport) { return transport_union().to_value(transport); }

void serialize_transport_json(json::TextWriter& w, const Transport& transport) {
  transport_union().write(w, transport);
}

json::Value tls_config_to_value(const TlsConfig& tls) { return json::record_to_value(tls_record(), tls); }

void serialize_tls_config_json(json::TextWriter& w, const TlsConfig& tls) { json::write_record(tls_record(), tls, w); }

json::Value shadow_tls_opts_to_value(const ShadowTlsOpts& opts) {
  return json::record_to_value(shadow_tls_record(), opts);
}

void serialize_shadow_tls_opts_json(json::TextWriter& w, const ShadowTlsOpts& opts) {
  json::write_record(shadow_tls_record(), opts, w);
}

}  // namespace brevanto
