// JSON forms of the subscription records. The store file takes JSON values
// (keys sorted); the UI takes compact text with keys in the records' order.
// Absent optional values are left out, except the list row's `format`, which
// is null when absent. The stored readers accept an object or the array form
// (field values in declaration order) and check JSON types and ranges; the
// source is decided at once from its stored form.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/shared_list.hpp"
#include "domain/subscription.hpp"
#include "json/read_error.hpp"
#include "json/value.hpp"

namespace brevanto {
namespace json {
class TextWriter;
}

// ---------------------------------------------------------------------------
// Store form.

// `id`, `name`, `source`, `last_update`, `node_count`, `enabled`,
// `skipped_count`, `via_proxy`, `auto_update`, `auto_update_interval_min`
// always; `format`, `traffic` and `user_agent` only when present.
json::Value serialize_subscription_value(const Subscription& subscription);
// The source in its stored form, absent keys left out.
json::Value serialize_source_wire(const SubscriptionSource& source);
json::Value source_wire_to_value(const SourceWire& wire);
// Only the present figures; none present gives {}.
json::Value serialize_subscription_traffic_value(const SubscriptionTraffic& traffic);
json::Value subscription_list_to_value(const SharedList<Subscription>& subscriptions);

// Entry writers: put the value under `key` of `object`, replacing what was
// there. An absent traffic record is put as null; the subscription writer
// itself leaves the key out instead.
void value_entry_subscriptions(json::Value& object, std::string_view key,
                               const SharedList<Subscription>& subscriptions);
void value_entry_source_wire(json::Value& object, std::string_view key, const SubscriptionSource& source);
void value_entry_opt_subscription_traffic(json::Value& object, std::string_view key,
                                          const std::optional<SubscriptionTraffic>& traffic);

// A stored subscription. Missing `id`, `name`, `source`, `last_update`,
// `node_count` or `enabled` fails (an array needs these six values); the
// others take their defaults; null counts as absent only for `format`,
// `traffic` and `user_agent`. An unknown source kind fails with the source's
// own text.
std::expected<Subscription, json::ReadError> deserialize_subscription_map(const json::Value& value);
// `kind` required, the other six texts optional.
std::expected<SourceWire, json::ReadError> deserialize_source_wire_map(const json::Value& value);
// Every figure optional; null is absent.
std::expected<SubscriptionTraffic, json::ReadError> deserialize_subscription_traffic_map(const json::Value& value);

// ---------------------------------------------------------------------------
// UI form.

void serialize_subscription_summary(json::TextWriter& w, const SubscriptionSummary& row);
std::string subscription_summary_to_json(const SubscriptionSummary& row);
// list_subscriptions, activate_subscription: an array of rows.
std::string subscription_summary_list_to_json(std::span<const SubscriptionSummary> rows);
json::Value subscription_summary_to_value(const SubscriptionSummary& row);
// The present figures in declaration order; none present gives {}.
void serialize_subscription_traffic(json::TextWriter& w, const SubscriptionTraffic& traffic);
// get_subscription: keys in declaration order; `url`, `path` and `format` are
// null when absent, the other optional keys left out.
void serialize_subscription_view(json::TextWriter& w, const SubscriptionDetail& detail);
std::string subscription_detail_to_json(const SubscriptionDetail& detail);
void serialize_subscription_url_json(json::TextWriter& w, const SubscriptionUrl& row);
std::string subscription_url_list_to_json(std::span<const SubscriptionUrl> rows);  // list_subscription_urls

// The stored record as compact text, keys in declaration order.
void serialize_subscription_json(json::TextWriter& w, const Subscription& subscription);
std::string subscription_to_json(const Subscription& subscription);

}  // namespace brevanto
