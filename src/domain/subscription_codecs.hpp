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
  static void write(TextWriter& w, const SubscriptionSource& s) { Codec<SourceWire>::write(w, source_wire_of(s)); }
};

}  // namespace brevanto::json
