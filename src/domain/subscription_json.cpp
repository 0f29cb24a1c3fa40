/*
 * Describes the subscription records as tables of keys and members, from which their readers and
 * writers work. The codecs in subscription_codecs.hpp call the table functions; the functions
 * further down hand their argument to the json helpers, which find the codec by type. A source
 * takes a detour: it is read as a SourceWire and then decided by subscription_source_from_wire.
 * The tables are function-local statics built on first use, so no order of initialization between
 * files matters.
 */
#include "domain/subscription_json.hpp"

#include "domain/json_forms.hpp"
#include "domain/node_draft_codecs.hpp"
#include "domain/parse_result_codecs.hpp"
#include "domain/subscription_codecs.hpp"

namespace brevanto {

using json::defaulted;
using json::optional;
using json::optional_null;
using json::Record;
using json::required;
using json::Value;

namespace {

template <class R, class M>
json::Field<R> opt(std::string_view key, std::optional<M> R::*member) {
  // seq_default matters to the array form: a field past the array's end keeps its default instead
  // of failing the read.
  return optional(key, member).seq_default();
}

template <class T>
std::string list_to_json(std::span<const T> items) {
  // All items go through one writer, so no text per item is built and joined. An empty span gives
  // [].
  json::TextWriter w;
  w.begin_array();
  for (const auto& item : items) json::write_json(w, item);
  w.end_array();
  return w.take();
}

}  // namespace

const json::Enum<CustomConfigKind>& custom_config_kind_enum() {
  // The count must equal the number of names in custom_config_kind_name, here for the values 0 to
  // 2; a new enumerator needs both changed.
  static const auto e = json::enum_from_names(&custom_config_kind_name, 3);
  return e;
}

const Record<SourceWire>& source_wire_record() {
  using S = SourceWire;
  // A field's position is part of the format: it sets the order in compact text and the place in
  // the array form, so a new key belongs at the end, as opt. With kind alone required, ["url",
  // "u"] reads as kind and url, the other five absent.
  static const Record<S> r("struct SourceWire", {
                                                    required("kind", &S::kind),
                                                    opt("url", &S::url),
                                                    opt("path", &S::path),
                                                    opt("content", &S::content),
                                                    opt("uri", &S::uri),
                                                    opt("profile", &S::profile),
                                                    opt("config_kind", &S::config_kind),
                                                });
  return r;
}

const Record<SubscriptionTraffic>& subscription_traffic_record() {
  using T = SubscriptionTraffic;
  // With no required field, both {} and [] read as a record without figures, and [100, 200] as
  // upload 100 and download 200.
  static const Record<T> r("struct SubscriptionTraffic", {
                                                              opt("upload", &T::upload),
                                                              opt("download", &T::download),
                                                              opt("total", &T::total),
                                                              opt("quota_remaining", &T::quota_remaining),
                                                              opt("expire", &T::expire),
                                                              opt("expire_text", &T::expire_text),
                                                          });
  return r;
}

// The array form needs the first six values; from `format` on, an array that
// has ended leaves the defaults.
const Record<Subscription>& subscription_record() {
  using S = Subscription;
  // source goes through its own codec, so an unknown kind there fails the whole subscription. The
  // fields after enabled differ in what absence means: opt leaves no value, defaulted keeps the
  // member's initializer, such as 1440 for the interval. A stored interval of 0 is not absence and
  // stays 0.
  static const Record<S> r("struct Subscription",
                           {
                               required("id", &S::id),
                               required("name", &S::name),
                               required("source", &S::source),
                               required("last_update", &S::last_update),
                               required("node_count", &S::node_count),
                               required("enabled", &S::enabled),
                               opt("format", &S::format),
                               defaulted("skipped_count", &S::skipped_count),
                               defaulted("via_proxy", &S::via_proxy),
                               defaulted("auto_update", &S::auto_update),
                               defaulted("auto_update_interval_min", &S::auto_update_interval_min),
                               opt("traffic", &S::traffic),
                               opt("user_agent", &S::user_agent),
                           });
  return r;
}

const Record<SubscriptionSummary>& subscription_summary_record() {
  using S = SubscriptionSummary;
  // source_kind and custom_kind are separate fields, and nothing here compares them; whoever fills
  // the row must set both from the same source. The interval is likewise written as held.
  static const Record<S> r("struct SubscriptionSummary",
                           {
                               required("id", &S::id),
                               required("name", &S::name),
                               required("source_kind", &S::source_kind),
                               required("source_display", &S::source_display),
                               optional("custom_kind", &S::custom_kind),
                               required("last_update", &S::last_update),
                               required("node_count", &S::node_count),
                               required("enabled", &S::enabled),
                               optional_null("format", &S::format),
                               required("skipped_count", &S::skipped_count),
                               required("auto_update", &S::auto_update),
                               required("auto_update_interval_min", &S::auto_update_interval_min),
                               opt("traffic", &S::traffic),
                               opt("node_summary", &S::node_summary),
                           });
  return r;
}

const Record<SubscriptionDetail>& subscription_detail_record() {
  using D = SubscriptionDetail;
  // The two sorts of optional give the editor a fixed part and a varying part. A detail that holds
  // only content is written with "url":null and "path":null beside it, and without uri or node
  // keys.
  static const Record<D> r("struct SubscriptionDetail",
                           {
                               required("id", &D::id),
                               required("name", &D::name),
                               required("source_kind", &D::source_kind),
                               opt("custom_kind", &D::custom_kind),
                               optional_null("url", &D::url),
                               optional_null("path", &D::path),
                               opt("content", &D::content),
                               opt("uri", &D::uri),
                               opt("node", &D::node),
                               required("last_update", &D::last_update),
                               required("node_count", &D::node_count),
                               required("enabled", &D::enabled),
                               optional_null("format", &D::format),
                               required("skipped_count", &D::skipped_count),
                               required("via_proxy", &D::via_proxy),
                               required("auto_update", &D::auto_update),
                               required("auto_update_interval_min", &D::auto_update_interval_min),
                               opt("traffic", &D::traffic),
                               opt("user_agent", &D::user_agent),
                           });
  return r;
}

const Record<SubscriptionUrl>& subscription_url_record() {
  static const Record<SubscriptionUrl> r("struct SubscriptionUrl", {
                                                                        required("id", &SubscriptionUrl::id),
                                                                        required("url", &SubscriptionUrl::url),
                                                                    });
  return r;
}

// Two steps can fail: the wire record checks keys and JSON types, then the decision looks at the
// kind. Kind "ftp" with no matching profile or path passes the first and fails the second.
json::Read<SubscriptionSource> read_subscription_source(const Value& v) {
  auto wire = json::Codec<SourceWire>::read(v);
  if (!wire) return std::unexpected(wire.error());
  auto source = subscription_source_from_wire(*wire);
  if (!source) return std::unexpected(json::ReadError{std::move(source.error())});
  // Moved out because the content may be megabytes.
  return std::move(*source);
}

// ---------------------------------------------------------------------------
// Store form.

Value serialize_subscription_value(const Subscription& subscription) { return json::value_of(subscription); }
// The codec builds the whole SourceWire here, content included; that copy is avoided only when
// writing text.
Value serialize_source_wire(const SubscriptionSource& source) { return json::value_of(source); }
Value source_wire_to_value(const SourceWire& wire) { return json::value_of(wire); }
Value serialize_subscription_traffic_value(const SubscriptionTraffic& traffic) { return json::value_of(traffic); }

Value subscription_list_to_value(const SharedList<Subscription>& subscriptions) {
  Value list = Value::array();
  // A reference into list itself, so the pushes below fill the value that is returned.
  auto& items = list.get_ref<Value::array_t&>();
  items.reserve(subscriptions.size());
  for (const auto& s : subscriptions) items.push_back(serialize_subscription_value(s));
  return list;
}

void value_entry_subscriptions(Value& object, std::string_view key, const SharedList<Subscription>& subscriptions) {
  object[std::string(key)] = subscription_list_to_value(subscriptions);
}

void value_entry_source_wire(Value& object, std::string_view key, const SubscriptionSource& source) {
  object[std::string(key)] = serialize_source_wire(source);
}

void value_entry_opt_subscription_traffic(Value& object, std::string_view key,
                                          const std::optional<SubscriptionTraffic>& traffic) {
  // The two empty cases stay distinct: null for no record, {} for a record without figures.
  object[std::string(key)] = traffic ? serialize_subscription_traffic_value(*traffic) : Value(nullptr);
}

std::expected<Subscription, json::ReadError> deserialize_subscription_map(const Value& value) {
  return json::Codec<Subscription>::read(value);
}

std::expected<SourceWire, json::ReadError> deserialize_source_wire_map(const Value& value) {
  // Stops at the wire record: an unknown kind is accepted here and fails only in
  // subscription_source_from_wire.
  return json::Codec<SourceWire>::read(value);
}

std::expected<SubscriptionTraffic, json::ReadError> deserialize_subscription_traffic_map(const Value& value) {
  // Expects an object or an array; an entry that value_entry_opt_subscription_traffic put as null
  // has to be told apart by the caller beforehand.
  return json::Codec<SubscriptionTraffic>::read(value);
}

// ---------------------------------------------------------------------------
// UI form.

void serialize_subscription_summary(json::TextWriter& w, const SubscriptionSummary& row) { json::write_json(w, row); }
std::string subscription_summary_to_json(const SubscriptionSummary& row) { return json::text_of(row); }
void serialize_subscription_view(json::TextWriter& w, const SubscriptionDetail& detail) { json::write_json(w, detail); }
std::string subscription_detail_to_json(const SubscriptionDetail& detail) { return json::text_of(detail); }
std::string subscription_summary_list_to_json(std::span<const SubscriptionSummary> rows) { return list_to_json(rows); }
Value subscription_summary_to_value(const SubscriptionSummary& row) { return json::value_of(row); }

// The writer is the caller's and the record goes in at its current place, so inside an object the
// key must already have been written.
void serialize_subscription_traffic(json::TextWriter& w, const SubscriptionTraffic& traffic) {
  json::write_json(w, traffic);
}

void serialize_subscription_url_json(json::TextWriter& w, const SubscriptionUrl& row) { json::write_json(w, row); }
std::string subscription_url_list_to_json(std::span<const SubscriptionUrl> rows) { return list_to_json(rows); }

void serialize_subscription_json(json::TextWriter& w, const Subscription& subscription) {
  // The source's content goes from the subscription to the writer without a copy into a
  // SourceWire. The nested source's keys follow w.layout(): sorted for Layout::store, in record
  // order otherwise.
  json::write_json(w, subscription);
}
std::string subscription_to_json(const Subscription& subscription) { return json::text_of(subscription); }

}  // namespace brevanto
