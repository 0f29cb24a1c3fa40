// The readers of each share-link scheme and what they share. Internal to the
// share-link module: parse_share_link is the entry point.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/node.hpp"
#include "subscription/query.hpp"

namespace brevanto::subscription::links {

using Result = std::expected<ProxyNode, std::string>;

// A node with the fields every link gives; tls and transport are set by the reader.
ProxyNode make_node(Protocol protocol, std::string source, std::optional<bool> udp, LinkUrlParts& parts,
                    ProtocolConfig config);

// The URL with "{label} url: {error}" on failure.
std::expected<LinkUrl, std::string> read_url(std::string_view text, std::string_view label);

Result read_vmess(std::string_view text);
Result read_vless(std::string_view text);
Result read_trojan(std::string_view text);
Result read_shadowsocks(std::string_view text);
Result read_hysteria(std::string_view text);
Result read_hysteria2(std::string_view text);
Result read_tuic(std::string_view text);
Result read_anytls(std::string_view text);
Result read_snell(std::string_view text);
Result read_naive(std::string_view text);
Result read_socks(std::string_view text);
Result read_http(std::string_view text);
Result read_ssh(std::string_view text);
Result read_tor(std::string_view text);
Result read_shadowtls(std::string_view text);

}  // namespace brevanto::subscription::links
