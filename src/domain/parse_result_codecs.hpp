// Codecs of the parse documents, for records that carry them (an import
// result's `skipped`, a row's `node_summary`). Include only from .cpp files:
// it pulls in the JSON codecs.
#pragma once
#include "domain/parse_result.hpp"
#include "json/codec.hpp"

namespace brevanto {

const json::Enum<SubscriptionFormat>& subscription_format_enum();
const json::Record<SkippedEntry>& skipped_entry_record();
const json::Record<ImportNote>& import_note_record();
const json::Record<NodeSummary>& node_summary_record();
const json::Record<ParsedSubscription>& parsed_subscription_record();

}  // namespace brevanto

namespace brevanto::json {

template <>
struct Codec<SubscriptionFormat> : EnumCodec<SubscriptionFormat, &subscription_format_enum> {};
template <>
struct Codec<SkippedEntry> : RecordCodec<SkippedEntry, &skipped_entry_record> {};
template <>
struct Codec<ImportNote> : RecordCodec<ImportNote, &import_note_record> {};
template <>
struct Codec<NodeSummary> : RecordCodec<NodeSummary, &node_summary_record> {};
template <>
struct Codec<ParsedSubscription> : RecordCodec<ParsedSubscription, &parsed_subscription_record> {};

}  // namespace brevanto::json
