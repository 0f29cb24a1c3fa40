// Small text steps shared by the configuration builders, the DNS code and the
// system-proxy reading. Pure functions: none fails, logs or keeps state.
// "White space" is Unicode white space; ASCII lower-casing changes only A to Z.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto::subscription {

// Copies of the texts trimmed at both ends, without those left empty; order kept.
std::vector<std::string> collect_trimmed_non_empty(std::span<const std::string> texts);

// Trimmed, stripped of every trailing "." (after trimming, not trimmed again),
// ASCII-lower-cased. May be empty.
std::string normalize_domain(std::string_view domain);

// Nothing for a blank entry; otherwise the part after the first "=" (the whole
// entry without one), trimmed and ASCII-lower-cased (possibly empty).
std::optional<std::string> value_after_equals_lower(std::string_view entry);

// Walks a proxy-server setting ("host:port", or "scheme=host:port;..."),
// split at every ";": answers the next value_after_equals_lower result and
// moves `rest` past it, skipping pieces that give nothing; nothing at the end.
std::optional<std::string> next_proxy_server_entry(std::string_view& rest);

// Every entry of such a setting, in order.
std::vector<std::string> proxy_server_entries(std::string_view text);

// Text as users and servers hand it over: trimmed, and without the byte-order
// mark that some editors put in front (it is not white space, but no format
// starts with it).
std::string_view trim_input_text(std::string_view text);

// ASCII helpers used throughout the readers.
std::string ascii_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);

}  // namespace brevanto::subscription
