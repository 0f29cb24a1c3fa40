// Lenient readers of sing-box JSON fields. Files spell one setting several
// ways (`server_port` or `port`) and write values loosely (443 or "443", true
// or "yes"), so each reader takes an object and its keys in order and answers
// the first value it can use; a key whose value it cannot use counts as
// missing. None fails. Keys are compared exactly.
#pragma once
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/node.hpp"
#include "json/value.hpp"

namespace brevanto::subscription {

using JsonKeys = std::initializer_list<std::string_view>;

// "true"/"false", a number as the JSON writer writes it, a string unchanged;
// nothing for null, arrays and objects.
std::optional<std::string> json_scalar_text(const json::Value& value);

// A scalar text that is not empty (white space counts as text).
std::optional<std::string> json_first_text(const json::Value& object, JsonKeys keys);
// An integer 0..65535, or a text of digits with an optional leading "+".
std::optional<std::uint16_t> json_first_u16(const json::Value& object, JsonKeys keys);
// A non-negative integer below 2^32, or the digits a text starts with
// ("100 Mbps" is 100).
std::optional<std::uint32_t> json_first_u32(const json::Value& object, JsonKeys keys);
// A boolean; an integer (0 is false); a text true/yes/1 or false/no/0 in any
// ASCII case.
std::optional<bool> json_first_bool(const json::Value& object, JsonKeys keys);
// A text split at ",", ";" and line feeds (pieces trimmed, empty ones dropped),
// or an array's scalar texts; only a list with at least one item counts.
std::optional<std::vector<std::string>> json_first_text_list(const json::Value& object, JsonKeys keys);

// The scalar texts of an array's elements; other elements dropped.
std::vector<std::string> json_scalar_texts(const json::Value& array);
// One byte per element that is an integer from 0 to 255.
std::vector<std::uint8_t> json_reserved_bytes(const json::Value& array);
// The entries whose values have a scalar text, by key.
std::map<std::string, std::string> json_header_map(const json::Value& object);

// The outbound's `tls` object as a TlsConfig. Without such an object: TLS on
// with nothing else set when `enabled_by_default`, else none. `enabled` false
// gives a disabled record whose other fields are not read.
std::optional<TlsConfig> read_singbox_tls(const json::Value& outbound, bool enabled_by_default);

// The outbound's `transport` object; none without one, tcp for one without a
// type. A type outside tcp, ws, grpc, http and httpupgrade fails with
// "unsupported transport: " and the lower-cased type.
std::expected<std::optional<Transport>, std::string> read_singbox_transport(const json::Value& outbound);

}  // namespace brevanto::subscription
