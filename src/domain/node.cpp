/*
 * Maps protocols to and from their names, finds the protocol a config holds, and compares nodes
 * without their measurements. Two constant tables carry the mapping, one indexed by enumeration
 * value and one by variant position, so a change to either order must be made in its table too.
 */
#include "domain/node.hpp"

#include <array>
#include <tuple>

#include "domain/enum_names.hpp"

namespace brevanto {
namespace {

constexpr std::array<std::string_view, k_protocol_count> k_protocol_names = {
    "shadowsocks", "vmess", "vless",     "trojan", "hysteria2", "tuic",   "socks5", "http",   "hysteria",
    "shadowtls",   "ssh",   "naive",     "tor",    "wireguard", "anytls", "snell",  "masque", "unknown",
};

// The Protocol of each ProtocolConfig alternative, in the variant's order.
constexpr std::array<Protocol, std::variant_size_v<ProtocolConfig>> k_config_protocols = {
    Protocol::Unknown,  Protocol::Shadowsocks, Protocol::Vmess,   Protocol::Vless,     Protocol::Trojan,
    Protocol::Hysteria2, Protocol::Tuic,       Protocol::Socks5,  Protocol::Http,      Protocol::Hysteria,
    Protocol::ShadowTls, Protocol::Ssh,        Protocol::Naive,   Protocol::Tor,       Protocol::WireGuard,
    Protocol::AnyTls,   Protocol::Snell,       Protocol::Masque,
};

}  // namespace

// Indexes without a range check, so the value must be one of the enumerators.
std::string_view protocol_name(Protocol protocol) { return k_protocol_names[static_cast<std::size_t>(protocol)]; }

std::optional<Protocol> protocol_from_name(std::string_view name) {
  return value_named<Protocol>(k_protocol_names, name);
}

// The two orders differ: a Vless config has variant index 3, while Protocol::Vless is 2, so
// casting the index would give the wrong protocol.
Protocol protocol_of(const ProtocolConfig& config) { return k_config_protocols[config.index()]; }

std::string normalize_packet_encoding(std::string_view encoding) {
  if (encoding == "packetaddr" || encoding == "xudp") return std::string(encoding);
  return default_packet_encoding();
}

std::string default_packet_encoding() { return "xudp"; }

bool same_apart_from_measurement(const ProxyNode& a, const ProxyNode& b) {
  const auto settings = [](const ProxyNode& n) {
    // std::tie holds references, so no strings are copied; both nodes outlive the comparison.
    return std::tie(n.id, n.name, n.protocol, n.server, n.port, n.tls, n.transport, n.udp, n.config, n.source, n.raw,
                    n.server_dns);
  };
  return settings(a) == settings(b);
}

}  // namespace brevanto
