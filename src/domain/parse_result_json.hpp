// JSON forms of the parse documents. Command results are compact text with
// keys in the tables' order: a skipped entry writes `name` as null when it has
// none; a node summary leaves out absent `transport` and `extra`; a parse
// result always writes `nodes` (node text form), `skipped` and `format`. The
// value writers give the same keys for documents built as JSON values.
#pragma once
#include <expected>
#include <span>
#include <string>

#include "domain/parse_result.hpp"
#include "json/read_error.hpp"
#include "json/value.hpp"

namespace brevanto {
namespace json {
class TextWriter;
}

void serialize_subscription_format(json::TextWriter& w, SubscriptionFormat format);
void serialize_skipped_entry_json(json::TextWriter& w, const SkippedEntry& entry);
// An array of skipped entries in list order, for the documents that carry
// them under `skipped`.
void serialize_skipped_entries_json(json::TextWriter& w, std::span<const SkippedEntry> entries);
// An array of {"name", "note"} objects in list order, for an import's `notes`.
void serialize_import_notes_json(json::TextWriter& w, std::span<const ImportNote> notes);
void serialize_node_summary_json(json::TextWriter& w, const NodeSummary& summary);
void serialize_parsed_subscription_json(json::TextWriter& w, const ParsedSubscription& parsed);
std::string parsed_subscription_to_json(const ParsedSubscription& parsed);  // parse_subscription_text

json::Value subscription_format_to_value(SubscriptionFormat format);
json::Value skipped_entry_to_value(const SkippedEntry& entry);
json::Value node_summary_to_value(const NodeSummary& summary);
json::Value parsed_subscription_to_value(const ParsedSubscription& parsed);

// A format by its exact name, or an object whose single key is the name.
std::expected<SubscriptionFormat, json::ReadError> subscription_format_from_value(const json::Value& v);

}  // namespace brevanto
