// Small text steps shared by the configuration builders, the DNS code and the
// system-proxy reading. Pure functions: none fails, logs or keeps state.
// "White space" is Unicode white space; ASCII lower-casing changes only A to Z.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The readers compare and fold names in ASCII case throughout.
#include "base/ascii.hpp"

namespace brevanto::subscription {

// Copies of the texts trimmed at both ends, without those left empty; order kept.
std::vector<std::string> collect_trimmed_non_empty(std::span<const std::string> texts);

// The pieces of `text` between any of the `separators` bytes, trimmed, without
// those left empty; order kept.
std::vector<std::string> split_trimmed_non_empty(std::string_view text, std::string_view separators);

// Trimmed, stripped of every trailing "." (after trimming, not trimmed again),
// ASCII-lower-cased. May be empty.
std::string normalize_domain(std::string_view domain);

// Nothing for a blank entry; otherwise the part after the first "=" (the whole
// entry without one), trimmed and ASCII-lower-cased (possibly empty).
std::optional<std::string> value_after_equals_lower(std::string_view entry);

// The entries of a proxy-server setting ("host:port", or
// "scheme=host:port;..."), split at every ";": the value_after_equals_lower
// of each piece that is not blank, in order.
std::vector<std::string> proxy_server_entries(std::string_view text);

// Text as users and servers hand it over: trimmed, and without the byte-order
// mark that some editors put in front (it is not white space, but no format
// starts with it).
std::string_view trim_input_text(std::string_view text);

}  // namespace brevanto::subscription
