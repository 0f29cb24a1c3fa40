/*
 * Turns a stored node into the form the editor shows, by filling one ManualNodeDraft in steps: the
 * basic fields, TLS, the transport, then the protocol's own settings. The last two steps share
 * fields, so their order counts: the HTTP and Snell branches fill the path or host only where the
 * transport left none, and MASQUE replaces the network name the transport step wrote. The
 * transport and the protocol config are variants, and each alternative is matched to its branch at
 * compile time.
 */
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "subscription/node_form.hpp"
#include "subscription/plugin_opts.hpp"

namespace brevanto::subscription {
namespace {

// An empty list gives an empty text; {"h2", "http/1.1"} gives "h2,http/1.1", which split_list_text
// takes apart again.
std::string join_commas(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out.push_back(',');
    out += item;
  }
  return out;
}

// Reached only for a node that has a TlsConfig. The switch copies tls.enabled rather than being
// set to true, so settings stored with TLS off show as off and still keep their SNI, ALPN and
// REALITY values.
void fill_tls(ManualNodeDraft& d, const TlsConfig& tls) {
  d.tls = tls.enabled;
  d.insecure = tls.insecure;
  d.sni = tls.server_name;
  if (tls.alpn) d.alpn = join_commas(*tls.alpn);
  d.fingerprint = tls.utls_fingerprint;
  d.reality_public_key = tls.reality_public_key;
  d.reality_short_id = tls.reality_short_id;
}

// The Host header the form shows, in whatever spelling the node carries it:
// "Host", else "host", else the first other spelling.
const std::string* ws_host_header(const transport::Ws& ws) {
  // The pointer returned leads into ws.headers, so it holds only as long as the node's headers are
  // left alone. Null stands for no headers at all as well as for none that match.
  if (!ws.headers) return nullptr;
  // The exact spellings go first, so that with both "HOST" and "Host" present the result does not
  // depend on the order the headers are walked in.
  for (const char* name : {"Host", "host"})
    if (auto it = ws.headers->find(name); it != ws.headers->end()) return &it->second;
  for (const auto& [name, value] : *ws.headers)
    if (equals_ignore_ascii_case(name, "host")) return &value;
  return nullptr;
}

// The form always names a network: "tcp" for a node without a transport as
// for one with plain TCP (the node edit keeps the node without one).
void fill_transport(ManualNodeDraft& d, const std::optional<Transport>& transport) {
  // Set before anything else, so that a missing transport and the TcpHttp branch both end with
  // "tcp" and the other branches just overwrite it.
  d.network = "tcp";
  if (!transport) return;
  // decay_t strips the const and the reference from T, without which none of the type tests would
  // match. An alternative with no branch of its own would still compile and show as "tcp", so a
  // new transport needs one here.
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, transport::Ws>) {
          d.network = "ws";
          d.path = t.path;
          // Without a Host header d.host stays unset, which lets fill_config still supply one.
          if (const auto* host = ws_host_header(t)) d.host = *host;
        } else if constexpr (std::is_same_v<T, transport::Grpc>) {
          d.network = "grpc";
          d.service_name = t.service_name;
        } else if constexpr (std::is_same_v<T, transport::Http>) {
          d.network = "http";
          d.path = t.path;
          if (t.host) d.host = join_commas(*t.host);
        } else if constexpr (std::is_same_v<T, transport::HttpUpgrade>) {
          d.network = "httpupgrade";
          d.path = t.path;
          d.host = t.host;
        } else if constexpr (std::is_same_v<T, transport::Xhttp>) {
          d.network = "xhttp";
          d.path = t.path;
          d.host = t.host;
        } else if constexpr (std::is_same_v<T, transport::TcpHttp>) {
          // "tcp": the form has no fields for the HTTP look, which the node edit keeps.
        }
      },
      *transport);
}

