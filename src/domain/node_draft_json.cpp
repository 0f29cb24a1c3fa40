/*
 * Maps the node form to JSON and back through one table that pairs each key with a struct member.
 * Reading an object, reading an array, looking up a key and writing all use that table, directly
 * or through the codec built on it, so a field is described in a single place. The order of the
 * table carries meaning: it fixes a key's index, a value's place in the array form and the order
 * of the written text. The table is built on first use and is constant from then on.
 */
#include "domain/node_draft_json.hpp"

#include "domain/json_forms.hpp"
#include "domain/node_draft_codecs.hpp"

namespace brevanto {

using json::defaulted;
using json::Record;
using json::Value;

namespace {

// Every optional field may also be missing from the end of the array form.
template <class M>
json::Field<ManualNodeDraft> opt(std::string_view key, std::optional<M> ManualNodeDraft::*member) {
  // M is deduced from the member pointer, so `alterId` is read as a 16-bit number and `mtu` as a
  // 32-bit one without the table naming a type. Changing a member's type in the struct therefore
  // also changes which numbers the reader accepts.
  return json::optional(key, member).seq_default();
}

}  // namespace

// An entry's position is its index: `protocol` is 0, `name` is 3, `ipv6` is 46. A field inserted
// in the middle would shift every later value of the array form, so a new one belongs at the end,
// here and in the struct, with k_manual_node_draft_field_count raised to match.
const Record<ManualNodeDraft>& manual_node_draft_record() {
  using D = ManualNodeDraft;
  // A function-local static is built once, even when threads race to the first call, and the
  // returned reference stays good until the program ends. The first three members are plain, not
  // optional, so after reading, a missing port and a port sent as 0 look the same.
  static const Record<D> r("struct ManualNodeDraft", {
                                                         defaulted("protocol", &D::protocol),
                                                         defaulted("server", &D::server),
                                                         defaulted("port", &D::port),
                                                         opt("name", &D::name),
                                                         opt("password", &D::password),
                                                         opt("uuid", &D::uuid),
                                                         opt("method", &D::method),
                                                         opt("plugin", &D::plugin),
                                                         opt("pluginOpts", &D::plugin_opts),
                                                         opt("alterId", &D::alter_id),
                                                         opt("security", &D::security),
                                                         opt("flow", &D::flow),
                                                         opt("packetEncoding", &D::packet_encoding),
                                                         opt("username", &D::username),
                                                         opt("path", &D::path),
                                                         opt("upMbps", &D::up_mbps),
                                                         opt("downMbps", &D::down_mbps),
                                                         opt("obfs", &D::obfs),
                                                         opt("obfsPassword", &D::obfs_password),
                                                         opt("congestionControl", &D::congestion_control),
                                                         opt("udpRelayMode", &D::udp_relay_mode),
                                                         opt("zeroRttHandshake", &D::zero_rtt_handshake),
                                                         opt("psk", &D::psk),
                                                         opt("version", &D::version),
                                                         opt("user", &D::user),
                                                         opt("privateKey", &D::private_key),
                                                         opt("privateKeyPassphrase", &D::private_key_passphrase),
                                                         opt("peerPublicKey", &D::peer_public_key),
                                                         opt("localAddress", &D::local_address),
                                                         opt("preSharedKey", &D::pre_shared_key),
                                                         opt("mtu", &D::mtu),
                                                         opt("quic", &D::quic),
                                                         opt("executablePath", &D::executable_path),
                                                         opt("tls", &D::tls),
                                                         opt("sni", &D::sni),
                                                         opt("insecure", &D::insecure),
                                                         opt("alpn", &D::alpn),
                                                         opt("fingerprint", &D::fingerprint),
                                                         opt("realityPublicKey", &D::reality_public_key),
                                                         opt("realityShortId", &D::reality_short_id),
                                                         opt("network", &D::network),
                                                         opt("host", &D::host),
                                                         opt("serviceName", &D::service_name),
                                                         opt("udp", &D::udp),
                                                         opt("publicKey", &D::public_key),
                                                         opt("ip", &D::ip),
                                                         opt("ipv6", &D::ipv6),
                                                     });
  return r;
}

std::optional<std::size_t> manual_node_draft_field_id(std::string_view key) {
  // The sign has to be tested before the cast, as a negative result would turn into a huge index.
  // For example `alterId` gives 9.
  const int index = manual_node_draft_record().find(key);
  if (index < 0) return std::nullopt;
  return static_cast<std::size_t>(index);
}

std::expected<ManualNodeDraft, json::ReadError> deserialize_manual_node_draft_map(const Value& object) {
  const auto& rec = manual_node_draft_record();
  // This entry point takes the object form only; an array is refused here although
  // manual_node_draft_from_value accepts it.
  if (!object.is_object()) return std::unexpected(json::invalid_type(object, rec.expecting()));
  const auto entries = json::entries_of(object);
  return json::read_record_entries(rec, entries);
}

std::expected<ManualNodeDraft, json::ReadError> deserialize_manual_node_draft_seq(const Value& array) {
  const auto& rec = manual_node_draft_record();
  if (!array.is_array()) return std::unexpected(json::invalid_type(array, rec.expecting()));
  // Values are matched by position alone: an array of four sets `protocol`, `server`, `port` and
  // `name`, and leaves the other 43 fields at their defaults.
  return json::read_record_seq(rec, json::array_items(array));
}

std::expected<ManualNodeDraft, json::ReadError> manual_node_draft_from_value(const Value& value) {
  return json::Codec<ManualNodeDraft>::read(value);
}

std::expected<std::optional<ManualNodeDraft>, json::ReadError> optional_manual_node_draft_from_value(
    const Value& value) {
  // Null and an empty object differ: null gives no form, while an empty object gives a form with
  // nothing filled in.
  return json::Codec<std::optional<ManualNodeDraft>>::read(value);
}

// This and the two functions below find the codec by the argument's type, which is why
// node_draft_codecs.hpp has to be included above.
void serialize_node_draft_json(json::TextWriter& w, const ManualNodeDraft& draft) { json::write_json(w, draft); }

std::string node_draft_to_json(const ManualNodeDraft& draft) { return json::text_of(draft); }

Value node_draft_to_value(const ManualNodeDraft& draft) { return json::value_of(draft); }

}  // namespace brevanto
