// The protocol readers of the Clash importer: one entry (a YAML mapping whose
// name, type, server, port and udp the importer has read) to the protocol's
// settings, TLS and transport, or the reason the entry is skipped. Internal
// to the Clash importer; import_clash_proxies is the entry point.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/node.hpp"
#include "subscription/yaml_value.hpp"

namespace brevanto::subscription::clash {

struct EntrySettings {
  ProtocolConfig config;
  std::optional<TlsConfig> tls;
  Transport transport = transport::Tcp{};
};

using ReadResult = std::expected<EntrySettings, std::string>;

// `type` is the entry's type as written (HTTPS turns TLS on by default).
ReadResult read_protocol(Protocol protocol, const yaml::Value& entry, std::string_view type);

ReadResult read_shadowsocks(const yaml::Value& entry);
ReadResult read_vmess(const yaml::Value& entry);
ReadResult read_vless(const yaml::Value& entry);
ReadResult read_trojan(const yaml::Value& entry);
ReadResult read_hysteria2(const yaml::Value& entry);
ReadResult read_tuic(const yaml::Value& entry);
ReadResult read_hysteria(const yaml::Value& entry);
ReadResult read_anytls(const yaml::Value& entry);
ReadResult read_snell(const yaml::Value& entry);
ReadResult read_naive(const yaml::Value& entry);
ReadResult read_shadowtls(const yaml::Value& entry);
ReadResult read_socks5(const yaml::Value& entry);
ReadResult read_http(const yaml::Value& entry, std::string_view type);
ReadResult read_ssh(const yaml::Value& entry);
ReadResult read_wireguard(const yaml::Value& entry);
ReadResult read_masque(const yaml::Value& entry);
ReadResult read_tor(const yaml::Value& entry);

// `network` (or `net`; "tcp" when missing) and its option mapping. Fails with
// "unsupported transport: " and the lower-cased network.
std::expected<Transport, std::string> read_clash_transport(const yaml::Value& entry);

// "key=value" for a pair of scalars, both sides escaped for plugin options;
// nothing when either side is not a scalar.
std::optional<std::string> yaml_option_pair(const yaml::Value& key, const yaml::Value& value);
// One piece per pair yaml_option_pair accepts, in the mapping's order.
std::vector<std::string> collect_plugin_opt_pairs(const yaml::Mapping& mapping);

// The address with "/32" (IPv4) or "/128" (IPv6) when it has no prefix length.
std::string wireguard_address_with_prefix(std::string_view address);
// The elements that are integers from 0 to 255, in order.
std::vector<std::uint8_t> yaml_reserved_bytes(const yaml::Sequence& items);

}  // namespace brevanto::subscription::clash
