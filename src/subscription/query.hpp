// Readers of the pieces of a share link: the query map, the common TLS keys,
// the authority-form reading with its messages, Shadowsocks host:port
// splitting, uTLS fingerprint names, JSON object payloads, and the small value
// readers several schemes share. Pure functions; failures are message texts.
#pragma once
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/port_text.hpp"
#include "domain/node.hpp"
#include "subscription/share_uri.hpp"

namespace brevanto::subscription {

// Key to value, keys in ascending byte order, one value per key. A link
// carries a handful of keys: a flat list costs one allocation where a tree
// costs one per key.
using QueryMap = std::vector<std::pair<std::string, std::string>>;

// Form-encoded query: pieces split at "&" (empty ones skipped), each at its
// first "="; "+" is a space, %XX escapes decoded, invalid UTF-8 becomes U+FFFD;
// a repeated key keeps its last value.
QueryMap query_map(std::string_view query);

// The value of `key`, or nullptr.
const std::string* query_get(const QueryMap& query, std::string_view key);
// The value of the first of `keys` that is present (even when empty).
std::optional<std::string> query_first(const QueryMap& query, std::initializer_list<std::string_view> keys);
// Like query_first, but an empty value counts as absent.
std::optional<std::string> query_first_non_empty(const QueryMap& query, std::initializer_list<std::string_view> keys);
// A flag value: exactly "true" or "1" is true (`any_case`: "true" in any ASCII case).
bool is_true_flag(std::string_view value, bool any_case = false);
// The flag under the first present key; absent when none is present.
std::optional<bool> query_flag(const QueryMap& query, std::initializer_list<std::string_view> keys,
                               bool any_case = false);

// TLS from "tls" (exactly "true" or "1"; any other value: none), "sni" else
// "peer", "insecure" else "allowInsecure". Without "tls", TLS only when
// `tls_by_default`. Fills enabled, server_name and insecure only.
std::optional<TlsConfig> share_link_tls_options(const QueryMap& query, bool tls_by_default);

struct LinkUrlParts {
  LinkUrl url;  // as read, but its host has moved into `host`
  std::string host;  // as LinkUrl gives it (IPv6 in brackets)
  std::uint16_t port = 0;
  std::string name;  // the decoded fragment, else label-host-port
  QueryMap query;
};

// The authority form of a link: "{label} url: {error}", "{label}: missing
// host", "{label}: missing port" (only without `default_port`).
std::expected<LinkUrlParts, std::string> parse_link_url(std::string_view text, std::string_view label,
                                                        std::optional<std::uint16_t> default_port);

// The host, port, name and query of a parsed URL, with the messages of
// parse_link_url after its first step; `name_prefix` begins the default name.
std::expected<LinkUrlParts, std::string> link_url_parts(LinkUrl url, std::string_view label,
                                                        std::optional<std::uint16_t> default_port,
                                                        std::string_view name_prefix);

// The name a link without fragment gets: "{prefix}-{host}-{port}".
std::string default_link_name(std::string_view prefix, std::string_view host, std::uint16_t port);

struct HostPort {
  std::string host;  // an IPv6 address without its brackets
  std::uint16_t port = 0;
};

// "host:port" split at the last ":", or "[v6]:port". Messages: "ss: invalid
// ipv6 hostport", "ss: missing port", "ss: invalid port".
std::expected<HostPort, std::string> split_ss_host_port(std::string_view text);

// Trimmed, ASCII-lower-cased, and kept only when it is a known uTLS
// fingerprint name.
std::optional<std::string> normalize_utls_fingerprint(std::string_view text);

// The text itself, or its Base64 decoding, when it holds a JSON object with
// at least one key: re-written compact with keys sorted at every level.
std::optional<std::string> json_object_text(std::string_view text);

// The first present of three keys (a present key ends the search), its first
// white-space-separated word read as an unsigned 32-bit decimal with an
// optional "+".
std::optional<std::uint32_t> query_u32_any(const QueryMap& query, std::string_view a, std::string_view b,
                                           std::string_view c);

// `service_name` when given, else the query's "service_name".
std::optional<std::string> query_service_name(std::optional<std::string> service_name, const QueryMap& query);

// Split at ",", each piece trimmed, empty pieces dropped.
std::vector<std::string> split_comma_list(std::string_view text);

}  // namespace brevanto::subscription
