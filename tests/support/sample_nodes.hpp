// Node builders for tests: one config of every protocol with every field set,
// one with only what each requires, and a node with every field present; and
// the typed settings of a node that a test expects to be of one protocol.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "domain/node.hpp"

namespace brevanto::testing {

// Every ProtocolConfig alternative, in the variant's order, all fields set
// (optional ones present, lists not empty).
inline std::vector<ProtocolConfig> full_configs() {
  using namespace proto;
  const ShadowTlsOpts stls{.host = "stls.example.com", .password = "stls-pw", .version = 3, .fingerprint = "chrome"};
  return {
      Unknown{},
      Shadowsocks{.method = "aes-128-gcm", .password = "pw", .plugin = "shadow-tls", .plugin_opts = "host=a;v=3",
                  .shadow_tls = stls},
      Vmess{.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811", .alter_id = 64, .security = "aes-128-gcm"},
      Vless{.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811", .flow = "xtls-rprx-vision",
            .packet_encoding = "packetaddr"},
      Trojan{.password = "trojan-pw"},
      Hysteria2{.password = "hy2", .up_mbps = 100, .down_mbps = 4294967295u, .obfs = "salamander",
                .obfs_password = "obfs-pw"},
      Tuic{.uuid = "u", .password = "p", .congestion_control = "bbr", .udp_relay_mode = "quic",
           .zero_rtt_handshake = true},
      Socks5{.username = "user", .password = "pass"},
      Http{.username = "user", .password = "pass", .path = "/proxy"},
      Hysteria{.auth = "YXV0aA==", .auth_base64 = true, .up_mbps = 10, .down_mbps = 50, .obfs = "xplus"},
      ShadowTls{.version = 255, .password = "stls"},
      Ssh{.user = "root", .password = "pw", .private_key = "-----BEGIN KEY-----\nabc\n-----END KEY-----",
          .private_key_passphrase = "phrase", .host_key = {"ssh-ed25519 AAAA", "ssh-rsa BBBB"}},
      Naive{.username = "n", .password = "p", .quic = true},
      Tor{.executable_path = "/usr/bin/tor", .extra_args = {"--quiet", "--x"}, .data_directory = "/var/tor"},
      WireGuard{.local_address = {"10.0.0.2/32", "fd00::2/128"}, .private_key = "priv", .peer_public_key = "pub",
                .pre_shared_key = "psk", .reserved = {0, 1, 255}, .mtu = 1420},
      AnyTls{.password = "anytls-pw"},
      Snell{.psk = "psk", .version = 3, .userkey = "uk", .reuse = false, .obfs_mode = "tls",
            .obfs_host = "bing.com", .mode = "m"},
      Masque{.private_key = "mpriv", .public_key = "mpub", .ip = "172.16.0.2", .ipv6 = "2606:4700::1",
             .mtu = 70000, .network = "tcp", .congestion_controller = "bbr"},
  };
}

// Every alternative with only its required fields (lists empty, optional
// fields absent, defaults as the record's initialisers give them).
inline std::vector<ProtocolConfig> minimal_configs() {
  using namespace proto;
  return {
      Unknown{},      Shadowsocks{.method = "m", .password = "p"}, Vmess{.uuid = "u"}, Vless{.uuid = "u"},
      Trojan{},       Hysteria2{},                                 Tuic{},             Socks5{},
      Http{},         Hysteria{},                                  ShadowTls{},        Ssh{.user = "u"},
      Naive{},        Tor{.executable_path = "tor"},               WireGuard{},        AnyTls{},
      Snell{},        Masque{},
  };
}

inline ProxyNode full_node() {
  return ProxyNode{
      .id = "0123456789abcdef0123456789abcdef",
      .name = "香港 01 \"quoted\"",
      .server = "hk.example.com",
      .protocol = Protocol::Vless,
      .port = 443,
      .udp = true,
      .tls = TlsConfig{.enabled = true,
                       .server_name = "sni.example.com",
                       .insecure = false,
                       .alpn = {{"h2", "http/1.1"}},
                       .utls_fingerprint = "chrome",
                       .reality_public_key = "rpk",
                       .reality_short_id = "0123"},
      .transport = Transport(
          transport::Ws{.path = "/ws", .headers = {{{"Host", "cdn.example.com"}}}, .max_early_data = 2048}),
      .config = proto::Vless{.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811", .flow = "xtls-rprx-vision"},
      .source = "subscription",
      .raw = "vless://b831381d@hk.example.com:443",
      .latency_ms = 120,
      .latency_at = 1700000000,
      .server_dns = ServerDns{.nameservers = {"tls://1.1.1.1", "8.8.8.8"}, .host = "203.0.113.5"},
  };
}

// A node with only the six required fields.
inline ProxyNode minimal_node() {
  return ProxyNode{.id = "id", .name = "n", .server = "s", .protocol = Protocol::Trojan, .port = 1,
                   .config = proto::Trojan{.password = "pw"}};
}

// The node's settings as protocol T; a node of another protocol fails the test
// and gives T's defaults.
template <class T>
T config_of(const ProxyNode& node) {
  const T* config = std::get_if<T>(&node.config);
  EXPECT_NE(config, nullptr) << node.name;
  return config ? *config : T{};
}

}  // namespace brevanto::testing
