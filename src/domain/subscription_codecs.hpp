// Codecs of the subscription records, for documents that carry them (the
// import result's row, the subscription detail's traffic). Include only from
// .cpp files: it pulls in the JSON codecs.
#pragma once
#include "domain/subscription.hpp"
#include "json/codec.hpp"

namespace brevanto {

const json::Enum<CustomConfigKind>& custom_config_kind_enum();
const json::Record<SourceWire>& source_wire_record();
const json::Record<SubscriptionTraffic>& subscription_traffic_record();
const json::Record<Subscription>& subscription_record();
const json::Record<SubscriptionSummary>& subscription_summary_record();
const json::Record<SubscriptionDetail>& subscription_detail_record();
const json::Record<SubscriptionUrl>& subscription_url_record();

// Reads the stored form and decides the source; the decision's failure
// becomes the reading error.
json::Read<SubscriptionSource> read_subscription_source(const json::Value& v);

}  // namespace brevanto

namespace brevanto::json {

template <>
struct Codec<CustomConfigKind> : EnumCodec<CustomConfigKind, &custom_config_kind_enum> {};
template <>
struct Codec<SourceWire> : RecordCodec<SourceWire, &source_wire_record> {};
template <>
struct Codec<SubscriptionTraffic> : RecordCodec<SubscriptionTraffic, &subscription_traffic_record> {};
template <>
struct Codec<Subscription> : RecordCodec<Subscription, &subscription_record> {};
template <>
struct Codec<SubscriptionSummary> : RecordCodec<SubscriptionSummary, &subscription_summary_record> {};
template <>
struct Codec<SubscriptionDetail> : RecordCodec<SubscriptionDetail, &subscription_detail_record> {};
template <>
struct Codec<SubscriptionUrl> : RecordCodec<SubscriptionUrl, &subscription_url_record> {};

// Written in its stored form (SourceWire).
template <>
struct Codec<SubscriptionSource> {
  static Read<SubscriptionSource> read(const Value& v) { return read_subscription_source(v); }
  static Value to_value(const SubscriptionSource& s) { return Codec<SourceWire>::to_value(source_wire_of(s)); }
  // The content is written from the source where it stands: a pasted list's
  // is megabytes, and a copy of it in the stored form is as many fresh pages.
  static void write(TextWriter& w, const SubscriptionSource& s) {
    const std::string* content = source_content(s);
    if (!content) return Codec<SourceWire>::write(w, source_wire_of(s));
    const SourceWire wire = source_wire_of(s, false);
    const auto& rec = source_wire_record();
    constexpr std::string_view k_content = "content";
    const auto write_content = [&] {
      w.key(k_content);
      w.string(*content);
    };
    w.begin_object();
    if (w.layout() == Layout::store) {
      static constexpr std::string_view own[] = {k_content};
      write_record_fields_in_key_order(rec, wire, w, own, [&](std::size_t) { write_content(); });
    } else {
      for (const auto& f : rec.fields()) {
        if (f.key == k_content) {
          write_content();
        } else if (is_field_written(f, wire)) {
          w.key(f.key);
          f.write(wire, w);
        }
      }
    }
    w.end_object();
  }
};

}  // namespace brevanto::json
