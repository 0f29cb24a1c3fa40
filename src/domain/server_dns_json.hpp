// JSON forms of ServerDns: an object with "nameservers" and, when present,
// "host"; also read from the array form [nameservers, host?].
#pragma once
#include <expected>

#include "domain/server_dns.hpp"
#include "json/read_error.hpp"
#include "json/value.hpp"

namespace brevanto {
namespace json {
class TextWriter;
}

// The node reader turns a null `server_dns` into an absent one before calling.
std::expected<ServerDns, json::ReadError> deserialize_server_dns(const json::Value& value);
json::Value server_dns_to_value(const ServerDns& dns);
void serialize_server_dns_json(json::TextWriter& w, const ServerDns& dns);

}  // namespace brevanto
