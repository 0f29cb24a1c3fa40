// Lenient readers of Clash and mihomo YAML values: one setting turns up under
// several keys, as a number or a text of digits, as a list or a comma-separated
// text. Every reader tries its keys in order and takes the first whose value
// it accepts; none fails, they answer nothing instead. Keys are compared
// exactly with a mapping's text keys; a non-mapping has no keys.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/node.hpp"
#include "subscription/yaml_value.hpp"

namespace brevanto::subscription {

using Keys = std::initializer_list<std::string_view>;

// A scalar's text: "true"/"false", integers in decimal, floats in their
// shortest form (".inf", "-.inf", ".nan"), texts unchanged. Nothing for null,
// collections and tagged values.
std::optional<std::string> yaml_scalar_to_string(const yaml::Value& value);

// The first value under `keys` that is a mapping once its tags are removed.
const yaml::Value* yaml_get_mapping(const yaml::Value& map, Keys keys);

// The first non-empty scalar text (not trimmed; tags not looked through).
std::optional<std::string> yaml_get_string(const yaml::Value& map, Keys keys);

// A sequence's scalar texts (others skipped; empty texts kept), or a scalar's
// text split at "," with pieces trimmed and empty ones dropped. Nothing when
// no text results.
std::optional<std::vector<std::string>> yaml_get_string_list(const yaml::Value& map, std::string_view key);

// The scalar texts of a sequence's items, in order; other items skipped.
std::vector<std::string> collect_yaml_scalar_texts(const yaml::Sequence& items);

// A boolean; a text true/yes/1 or false/no/0 in any ASCII case; an integer
// (non-zero or negative is true). Floats are not accepted.
std::optional<bool> yaml_get_bool(const yaml::Value& map, Keys keys);

// An integer 0..65535, or a text of digits with an optional "+" (not trimmed).
std::optional<std::uint16_t> yaml_get_port(const yaml::Value& map, Keys keys);

// A rate in Mbit/s: an integer below 2^32, a text of digits, or a text with a
// unit ("100 Mbps", "1 Gbps", "10 MBps" = 80, "500 Kbps" = 1: never 0 once a
// unit is read).
std::optional<std::uint32_t> yaml_get_mbps(const yaml::Value& map, Keys keys);

// The TLS settings of a Clash proxy entry, or nothing when it has none. With
// `tls_on_by_default` (types that always use TLS), an entry without `tls` has
// TLS on.
std::optional<TlsConfig> read_clash_tls(const yaml::Value& entry, bool tls_on_by_default);

// The protocol a type name stands for, compared in ASCII lower case and not
// trimmed ("ss", "hy2", "wg", "socks", "https" and the full names). Never
// gives Protocol::Unknown.
std::optional<Protocol> parse_protocol_name(std::string_view name);

}  // namespace brevanto::subscription
