/*
 * Holds the field tables for the results of parsing a subscription and the thin functions that
 * write them as text or as JSON values. Most writers hand their argument to json::write_json or
 * json::value_of, which reach the tables through the Codec specialisations in
 * parse_result_codecs.hpp. A change to a table therefore shows in both forms, and also wherever a
 * record is nested in another, as skipped entries are in a parse result.
 */
#include "domain/parse_result_json.hpp"

#include "domain/json_forms.hpp"
#include "domain/node_codecs.hpp"
#include "domain/parse_result_codecs.hpp"

namespace brevanto {

using json::optional;
using json::optional_null;
using json::Record;
using json::required;
using json::Value;

const json::Enum<SubscriptionFormat>& subscription_format_enum() {
  // Names come from subscription_format_name for the numbers 0 up to the count, so a new format
  // needs its enumerator, its name and a higher count together.
  static const auto e = json::enum_from_names(&subscription_format_name, k_subscription_format_count);
  return e;
}

const Record<SkippedEntry>& skipped_entry_record() {
  // Unlike `optional`, which leaves an absent field out, `optional_null` keeps the key and writes
  // null, so `name` is present in each entry written.
  static const Record<SkippedEntry> r("struct SkippedEntry", {
                                                                 optional_null("name", &SkippedEntry::name),
                                                                 required("reason", &SkippedEntry::reason),
                                                             });
  return r;
}

const Record<ImportNote>& import_note_record() {
  static const Record<ImportNote> r("struct ImportNote", {
                                                             required("name", &ImportNote::name),
                                                             required("note", &ImportNote::note),
                                                         });
  return r;
}

const Record<NodeSummary>& node_summary_record() {
  using S = NodeSummary;
  static const Record<S> r("struct NodeSummary", {
                                                     required("protocol", &S::protocol),
                                                     required("server", &S::server),
                                                     required("port", &S::port),
                                                     required("tls", &S::tls),
                                                     optional("transport", &S::transport).seq_default(),
                                                     optional("extra", &S::extra).seq_default(),
                                                 });
  return r;
}

const Record<ParsedSubscription>& parsed_subscription_record() {
  using P = ParsedSubscription;
  // The `notes` member is not in this table, so the parse result's text and value forms do not
  // carry it; serialize_import_notes_json writes notes for a document that wants them.
  static const Record<P> r("struct ParsedSubscription", {
                                                            required("nodes", &P::nodes),
                                                            required("skipped", &P::skipped),
                                                            required("format", &P::format),
                                                        });
  return r;
}

void serialize_subscription_format(json::TextWriter& w, SubscriptionFormat format) { json::write_json(w, format); }
void serialize_skipped_entry_json(json::TextWriter& w, const SkippedEntry& entry) { json::write_json(w, entry); }

// Takes a span, so the caller can pass any contiguous run of entries. It writes only the array, []
// when there are none; the key before it is the caller's task.
void serialize_skipped_entries_json(json::TextWriter& w, std::span<const SkippedEntry> entries) {
  w.begin_array();
  for (const auto& e : entries) json::write_json(w, e);
  w.end_array();
}

void serialize_import_notes_json(json::TextWriter& w, std::span<const ImportNote> notes) {
  w.begin_array();
  for (const auto& n : notes) json::write_json(w, n);
  w.end_array();
}

void serialize_node_summary_json(json::TextWriter& w, const NodeSummary& summary) { json::write_json(w, summary); }

void serialize_parsed_subscription_json(json::TextWriter& w, const ParsedSubscription& parsed) {
  json::write_json(w, parsed);
}

std::string parsed_subscription_to_json(const ParsedSubscription& parsed) {
  // Room for the whole answer at once, a little more than it takes: grown by
  // doubling, the answer for 10,000 nodes (6 MB) was copied a dozen times and
  // filled twice its size of fresh pages. Room never written costs no page.
  std::size_t room = 1024;
  // A node with a 10-byte name, a 15-byte server and no raw text adds 768 + 2 * 25 = 818 bytes, so
  // it alone makes 1842 with the starting 1024. Doubling the text lengths leaves room for escapes
  // such as \" that take two bytes. This is an estimate and no limit: skipped entries are not
  // counted beyond the starting amount.
  for (const auto& node : parsed.nodes)
    room += 768 + 2 * (node.name.size() + node.server.size() + (node.raw ? node.raw->size() : 0));
  json::TextWriter w;
  w.reserve(room);
  json::write_json(w, parsed);
  return w.take();
}

Value subscription_format_to_value(SubscriptionFormat format) { return json::value_of(format); }
Value skipped_entry_to_value(const SkippedEntry& entry) { return json::value_of(entry); }
Value node_summary_to_value(const NodeSummary& summary) { return json::value_of(summary); }
Value parsed_subscription_to_value(const ParsedSubscription& parsed) { return json::value_of(parsed); }

std::expected<SubscriptionFormat, json::ReadError> subscription_format_from_value(const Value& v) {
  return subscription_format_enum().read(v);
}

}  // namespace brevanto
