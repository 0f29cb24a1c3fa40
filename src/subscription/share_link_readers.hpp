// The readers of each share-link scheme and what they share. Internal to the
// share-link module: parse_share_link is the entry point.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/node.hpp"
#include "subscription/query.hpp"
#include "subscription/share_link.hpp"

namespace brevanto::subscription::links {

// Each reader fills `node`, a default-constructed node, and gives the note of
// read_share_link, or gives the reason the link is refused (and `node` is
// left to be thrown away). Nodes are built where they are kept: a node is
// large, and moving it twice per link showed in lists of thousands.
using Result = std::expected<LinkNote, std::string>;

// The fields every link gives; tls and transport are set by the reader.
void fill_node(ProxyNode& node, Protocol protocol, std::string source, std::optional<bool> udp, LinkUrlParts& parts,
               ProtocolConfig config);

// The URL with "{label} url: {error}" on failure.
std::expected<LinkUrl, std::string> read_url(std::string_view text, std::string_view label);

// A link whose user part is its one secret (a password, uuid or key).
struct SecretLink {
  std::string secret;  // the user part, percent-decoded; never empty
  LinkUrlParts parts;
};

// The URL read under `label`, then its decoded user part, refused as
// "{label}: missing {what}" when empty, then the link's parts (no default
// port).
std::expected<SecretLink, std::string> read_secret_link(std::string_view text, std::string_view label,
                                                        std::string_view what);

Result read_vmess(std::string_view text, ProxyNode& node);
Result read_vless(std::string_view text, ProxyNode& node);
Result read_trojan(std::string_view text, ProxyNode& node);
Result read_shadowsocks(std::string_view text, ProxyNode& node);
Result read_hysteria(std::string_view text, ProxyNode& node);
Result read_hysteria2(std::string_view text, ProxyNode& node);
Result read_tuic(std::string_view text, ProxyNode& node);
Result read_anytls(std::string_view text, ProxyNode& node);
Result read_snell(std::string_view text, ProxyNode& node);
Result read_naive(std::string_view text, ProxyNode& node);
Result read_socks(std::string_view text, ProxyNode& node);
Result read_http(std::string_view text, ProxyNode& node);
Result read_ssh(std::string_view text, ProxyNode& node);
Result read_tor(std::string_view text, ProxyNode& node);
Result read_shadowtls(std::string_view text, ProxyNode& node);

}  // namespace brevanto::subscription::links
