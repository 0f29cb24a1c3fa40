// Any subscription text a user or server brings, whatever its format: sing-box
// JSON, Clash JSON or YAML, a share-link list, or any of these in Base64. The
// format is decided by cheap tests on the text, then one importer reads it.
// Pure: text in, records out.
#pragma once
#include <expected>
#include <string_view>

#include "domain/app_error.hpp"
#include "domain/parse_result.hpp"

namespace brevanto::subscription {

// The nodes, skipped entries and format of a text. Fails with
// EmptySubscription, SubscriptionParse ("invalid json: …", "clash json: …",
// "unable to detect format (expected sing-box JSON, Clash YAML/JSON, or proxy
// URI list)") or the failure of the importer the text was given to.
std::expected<ParsedSubscription, AppError> parse_subscription_content(std::string_view text);

// A line that begins (ASCII case ignored) with one of the common share-link
// schemes: ss, vmess, vless, trojan, hy, hy2, hysteria, hysteria2, tuic,
// socks, socks5, http, https, shadowtls, ssh, naive, naive+https, naive+quic,
// tor, anytls, snell. The line is taken as given.
bool is_share_link_line(std::string_view line);
// One of the first five non-blank, non-comment lines (trimmed) is a share link.
bool looks_like_link_list(std::string_view text);
// Any line, trimmed, is a share link.
bool has_share_link_line(std::string_view text);
// The first 400 characters hold a Clash top-level key: "proxies:",
// "proxies :", "proxy-groups:", "mixed-port:", or "port:" together with
// "socks-port:" or "allow-lan:".
bool looks_like_clash_yaml(std::string_view text);

}  // namespace brevanto::subscription
