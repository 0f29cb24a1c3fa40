// The protocol readers of the sing-box importer: one outbound object to the
// protocol's settings with the node's TLS and transport, or the reason it is
// skipped. Internal to the importer; import_singbox_outbounds is the entry.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "domain/node.hpp"
#include "json/value.hpp"

namespace brevanto::subscription::singbox {

struct OutboundSettings {
  ProtocolConfig config;
  std::optional<TlsConfig> tls;
  std::optional<Transport> transport;
};

using ReadResult = std::expected<OutboundSettings, std::string>;

// The first element of `peers` when it is an object; WireGuard reads its
// server, port and keys there.
const json::Value* first_peer(const json::Value& outbound);

ReadResult read_singbox_shadowsocks(const json::Value& outbound);
ReadResult read_singbox_vmess(const json::Value& outbound);
ReadResult read_singbox_vless(const json::Value& outbound);
ReadResult read_singbox_trojan(const json::Value& outbound);
ReadResult read_singbox_anytls(const json::Value& outbound);
ReadResult read_singbox_naive(const json::Value& outbound);
ReadResult read_singbox_http(const json::Value& outbound);
ReadResult read_singbox_socks(const json::Value& outbound);
ReadResult read_singbox_hysteria(const json::Value& outbound);
ReadResult read_singbox_hysteria2(const json::Value& outbound);
ReadResult read_singbox_tuic(const json::Value& outbound);
ReadResult read_singbox_shadowtls(const json::Value& outbound);
ReadResult read_singbox_snell(const json::Value& outbound);
ReadResult read_singbox_ssh(const json::Value& outbound);
ReadResult read_singbox_tor(const json::Value& outbound);
ReadResult read_singbox_wireguard(const json::Value& outbound);

}  // namespace brevanto::subscription::singbox
