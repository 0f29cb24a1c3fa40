// Generated nodes for benchmarks: every protocol in turn, half of them with
// TLS and a WebSocket transport, a quarter with a measured latency, spread
// over seven subscriptions.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/node.hpp"

namespace brevanto::bench {

// Picks the alternative from i modulo the variant's size, so the cycle grows with ProtocolConfig
// while the case labels are written by hand. A newly added alternative would land in default and
// come out as Masque until it gets a case here. The returned struct's type selects the
// alternative, not its case number.
inline ProtocolConfig generated_config(std::size_t i) {
  using namespace proto;
  const std::string n = std::to_string(i);
  // Zero padding keeps the last group at twelve digits, which holds as long as i has no more than
  // twelve.
  const std::string uuid = "b831381d-6324-4d53-ad4f-" + std::string(12 - n.size(), '0') + n;
  switch (i % std::variant_size_v<ProtocolConfig>) {
    case 0:
      return Unknown{};
    case 1:
      return Shadowsocks{.method = "2022-blake3-aes-128-gcm",
                         .password = "pw" + n,
                         .plugin = "obfs-local",
                         .plugin_opts = "obfs=http;obfs-host=a.com"};
    case 2:
      return Vmess{.uuid = uuid, .alter_id = 0, .security = "auto"};
    case 3:
      return Vless{.uuid = uuid, .flow = "xtls-rprx-vision"};
    case 4:
      return Trojan{.password = "trojan-" + n};
    case 5:
      return Hysteria2{
          .password = "hy2-" + n, .up_mbps = 50, .down_mbps = 200, .obfs = "salamander", .obfs_password = "o" + n};
    case 6:
      return Tuic{.uuid = uuid, .password = "p" + n, .congestion_control = "bbr", .udp_relay_mode = "native"};
    case 7:
      return Socks5{.username = "u" + n, .password = "p" + n};
    case 8:
      return Http{.username = "u" + n, .password = "p" + n};
    case 9:
      return Hysteria{.auth = "auth-" + n, .up_mbps = 10, .down_mbps = 100};
    case 10:
      return ShadowTls{.version = 3, .password = "stls-" + n};
    case 11:
      return Ssh{.user = "root", .password = "p" + n, .host_key = {"ssh-ed25519 AAAAC3Nza" + n}};
    case 12:
      return Naive{.username = "u" + n, .password = "p" + n, .quic = i % 2 == 0};
    case 13:
      return Tor{.executable_path = "/usr/bin/tor", .extra_args = {"--quiet"}};
    case 14:
      return WireGuard{.local_address = {"10.0.0.2/32", "fd00::2/128"},
                       .private_key = "priv" + n,
                       .peer_public_key = "pub" + n,
                       .reserved = {1, 2, 3},
                       .mtu = 1408};
    case 15:
      return AnyTls{.password = "anytls-" + n};
    case 16:
      return Snell{.psk = "psk" + n, .version = 4, .obfs_mode = "tls", .obfs_host = "bing.com"};
    default:
      return Masque{.private_key = "mpriv" + n, .public_key = "mpub" + n, .ip = "172.16.0.2", .mtu = 1280};
  }
}

inline std::vector<StoredNode> generated_stored_nodes(std::size_t count) {
  std::vector<StoredNode> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    // The id is filled with 'a' up to 32 characters: i = 42 gives thirty of them and then "42".
    // std::min keeps the subtraction from wrapping for a longer number. generated_store replaces
    // these ids with prefixed_node_id. Ports run from 10000 to 59999, which fits 16 bits, and
    // repeat after 50,000 nodes. Every third node carries a raw link.
    ProxyNode node{.id = std::string(32 - std::min<std::size_t>(n.size(), 32), 'a') + n,
                   .name = "香港 " + n + " | IPLC",
                   .server = "node-" + n + ".example.com",
                   .port = static_cast<std::uint16_t>(10000 + i % 50000),
                   .config = generated_config(i),
                   .raw = i % 3 == 0 ? std::optional<std::string>("proxy://node-" + n) : std::nullopt};
    // Derived from the config just stored, so the two agree whichever alternative generated_config
    // chose.
    node.protocol = protocol_of(node.config);
    // Depends on i alone, not on the protocol, so TLS and WebSocket settings also land on
    // protocols that would not normally carry them.
    if (i % 2 == 0) {
      node.tls = TlsConfig{.enabled = true, .server_name = "sni-" + n + ".example.com", .alpn = {{"h2", "http/1.1"}}};
      node.transport = Transport(transport::Ws{.path = "/ws/" + n, .headers = {{{"Host", "cdn.example.com"}}}});
    }
    // Multiples of four are also even, so every node with a latency has TLS and a transport too.
    // Latency wraps at 900 while the time keeps rising: i = 904 gives 4 ms at 1,700,000,904.
    if (i % 4 == 0) {
      node.latency_ms = static_cast<std::uint32_t>(i % 900);
      node.latency_at = 1'700'000'000 + static_cast<std::int64_t>(i);
    }
    // The modulus must match the seven subscriptions generated_store creates, "sub-0" to "sub-6",
    // or nodes would name a subscription that is not there. The node is moved from, so this stays
    // the last use of it.
    out.push_back({.subscription_id = "sub-" + std::to_string(i % 7), .node = std::move(node)});
  }
  return out;
}

}  // namespace brevanto::bench
