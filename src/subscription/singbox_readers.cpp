// Per-protocol readers of sing-box outbounds. Each reads its required fields
// first (the first missing one is the reason), then TLS by the protocol's
// policy and the transport where the protocol has one, then the rest.
#include "subscription/singbox_readers.hpp"

#include <nlohmann/json.hpp>

#include "subscription/json_fields.hpp"

namespace brevanto::subscription::singbox {
namespace {

using Failure = std::unexpected<std::string>;

// Protocols that cannot run without TLS: a `tls` object saying otherwise only
// loses its other settings.
TlsConfig always_on_tls(const json::Value& outbound) {
  // The `true` makes TLS the default. When the reader gives no settings at all, a default
  // TlsConfig stands in, so callers get a config to fill instead of an empty optional.
  auto tls = read_singbox_tls(outbound, true).value_or(TlsConfig{});
  // Set after the read, so it holds whichever of the two configs was taken.
  tls.enabled = true;
  return tls;
}

// Looks a key up without throwing: a value that is not an object gives null, just as an absent key
// does. The pointer refers into `object`, so it lasts only as long as that value stays alive and
// unchanged. A key holding a JSON null still gives a non-null pointer, so callers also test the
// type they need.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The settings with the outbound's transport, read after the required
// fields, so that its failure is reported only for an otherwise whole entry.
ReadResult with_transport(const json::Value& outbound, ProtocolConfig config, std::optional<TlsConfig> tls) {
  // A transport that cannot be read rejects the whole outbound instead of giving a node without
  // it, and the transport reader's own message becomes the skip reason.
  auto transport = read_singbox_transport(outbound);
  if (!transport) return Failure(std::move(transport.error()));
  return OutboundSettings{.config = std::move(config), .tls = std::move(tls), .transport = std::move(*transport)};
}

// A version byte: a number that does not fit one counts as none.
std::optional<std::uint8_t> version_byte(const json::Value& outbound) {
  const auto version = json_first_u16(outbound, {"version"});
  // Tested before the cast, which keeps only the low eight bits: 259 would become 3 and pass for a
  // valid ShadowTLS version.
  if (!version || *version > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*version);
}

}  // namespace

// Only the first entry is looked at; later peers are ignored. Null covers a missing `peers`, a
// value that is not an array, an empty array and a first entry that is not an object. The
// emptiness test has to come before front(), which is undefined on an empty array. The result
// points into `outbound`.
const json::Value* first_peer(const json::Value& outbound) {
  const auto* peers = member(outbound, "peers");
  if (peers == nullptr || !peers->is_array() || peers->empty() || !peers->front().is_object()) return nullptr;
  return &peers->front();
}

// Method and password are both required, and method is checked first, so an entry lacking both is
// reported as missing its method. The plugin fields stay empty when absent.
ReadResult read_singbox_shadowsocks(const json::Value& o) {
  auto method = json_first_text(o, {"method", "cipher"});
  if (!method) return Failure("ss: missing method");
  auto password = json_first_text(o, {"password"});
  if (!password) return Failure("ss: missing password");
  proto::Shadowsocks config{.method = std::move(*method),
                            .password = std::move(*password),
                            .plugin = json_first_text(o, {"plugin"}),
                            .plugin_opts = json_first_text(o, {"plugin_opts", "plugin-opts"})};
  // With `false`, TLS is off unless the outbound asks for it. It is read here, before
  // with_transport looks at the transport.
  return with_transport(o, std::move(config), read_singbox_tls(o, false));
}

// Only the uuid is required. A missing alter id becomes 0 and a missing cipher becomes "auto", so
// neither can cause a skip.
ReadResult read_singbox_vmess(const json::Value& o) {
  auto uuid = json_first_text(o, {"uuid"});
  if (!uuid) return Failure("vmess: missing uuid");
  proto::Vmess config{.uuid = std::move(*uuid),
                      .alter_id = json_first_u16(o, {"alter_id", "alterId"}).value_or(0),
                      .security = json_first_text(o, {"security", "cipher"}).value_or("auto")};
  return with_transport(o, std::move(config), read_singbox_tls(o, false));
}

// Only the uuid is required; flow stays empty when absent, and the packet encoding keeps the
// default of proto::Vless unless the outbound names one.
ReadResult read_singbox_vless(const json::Value& o) {
  auto uuid = json_first_text(o, {"uuid"});
  if (!uuid) return Failure("vless: missing uuid");
  proto::Vless config{.uuid = std::move(*uuid), .flow = json_first_text(o, {"flow"})};
  if (auto encoding = json_first_text(o, {"packet_encoding", "packet-encoding"}))
    config.packet_encoding = normalize_packet_encoding(*encoding);
  // TLS is VLESS's option, not its nature: an outbound without an enabled
  // `tls` object is plain, and a plain server answers nothing to a TLS hello.
  return with_transport(o, std::move(config), read_singbox_tls(o, false));
}

// The password is the only required field. The TLS result is used as read, without always_on_tls,
// so that an outbound can switch it off.
ReadResult read_singbox_trojan(const json::Value& o) {
  auto password = json_first_text(o, {"password"});
  if (!password) return Failure("trojan: missing password");
  // On unless the outbound turns it off: Trojan also runs plain, and a plain
  // server answers nothing to a TLS hello.
  return with_transport(o, proto::Trojan{.password = std::move(*password)}, read_singbox_tls(o, true));
}

// No transport is read, so a `transport` key in the outbound has no effect. TLS goes through
// always_on_tls and cannot be switched off by the entry.
ReadResult read_singbox_anytls(const json::Value& o) {
  auto password = json_first_text(o, {"password"});
  if (!password) return Failure("anytls: missing password");
  return OutboundSettings{.config = proto::AnyTls{.password = std::move(*password)}, .tls = always_on_tls(o)};
}

// Both credentials are required, the username being reported first. TLS starts as on, but the
// outbound's own `tls` object has the last word, unlike in the readers that use always_on_tls.
ReadResult read_singbox_naive(const json::Value& o) {
  auto username = json_first_text(o, {"username"});
  if (!username) return Failure("naive: missing username");
  auto password = json_first_text(o, {"password"});
  if (!password) return Failure("naive: missing password");
  proto::Naive config{.username = std::move(*username),
                      .password = std::move(*password),
                      .quic = json_first_bool(o, {"quic"}).value_or(false)};
  return OutboundSettings{.config = std::move(config), .tls = read_singbox_tls(o, true)};
}

// Nothing is required, since a proxy may be open to everyone: this reader has no failure path, and
// absent credentials stay empty instead of becoming empty strings.
ReadResult read_singbox_http(const json::Value& o) {
  proto::Http config{.username = json_first_text(o, {"username", "user"}),
                     .password = json_first_text(o, {"password"}),
                     .path = json_first_text(o, {"path"})};
  return OutboundSettings{.config = std::move(config), .tls = read_singbox_tls(o, false)};
}

// Like the HTTP reader it has no failure path; credentials are optional and TLS is off by default.
ReadResult read_singbox_socks(const json::Value& o) {
  proto::Socks5 config{.username = json_first_text(o, {"username", "user"}),
                       .password = json_first_text(o, {"password"})};
  return OutboundSettings{.config = std::move(config), .tls = read_singbox_tls(o, false)};
}

ReadResult read_singbox_hysteria(const json::Value& o) {
  proto::Hysteria config;
  // Two keys carry the secret in two forms. The plain `auth_str` is tried first, and when it is
  // present `auth` is not looked at.
  if (auto auth = json_first_text(o, {"auth_str", "auth-str"})) {
    config.auth = std::move(*auth);
  } else if (auto encoded = json_first_text(o, {"auth"})) {
    // The text is kept as it came, still encoded; the flag tells later users that it is base64.
    // Set one without the other and the secret would be taken in the wrong form.
    config.auth = std::move(*encoded);
    config.auth_base64 = true;
  } else {
    return Failure("hysteria: missing auth");
  }
  auto tls = always_on_tls(o);
  // A rate that is absent stays empty rather than 0, so "not given" can be told from a number.
  config.up_mbps = json_first_u32(o, {"up_mbps", "up"});
  config.down_mbps = json_first_u32(o, {"down_mbps", "down"});
  config.obfs = json_first_text(o, {"obfs"});
  return OutboundSettings{.config = std::move(config), .tls = std::move(tls)};
}

// Only the password is required, under either key. The rates are optional, as for Hysteria.
ReadResult read_singbox_hysteria2(const json::Value& o) {
  auto password = json_first_text(o, {"password", "auth"});
  if (!password) return Failure("hysteria2: missing password");
  auto tls = always_on_tls(o);
  proto::Hysteria2 config{.password = std::move(*password),
                          .up_mbps = json_first_u32(o, {"up_mbps", "up"}),
                          .down_mbps = json_first_u32(o, {"down_mbps", "down"})};
  if (const auto* obfs = member(o, "obfs"); obfs != nullptr && obfs->is_object()) {
    config.obfs = json_first_text(*obfs, {"type"});
    config.obfs_password = json_first_text(*obfs, {"password"});
  } else {
    config.obfs = json_first_text(o, {"obfs"});
    config.obfs_password = json_first_text(o, {"obfs_password"});
  }
  return OutboundSettings{.config = std::move(config), .tls = std::move(tls)};
}

// Only the uuid is required. A missing password becomes an empty string and does not skip the
// entry, while the two mode texts stay empty optionals.
ReadResult read_singbox_tuic(const json::Value& o) {
  auto uuid = json_first_text(o, {"uuid"});
  if (!uuid) return Failure("tuic: missing uuid");
  auto tls = always_on_tls(o);
  proto::Tuic config{.uuid = std::move(*uuid),
                     .password = json_first_text(o, {"password"}).value_or(""),
                     .congestion_control = json_first_text(o, {"congestion_control"}),
                     .udp_relay_mode = json_first_text(o, {"udp_relay_mode"}),
                     .zero_rtt_handshake = json_first_bool(o, {"zero_rtt_handshake"}).value_or(false)};
  return OutboundSettings{.config = std::move(config), .tls = std::move(tls)};
}

ReadResult read_singbox_shadowtls(const json::Value& o) {
  // A missing version means 3, and so does one too large for a byte: 300 is read as 3, whereas 0
  // and 4 reach the range check below and are refused.
  const std::uint8_t version = version_byte(o).value_or(3);
  if (version < 1 || version > 3) return Failure("shadowtls: version must be 1, 2, or 3");
  proto::ShadowTls config{.version = version, .password = json_first_text(o, {"password"})};
  return OutboundSettings{.config = std::move(config), .tls = always_on_tls(o)};
}

// Only the key is required, and neither TLS nor a transport is read. The version falls back to 4
// and, unlike ShadowTLS, is not held to a range here.
ReadResult read_singbox_snell(const json::Value& o) {
  auto psk = json_first_text(o, {"psk", "password"});
  if (!psk) return Failure("snell: missing psk");
  proto::Snell config{.psk = std::move(*psk),
                      .version = version_byte(o).value_or(4),
                      .userkey = json_first_text(o, {"userkey"}),
                      .reuse = json_first_bool(o, {"reuse"}),
                      .obfs_mode = json_first_text(o, {"obfs_mode", "obfs"}),
                      .obfs_host = json_first_text(o, {"obfs_host"}),
                      .mode = json_first_text(o, {"mode"})};
  return OutboundSettings{.config = std::move(config)};
}

// The config is filled before the required check because the requirement is an either-or across
// two of its fields. The user falls back to "root", and no host key gives an empty list.
ReadResult read_singbox_ssh(const json::Value& o) {
  proto::Ssh config{.user = json_first_text(o, {"user", "username"}).value_or("root"),
                    .password = json_first_text(o, {"password"}),
                    .private_key = json_first_text(o, {"private_key", "private-key"}),
                    .private_key_passphrase = json_first_text(o, {"private_key_passphrase"}),
                    .host_key = json_first_text_list(o, {"host_key"}).value_or(std::vector<std::string>{})};
  // One of the two is enough and both may be present; a passphrase alone does not count.
  if (!config.password && !config.private_key) return Failure("ssh: missing password or private_key");
  return OutboundSettings{.config = std::move(config)};
}

// The program a Tor node starts, its arguments and its data folder name
// things on this machine, so they never come from imported text: the node
// form is where the user sets them.
ReadResult read_singbox_tor(const json::Value&) { return OutboundSettings{.config = proto::Tor{}}; }

// Accepts two layouts: keys directly on the outbound, or in the first entry of `peers`. The
// outbound's own value wins and the peer only fills a gap. The private key and local address are
// read from the outbound alone.
ReadResult read_singbox_wireguard(const json::Value& o) {
  // May be null, so each later use has to be guarded.
  const auto* peer = first_peer(o);
  auto private_key = json_first_text(o, {"private_key"});
  if (!private_key) return Failure("wireguard: missing private_key");
  auto peer_public_key = json_first_text(o, {"peer_public_key", "public_key"});
  if (!peer_public_key && peer != nullptr) peer_public_key = json_first_text(*peer, {"public_key"});
  if (!peer_public_key) return Failure("wireguard: missing peer public key");
  auto local_address = json_first_text_list(o, {"local_address", "address", "ip"});
  if (!local_address) return Failure("wireguard: missing local_address");

  proto::WireGuard config{.local_address = std::move(*local_address),
                          .private_key = std::move(*private_key),
                          .peer_public_key = std::move(*peer_public_key),
                          .pre_shared_key = json_first_text(o, {"pre_shared_key"}),
                          .mtu = json_first_u32(o, {"mtu"})};
  // Filled in after construction, and only when the outbound itself had no pre-shared key.
  if (!config.pre_shared_key && peer != nullptr) config.pre_shared_key = json_first_text(*peer, {"pre_shared_key"});
  // Only the type decides which array is used: an outer `reserved` that is an array is taken even
  // if its contents yield nothing, and the peer's is not tried then. Any other outer type falls
  // through to the peer.
  if (const auto* reserved = member(o, "reserved"); reserved != nullptr && reserved->is_array()) {
    config.reserved = json_reserved_bytes(*reserved);
  } else if (const auto* peer_reserved = peer != nullptr ? member(*peer, "reserved") : nullptr;
             peer_reserved != nullptr && peer_reserved->is_array()) {
    config.reserved = json_reserved_bytes(*peer_reserved);
  }
  return OutboundSettings{.config = std::move(config)};
}

}  // namespace brevanto::subscription::singbox