// Must run after fill_transport, since some branches test or replace what that step wrote.
void fill_config(ManualNodeDraft& d, const ProtocolConfig& config) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, proto::Shadowsocks>) {
          d.method = c.method;
          d.password = c.password;
          // Parsed shadow-tls options win over the plain plugin fields, which are read only when
          // there are none.
          if (c.shadow_tls) {
            d.plugin = "shadow-tls";
            d.plugin_opts = shadow_tls_plugin_opts_text(*c.shadow_tls);
          } else {
            d.plugin = c.plugin;
            d.plugin_opts = c.plugin_opts;
          }
        } else if constexpr (std::is_same_v<C, proto::Vmess>) {
          d.uuid = c.uuid;
          d.alter_id = c.alter_id;
          d.security = c.security;
        } else if constexpr (std::is_same_v<C, proto::Vless>) {
          d.uuid = c.uuid;
          d.flow = c.flow;
          d.packet_encoding = c.packet_encoding;
        } else if constexpr (std::is_same_v<C, proto::Trojan> || std::is_same_v<C, proto::AnyTls>) {
          d.password = c.password;
        } else if constexpr (std::is_same_v<C, proto::Hysteria2>) {
          d.password = c.password;
          d.up_mbps = c.up_mbps;
          d.down_mbps = c.down_mbps;
          d.obfs = c.obfs;
          d.obfs_password = c.obfs_password;
        } else if constexpr (std::is_same_v<C, proto::Tuic>) {
          d.uuid = c.uuid;
          d.password = c.password;
          d.congestion_control = c.congestion_control;
          d.udp_relay_mode = c.udp_relay_mode;
          d.zero_rtt_handshake = c.zero_rtt_handshake;
        } else if constexpr (std::is_same_v<C, proto::Socks5>) {
          d.username = c.username;
          d.password = c.password;
        } else if constexpr (std::is_same_v<C, proto::Http>) {
          d.username = c.username;
          d.password = c.password;
          // A path from the transport is kept; the proxy's own path shows only where there is
          // none.
          if (!d.path) d.path = c.path;
        } else if constexpr (std::is_same_v<C, proto::Hysteria>) {
          // Hysteria's auth value shows in the form's password field.
          d.password = c.auth;
          d.up_mbps = c.up_mbps;
          d.down_mbps = c.down_mbps;
          d.obfs = c.obfs;
        } else if constexpr (std::is_same_v<C, proto::ShadowTls>) {
          // The version field also serves Snell; a config holds one alternative at a time, so the
          // two cannot collide.
          d.version = c.version;
          d.password = c.password;
        } else if constexpr (std::is_same_v<C, proto::Ssh>) {
          d.user = c.user;
          d.password = c.password;
          d.private_key = c.private_key;
          d.private_key_passphrase = c.private_key_passphrase;
        } else if constexpr (std::is_same_v<C, proto::Naive>) {
          d.username = c.username;
          d.password = c.password;
          d.quic = c.quic;
        } else if constexpr (std::is_same_v<C, proto::Tor>) {
          d.executable_path = c.executable_path;
        } else if constexpr (std::is_same_v<C, proto::WireGuard>) {
          d.local_address = join_commas(c.local_address);
          d.private_key = c.private_key;
          d.peer_public_key = c.peer_public_key;
          d.pre_shared_key = c.pre_shared_key;
          d.mtu = c.mtu;
        } else if constexpr (std::is_same_v<C, proto::Snell>) {
          // The one secret goes into both fields, psk and password.
          d.psk = c.psk;
          d.password = c.psk;
          d.version = c.version;
          d.obfs = c.obfs_mode;
          // A host from the transport, such as a WebSocket Host header, takes precedence over the
          // obfs host.
          if (!d.host) d.host = c.obfs_host;
        } else if constexpr (std::is_same_v<C, proto::Masque>) {
          d.private_key = c.private_key;
          d.public_key = c.public_key;
          d.ip = c.ip;
          d.ipv6 = c.ipv6;
          d.mtu = c.mtu;
          d.congestion_control = c.congestion_controller;
          // MASQUE's own mode shares the form's transport field.
          d.network = c.network;
        }
      },
      config);
}

}  // namespace

ManualNodeDraft node_to_draft(const ProxyNode& node) {
  ManualNodeDraft d{.protocol = std::string(protocol_name(node.protocol)), .server = node.server, .port = node.port};
  d.name = node.name;
  d.udp = node.udp;
  // TLS off is said outright: the form would otherwise turn it on for the
  // protocols that use it by default.
  if (node.tls) {
    fill_tls(d, *node.tls);
  } else if (form_takes_tls(node.protocol)) {
    // A protocol that takes no TLS from the form keeps the switch as the draft starts with it,
    // rather than an explicit false.
    d.tls = false;
  }
  // Comes before fill_config, which checks d.path and d.host to see whether they are still free.
  fill_transport(d, node.transport);
  fill_config(d, node.config);
  return d;
}

}  // namespace brevanto::subscription
