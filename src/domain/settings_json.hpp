// JSON forms of the application settings: the object the store file keeps
// under `settings` (keys sorted, as every store object) and the compact text
// that commands return (keys in field order). Both leave out `smart_switch`,
// and `current_node_id` and `clash_api_secret` while they are none.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/settings.hpp"
#include "json/read_error.hpp"
#include "json/value.hpp"

namespace brevanto {

// Reads a stored settings object strictly: exact keys (others skipped), exact
// value types, enumeration names as written; `mixed_port` and then `api_port`
// must be present; every other missing key takes its default. Also reads the
// array form (fields by position, at least three, at most 40). The first
// problem fails the whole record; nothing is reconciled.
std::expected<AppSettings, json::ReadError> deserialize_app_settings(const json::Value& v);

// The store form.
json::Value serialize_settings_value(const AppSettings& settings);
// Puts the store form under `key` of `object`, replacing what was there.
void value_entry_app_settings(json::Value& object, std::string_view key, const AppSettings& settings);

// The command form: one compact object, keys in field order.
std::string serialize_settings_json(const AppSettings& settings);

// The position (0-based, field order) of the field a stored key names, compared
// exactly and with regard to case; none for any other key.
std::optional<std::size_t> app_settings_field_identifier(std::string_view key);

}  // namespace brevanto
