// JSON forms of the node form. The UI sends a form as an object under the
// camelCase keys or as an array of the 47 values in declaration order; the
// program answers it as one compact object. No key is required: a missing or
// null field is absent, and the readers check JSON types and number ranges
// only (whether the form makes a node is for the conversion to judge).
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/node_draft.hpp"
#include "json/read_error.hpp"
#include "json/value.hpp"

namespace brevanto {
namespace json {
class TextWriter;
}

// The index of the form field a key names, 0 (`protocol`) to 46 (`ipv6`), or
// nothing. Exact and case-sensitive: `Port` and the node's `alter_id` name no
// field.
std::optional<std::size_t> manual_node_draft_field_id(std::string_view key);

// An object; keys that name no field are skipped with their values unexamined.
std::expected<ManualNodeDraft, json::ReadError> deserialize_manual_node_draft_map(const json::Value& object);
// An array of up to 47 values; the fields it does not reach are absent
// (`protocol` and `server` empty, `port` 0). A longer array fails once its
// first 47 values have read.
std::expected<ManualNodeDraft, json::ReadError> deserialize_manual_node_draft_seq(const json::Value& array);
// A required form (`draft` of update_node): an object or an array; anything
// else, null included, fails with "... expected struct ManualNodeDraft".
std::expected<ManualNodeDraft, json::ReadError> manual_node_draft_from_value(const json::Value& value);
// An optional form (`node` of the subscription commands): null means none.
std::expected<std::optional<ManualNodeDraft>, json::ReadError> optional_manual_node_draft_from_value(
    const json::Value& value);

// `protocol`, `server` and `port` always, then each present field in
// declaration order; an absent field is left out, never written as null.
void serialize_node_draft_json(json::TextWriter& w, const ManualNodeDraft& draft);
std::string node_draft_to_json(const ManualNodeDraft& draft);  // get_node_draft
// The same keys as a JSON value (sorted).
json::Value node_draft_to_value(const ManualNodeDraft& draft);

}  // namespace brevanto
