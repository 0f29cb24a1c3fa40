// Clash and mihomo configurations to nodes: the `proxies` list of each YAML
// document (or a document that is itself a list of entries), every entry read
// on its own. An entry that cannot be used is skipped with its reason; the
// types only mihomo runs ("ssr", "mieru", "openvpn") become opaque nodes that
// carry their YAML text; nodes on a domain get the server resolvers the
// file's DNS section names. Pure: text in, records out.
#pragma once
#include <expected>
#include <string_view>

#include "domain/app_error.hpp"
#include "domain/parse_result.hpp"
#include "json/value.hpp"

namespace brevanto::subscription {

// Most bytes of an entry's YAML text kept in `raw`; a larger entry keeps none.
inline constexpr std::size_t k_max_raw_entry_bytes = 64 * 1024;

// Format clash_yaml. Fails with EmptySubscription, SubscriptionParse ("invalid
// yaml: …", "no `proxies` list found in clash yaml"), TooManyProxyEntries
// (more than 10,000 entries, before any is read) or NoProxiesFound.
std::expected<ParsedSubscription, AppError> import_clash_proxies(std::string_view text);

// The same import for a configuration written as JSON: the document is read
// as the one YAML document it stands for. Fails also with SubscriptionParse
// "clash json: …" when the document holds more values than a YAML document
// may.
std::expected<ParsedSubscription, AppError> import_clash_json(const json::Value& document);

}  // namespace brevanto::subscription
