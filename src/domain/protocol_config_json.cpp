// The tagged union of the protocols' settings: one record table per protocol.
#include "domain/node_codecs.hpp"

namespace brevanto {
namespace {

using json::defaulted;
using json::omit_empty;
using json::optional;
using json::Record;
using json::required;
using json::struct_variant;
using json::Union;
using json::unit_variant;

// Builds the table on the first call and hands back the same object afterwards. C++ makes the
// initialization of function-local statics thread-safe, so concurrent first callers wait for a
// single build. The two readers and two writers below all come through here, which keeps the keys
// they accept and the keys they emit in step. A new protocol needs two edits in this function: its
// own record, and an entry in the union's list, without which the record is not used.
const Union<ProtocolConfig>& protocol_config_union() {
  using namespace proto;
  // Each variant names itself in errors as "struct variant ProtocolConfig::X".
  constexpr bool variant = true;
  // Each entry ties a JSON key to a struct member by pointer. The key is the string alone, so
  // renaming the C++ member leaves existing data readable, while changing the string does not. The
  // record is static, as are those below, and is constructed before the union that receives it, so
  // it is also destroyed after it.
  static const Record<Shadowsocks> shadowsocks("struct variant ProtocolConfig::Shadowsocks",
                                               {
                                                   required("method", &Shadowsocks::method),
                                                   required("password", &Shadowsocks::password),
                                                   optional("plugin", &Shadowsocks::plugin),
                                                   optional("plugin_opts", &Shadowsocks::plugin_opts),
                                                   optional("shadow_tls", &Shadowsocks::shadow_tls),
                                               },
                                               variant);
  // Only uuid has to be present: alter_id and security are defaulted, so an object that gives just
  // the uuid is still accepted.
  static const Record<Vmess> vmess("struct variant ProtocolConfig::Vmess",
                                   {
                                       required("uuid", &Vmess::uuid),
                                       defaulted("alter_id", &Vmess::alter_id),
                                       defaulted("security", &Vmess::security),
                                   },
                                   variant);
  // The two non-required keys differ in kind: flow may stay unset, whereas packet_encoding takes a
  // default when its key is missing.
  static const Record<Vless> vless("struct variant ProtocolConfig::Vless",
                                   {
                                       required("uuid", &Vless::uuid),
                                       optional("flow", &Vless::flow),
                                       defaulted("packet_encoding", &Vless::packet_encoding),
                                   },
                                   variant);
  static const Record<Trojan> trojan("struct variant ProtocolConfig::Trojan",
                                     {required("password", &Trojan::password)}, variant);
  // Keyed by password, where the older-style Hysteria record below uses auth; the two key sets are
  // not interchangeable. obfs and obfs_password are separate optional entries, so this table does
  // not tie the presence of one to the other.
  static const Record<Hysteria2> hysteria2("struct variant ProtocolConfig::Hysteria2",
                                           {
                                               required("password", &Hysteria2::password),
                                               optional("up_mbps", &Hysteria2::up_mbps),
                                               optional("down_mbps", &Hysteria2::down_mbps),
                                               optional("obfs", &Hysteria2::obfs),
                                               optional("obfs_password", &Hysteria2::obfs_password),
                                           },
                                           variant);
  // Unlike Vmess and Vless, which require the uuid alone, both uuid and password are required
  // here. The congestion key is spelled congestion_control, while Masque uses
  // congestion_controller; merging the two spellings would change the stored form of one of them.
  static const Record<Tuic> tuic("struct variant ProtocolConfig::Tuic",
                                 {
                                     required("uuid", &Tuic::uuid),
                                     required("password", &Tuic::password),
                                     optional("congestion_control", &Tuic::congestion_control),
                                     optional("udp_relay_mode", &Tuic::udp_relay_mode),
                                     defaulted("zero_rtt_handshake", &Tuic::zero_rtt_handshake),
                                 },
                                 variant);
  // Nothing is required, so a proxy without credentials is a valid value, and a username may also
  // come without a password.
  static const Record<Socks5> socks5("struct variant ProtocolConfig::Socks5",
                                     {
                                         optional("username", &Socks5::username),
                                         optional("password", &Socks5::password),
                                     },
                                     variant);
  // As with Socks5, no key is required; path is the one addition.
  static const Record<Http> http("struct variant ProtocolConfig::Http",
                                 {
                                     optional("username", &Http::username),
                                     optional("password", &Http::password),
                                     optional("path", &Http::path),
                                 },
                                 variant);
  static const Record<Hysteria> hysteria("struct variant ProtocolConfig::Hysteria",
                                         {
                                             required("auth", &Hysteria::auth),
                                             defaulted("auth_base64", &Hysteria::auth_base64),
                                             optional("up_mbps", &Hysteria::up_mbps),
                                             optional("down_mbps", &Hysteria::down_mbps),
                                             optional("obfs", &Hysteria::obfs),
                                         },
                                         variant);
  // ShadowTls as a protocol of its own. It is separate from the shadow_tls key of the Shadowsocks
  // record, which is a field inside another protocol's settings; a change to this table does not
  // alter that field.
  static const Record<ShadowTls> shadowtls("struct variant ProtocolConfig::ShadowTls",
                                           {
                                               required("version", &ShadowTls::version),
                                               optional("password", &ShadowTls::password),
                                           },
                                           variant);
  // Only user is required. Password and private key are each optional, and the table does not
  // demand that at least one be given. host_key uses omit_empty, so an empty value leaves no key
  // in the output, in contrast to WireGuard's local_address.
  static const Record<Ssh> ssh("struct variant ProtocolConfig::Ssh",
                               {
                                   required("user", &Ssh::user),
                                   optional("password", &Ssh::password),
                                   optional("private_key", &Ssh::private_key),
                                   optional("private_key_passphrase", &Ssh::private_key_passphrase),
                                   omit_empty("host_key", &Ssh::host_key),
                               },
                               variant);
  // Both credentials are required, unlike Socks5 and Http where they may be missing; quic alone
  // can be left out.
  static const Record<Naive> naive("struct variant ProtocolConfig::Naive",
                                   {
                                       required("username", &Naive::username),
                                       required("password", &Naive::password),
                                       defaulted("quic", &Naive::quic),
                                   },
                                   variant);
  // extra_args is dropped from the output when empty, like host_key of Ssh, so a plain
  // configuration is written with little more than its executable_path.
  static const Record<Tor> tor("struct variant ProtocolConfig::Tor",
                               {
                                   required("executable_path", &Tor::executable_path),
                                   omit_empty("extra_args", &Tor::extra_args),
                                   optional("data_directory", &Tor::data_directory),
                               },
                               variant);
  // `local_address` and `reserved` are written even when empty.
  static const Record<WireGuard> wireguard("struct variant ProtocolConfig::WireGuard",
                                           {
                                               required("local_address", &WireGuard::local_address),
                                               required("private_key", &WireGuard::private_key),
                                               required("peer_public_key", &WireGuard::peer_public_key),
                                               optional("pre_shared_key", &WireGuard::pre_shared_key),
                                               defaulted("reserved", &WireGuard::reserved),
                                               optional("mtu", &WireGuard::mtu),
                                           },
                                           variant);
  // Has the same shape as Trojan, a lone required password. The content cannot tell the two apart,
  // so the union's tag alone decides which type is built.
  static const Record<AnyTls> anytls("struct variant ProtocolConfig::AnyTls",
                                     {required("password", &AnyTls::password)}, variant);
  // version is required along with psk, so input without it is rejected instead of being read as
  // some assumed version. The remaining five keys are optional and independent of each other in
  // this table.
  static const Record<Snell> snell("struct variant ProtocolConfig::Snell",
                                   {
                                       required("psk", &Snell::psk),
                                       required("version", &Snell::version),
                                       optional("userkey", &Snell::userkey),
                                       optional("reuse", &Snell::reuse),
                                       optional("obfs_mode", &Snell::obfs_mode),
                                       optional("obfs_host", &Snell::obfs_host),
                                       optional("mode", &Snell::mode),
                                   },
                                   variant);
  // ip and ipv6 are separate optional keys, so either address family can be given alone, and so
  // can neither. Only the two keys are required.
  static const Record<Masque> masque("struct variant ProtocolConfig::Masque",
                                     {
                                         required("private_key", &Masque::private_key),
                                         required("public_key", &Masque::public_key),
                                         optional("ip", &Masque::ip),
                                         optional("ipv6", &Masque::ipv6),
                                         optional("mtu", &Masque::mtu),
                                         optional("network", &Masque::network),
                                         optional("congestion_controller", &Masque::congestion_controller),
                                     },
                                     variant);

  using U = ProtocolConfig;
  // The union is built in a lambda that is called at once, because u is const and integer_tags has
  // to be set after construction. It also makes the whole setup part of the static's one-time
  // initialization, so no caller can see the union before the flag is set.
  static const Union<U> u = [] {
    // The key "protocol" carries the tag that selects a variant. The tags are lower-case and
    // independent of the type names used in error texts: the tag "anytls" selects the record that
    // reports itself as ProtocolConfig::AnyTls. Unknown is a unit variant, so it has no record and
    // no fields of its own.
    Union<U> made("ProtocolConfig", "protocol",
                  {
                      unit_variant<U, Unknown>("unknown"),
                      struct_variant<U>("shadowsocks", shadowsocks),
                      struct_variant<U>("vmess", vmess),
                      struct_variant<U>("vless", vless),
                      struct_variant<U>("trojan", trojan),
                      struct_variant<U>("hysteria2", hysteria2),
                      struct_variant<U>("tuic", tuic),
                      struct_variant<U>("socks5", socks5),
                      struct_variant<U>("http", http),
                      struct_variant<U>("hysteria", hysteria),
                      struct_variant<U>("shadowtls", shadowtls),
                      struct_variant<U>("ssh", ssh),
                      struct_variant<U>("naive", naive),
                      struct_variant<U>("tor", tor),
                      struct_variant<U>("wireguard", wireguard),
                      struct_variant<U>("anytls", anytls),
                      struct_variant<U>("snell", snell),
                      struct_variant<U>("masque", masque),
                  });
    made.integer_tags = true;
    return made;
  }();
  return u;
}

}  // namespace

// A failed read comes back as the ReadError side of the result, so callers must test it before
// using the config. The overload below does the same for a json::View, and both use one table and
// thus one set of rules.
std::expected<ProtocolConfig, json::ReadError> protocol_config_from_content(const json::Value& value) {
  return protocol_config_union().read(value);
}

std::expected<ProtocolConfig, json::ReadError> protocol_config_from_content(const json::View& value) {
  return protocol_config_union().read(value);
}

// Returns the config as a JSON value, for callers that go on working with the tree; the function
// below sends the same table's output to a text writer instead.
json::Value protocol_config_to_value(const ProtocolConfig& config) { return protocol_config_union().to_value(config); }

// Appends to the caller's writer and returns nothing, so the caller decides what surrounds the
// object. Its fields follow the same table as the readers, so a new field needs no edit here.
void serialize_protocol_config_json(json::TextWriter& w, const ProtocolConfig& config) {
  protocol_config_union().write(w, config);
}

}  // namespace brevanto
