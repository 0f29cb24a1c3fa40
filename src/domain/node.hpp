// The node record: one proxy server with its protocol settings, transport and
// TLS options, and the stored form that ties it to its subscription. Plain
// records; JSON forms are in node_json.hpp, ids in node_id.hpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/server_dns.hpp"

namespace brevanto {

// Written and read as its name ("shadowsocks" ... "unknown"); the order is the
// enumeration's own and differs from the variant order of ProtocolConfig.
enum class Protocol : std::uint8_t {
  Shadowsocks,
  Vmess,
  Vless,
  Trojan,
  Hysteria2,
  Tuic,
  Socks5,
  Http,
  Hysteria,
  ShadowTls,
  Ssh,
  Naive,
  Tor,
  WireGuard,
  AnyTls,
  Snell,
  Masque,
  Unknown,
};

inline constexpr std::size_t k_protocol_count = 18;

// The protocol's name: "shadowsocks", "vmess", ..., "unknown".
std::string_view protocol_name(Protocol protocol);
// The protocol a name stands for (exact, case-sensitive), or nothing.
std::optional<Protocol> protocol_from_name(std::string_view name);

// Options of a Shadowsocks node's shadow-tls plugin.
struct ShadowTlsOpts {
  std::string host;
  std::string password;
  std::uint8_t version = 0;  // 1, 2 or 3 where nodes are imported or edited; the record takes any u8
  std::optional<std::string> fingerprint;

  bool operator==(const ShadowTlsOpts&) const = default;
};

struct TlsConfig {
  bool enabled = false;
  std::optional<std::string> server_name;
  std::optional<bool> insecure;  // true: the server certificate is not verified
  std::optional<std::vector<std::string>> alpn;  // in offer order; present and empty differ from absent
  std::optional<std::string> utls_fingerprint;
  std::optional<std::string> reality_public_key;
  std::optional<std::string> reality_short_id;

