// sing-box JSON to nodes: a whole configuration (its `outbounds`), a bare
// array of outbounds, or one outbound object. Every proxy outbound of a known
// protocol becomes a node; selectors, direct, block and the rest are skipped
// with their reason, as is every outbound that cannot be read. Pure.
#pragma once
#include <expected>
#include <optional>
#include <string_view>

#include "domain/app_error.hpp"
#include "domain/parse_result.hpp"
#include "json/value.hpp"

namespace brevanto::subscription {

// Largest JSON text the importers read.
inline constexpr std::size_t k_max_json_text_bytes = 16 * 1024 * 1024;

// Format singbox_json. Fails with EmptySubscription, SubscriptionParse
// ("invalid json: …", "no sing-box outbounds found"), TooManyProxyEntries
// (a list of more than 10,000 outbounds, before any is read) or
// NoProxiesFound.
std::expected<ParsedSubscription, AppError> import_singbox_outbounds(std::string_view text);
// The same import over an already parsed document.
std::expected<ParsedSubscription, AppError> import_singbox_document(const json::Value& document);

// The same import for a text that is a whole configuration with an
// `outbounds` array, read outbound by outbound (a few runs side by side)
// from simdjson's flat parse rather than from one tree of the whole text.
// Nothing for a text of any other shape, too large or not JSON: the parse
// into a tree and import_singbox_document decide those, and word any error.
std::optional<std::expected<ParsedSubscription, AppError>> import_singbox_configuration_text(std::string_view text);

// True for an object whose `type` is one of the non-proxy outbound types, or
// a known protocol with a `server`, `server_port` or `tag` key; "tor" and
// "wireguard" need none of those.
bool looks_like_singbox_outbound(const json::Value& object);

// The JSON reader as every importer uses it: the size bound, then
// "invalid json: " and the reader's message.
std::expected<json::Value, AppError> parse_subscription_json(std::string_view text);

}  // namespace brevanto::subscription
