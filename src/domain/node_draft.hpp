// The node editor's form: one flat record with a field for every setting the
// editor can show, for all protocols at once. The UI sends and receives it
// under camelCase keys (node_draft_json.hpp); turning it into a node and back
// is the parsers' business. Texts are kept exactly as sent: an empty text is a
// value, not an absent one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace brevanto {

struct ManualNodeDraft {
  std::string protocol;    // the node's protocol name ("vless"); empty: not given
  std::string server;      // empty: not given
  std::uint16_t port = 0;  // 0: not given
  std::optional<std::string> name;
  std::optional<std::string> password;  // also hysteria's auth text and a copy of snell's psk
  std::optional<std::string> uuid;
  std::optional<std::string> method;       // shadowsocks cipher
  std::optional<std::string> plugin;       // "shadow-tls" when the node carries shadow-tls options
  std::optional<std::string> plugin_opts;  // "host=..;password=..;version=..[;fingerprint=..]" for shadow-tls
  std::optional<std::uint16_t> alter_id;
  std::optional<std::string> security;  // vmess cipher
  std::optional<std::string> flow;
  std::optional<std::string> packet_encoding;
  std::optional<std::string> username;
  std::optional<std::string> path;
  std::optional<std::uint32_t> up_mbps;    // Mbit/s
  std::optional<std::uint32_t> down_mbps;  // Mbit/s
  std::optional<std::string> obfs;
  std::optional<std::string> obfs_password;
  std::optional<std::string> congestion_control;
  std::optional<std::string> udp_relay_mode;
  std::optional<bool> zero_rtt_handshake;
  std::optional<std::string> psk;
  std::optional<std::uint8_t> version;  // shadowtls and snell
  std::optional<std::string> user;      // ssh
  std::optional<std::string> private_key;
  std::optional<std::string> private_key_passphrase;
  std::optional<std::string> peer_public_key;
  std::optional<std::string> local_address;  // wireguard addresses joined with ","
  std::optional<std::string> pre_shared_key;
  std::optional<std::uint32_t> mtu;
  std::optional<bool> quic;
  std::optional<std::string> executable_path;
  std::optional<bool> tls;
  std::optional<std::string> sni;
  std::optional<bool> insecure;  // true: the server certificate is not verified
  std::optional<std::string> alpn;  // protocol names joined with ","
  std::optional<std::string> fingerprint;
  std::optional<std::string> reality_public_key;
  std::optional<std::string> reality_short_id;
  std::optional<std::string> network;  // transport type; masque's own mode
  std::optional<std::string> host;     // transport host(s) joined with ","; snell's obfs host
  std::optional<std::string> service_name;
  std::optional<bool> udp;
  std::optional<std::string> public_key;
  std::optional<std::string> ip;
  std::optional<std::string> ipv6;

  bool operator==(const ManualNodeDraft&) const = default;
};

inline constexpr std::size_t k_manual_node_draft_field_count = 47;

}  // namespace brevanto