  bool operator==(const TlsConfig&) const = default;
};

// How the proxy connection is carried. Every field is optional: absent and
// empty are different states.
namespace transport {

struct Tcp {
  bool operator==(const Tcp&) const = default;
};
struct Ws {
  std::optional<std::string> path;
  std::optional<std::map<std::string, std::string>> headers;  // by name, case-sensitive
  std::optional<std::uint32_t> max_early_data;
  bool operator==(const Ws&) const = default;
};
struct Grpc {
  std::optional<std::string> service_name;
  bool operator==(const Grpc&) const = default;
};
struct Http {
  std::optional<std::string> path;
  std::optional<std::vector<std::string>> host;  // a list here, a single text in HttpUpgrade
  bool operator==(const Http&) const = default;
};
struct HttpUpgrade {
  std::optional<std::string> path;
  std::optional<std::string> host;
  bool operator==(const HttpUpgrade&) const = default;
};
struct Xhttp {
  std::optional<std::string> path;
  std::optional<std::string> host;
  std::optional<std::string> mode;
  std::optional<std::string> extra;  // the text of a JSON object, kept verbatim
  bool operator==(const Xhttp&) const = default;
};
// Plain TCP whose first bytes look like an HTTP/1.1 request (Xray's `http`
// TCP header, mihomo's `http` network): the request's method, paths and Host
// values, one of each list chosen per connection.
struct TcpHttp {
  std::optional<std::string> method;             // absent: GET
  std::optional<std::vector<std::string>> path;  // absent: "/"
  std::optional<std::vector<std::string>> host;  // absent: the core's own Host values
  bool operator==(const TcpHttp&) const = default;
};

}  // namespace transport

// Tagged by "type"; the alternatives' order gives the integer form of the tag.
using Transport = std::variant<transport::Tcp, transport::Ws, transport::Grpc, transport::Http, transport::HttpUpgrade,
                               transport::Xhttp, transport::TcpHttp>;

// The protocol's own settings, one record per protocol. Texts are held exactly
// as read; nothing here validates them.
namespace proto {

// A protocol whose settings are not modelled; the node carries it by `raw`.
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
struct Shadowsocks {
  std::string method;
  std::string password;
  std::optional<std::string> plugin;
  std::optional<std::string> plugin_opts;
  std::optional<ShadowTlsOpts> shadow_tls;
  bool operator==(const Shadowsocks&) const = default;
};
struct Vmess {
  std::string uuid;
  std::uint16_t alter_id = 0;
  std::string security = "auto";
  bool operator==(const Vmess&) const = default;
};
struct Vless {
  std::string uuid;
  std::optional<std::string> flow;
  std::string packet_encoding = "xudp";  // held as read; see normalize_packet_encoding
  bool operator==(const Vless&) const = default;
};
struct Trojan {
  std::string password;
  bool operator==(const Trojan&) const = default;
};
struct Hysteria2 {
  std::string password;
  std::optional<std::uint32_t> up_mbps;
  std::optional<std::uint32_t> down_mbps;
  std::optional<std::string> obfs;
  std::optional<std::string> obfs_password;
  bool operator==(const Hysteria2&) const = default;
};
struct Tuic {
  std::string uuid;
  std::string password;
  std::optional<std::string> congestion_control;
  std::optional<std::string> udp_relay_mode;
  bool zero_rtt_handshake = false;
  bool operator==(const Tuic&) const = default;
};
struct Socks5 {
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool operator==(const Socks5&) const = default;
};
struct Http {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> path;
  bool operator==(const Http&) const = default;
};
struct Hysteria {
  std::string auth;
  bool auth_base64 = false;  // true: `auth` holds Base64 text
  std::optional<std::uint32_t> up_mbps;
  std::optional<std::uint32_t> down_mbps;
  std::optional<std::string> obfs;
  bool operator==(const Hysteria&) const = default;
};
struct ShadowTls {
  std::uint8_t version = 0;
  std::optional<std::string> password;
  bool operator==(const ShadowTls&) const = default;
};
struct Ssh {
  std::string user;
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> private_key_passphrase;
  std::vector<std::string> host_key;
  bool operator==(const Ssh&) const = default;
};
struct Naive {
  std::string username;
  std::string password;
  bool quic = false;
  bool operator==(const Naive&) const = default;
};
struct Tor {
  std::string executable_path;
  std::vector<std::string> extra_args;
  std::optional<std::string> data_directory;
  bool operator==(const Tor&) const = default;
};
struct WireGuard {
  std::vector<std::string> local_address;
  std::string private_key;
  std::string peer_public_key;
  std::optional<std::string> pre_shared_key;
  std::vector<std::uint8_t> reserved;
  std::optional<std::uint32_t> mtu;
  bool operator==(const WireGuard&) const = default;
};
struct AnyTls {
  std::string password;
  bool operator==(const AnyTls&) const = default;
};
struct Snell {
  std::string psk;
  std::uint8_t version = 0;
  std::optional<std::string> userkey;
  std::optional<bool> reuse;
  std::optional<std::string> obfs_mode;
  std::optional<std::string> obfs_host;
  std::optional<std::string> mode;
  bool operator==(const Snell&) const = default;
};
struct Masque {
  std::string private_key;
  std::string public_key;
  std::optional<std::string> ip;
  std::optional<std::string> ipv6;
  std::optional<std::uint32_t> mtu;
  std::optional<std::string> network;
  std::optional<std::string> congestion_controller;
  bool operator==(const Masque&) const = default;
};

}  // namespace proto

// Tagged by "protocol"; the alternatives' order gives the integer form of the
// tag, with Unknown first.
using ProtocolConfig =
    std::variant<proto::Unknown, proto::Shadowsocks, proto::Vmess, proto::Vless, proto::Trojan, proto::Hysteria2,
                 proto::Tuic, proto::Socks5, proto::Http, proto::Hysteria, proto::ShadowTls, proto::Ssh, proto::Naive,
                 proto::Tor, proto::WireGuard, proto::AnyTls, proto::Snell, proto::Masque>;

// The protocol whose settings a config holds.
Protocol protocol_of(const ProtocolConfig& config);

// The VLESS packet encoding a core is given: "packetaddr" and "xudp" stay,
// every other text (the empty one too) becomes "xudp".
std::string normalize_packet_encoding(std::string_view encoding);
std::string default_packet_encoding();

struct ProxyNode {
  std::string id;  // 32 hex characters as node_id.hpp makes them; held as read
  std::string name;
  std::string server;  // host name or address
  // The small fields side by side: a stored node then fits the allocator's
  // 1 KiB blocks, where padding between them took it to the next size.
  Protocol protocol = Protocol::Unknown;  // names the same protocol as `config` in nodes the program builds
  std::uint16_t port = 0;
  std::optional<bool> udp;
  std::optional<TlsConfig> tls;
  std::optional<Transport> transport;  // absent: plain TCP
  ProtocolConfig config;
  std::optional<std::string> source;  // kept by the importer, carried unchanged
  std::optional<std::string> raw;     // the entry as imported; an unknown node's identity
  std::optional<std::uint32_t> latency_ms;
  std::optional<std::int64_t> latency_at;  // seconds since the Unix epoch
  std::optional<ServerDns> server_dns;

  bool operator==(const ProxyNode&) const = default;
};

// Whether two nodes are the same node with the same settings, whatever was
// measured of them: every field but latency_ms and latency_at (a field added
// above belongs here too).
bool same_apart_from_measurement(const ProxyNode& a, const ProxyNode& b);

// A node as an element of the store's node list.
struct StoredNode {
  std::string subscription_id;
  ProxyNode node;
  std::optional<std::string> latency_method;  // how latency_ms was measured: "tcp", "clash_api"

  bool operator==(const StoredNode&) const = default;
};
// Ten thousand of them are a large store: a field that takes a stored node
// past 1 KiB takes each to the allocator's next block size, a quarter larger.
static_assert(sizeof(StoredNode) <= 1024, "a stored node outgrows the allocator's 1 KiB blocks");

}  // namespace brevanto
