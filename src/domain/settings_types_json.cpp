/*
 * Defines the tables that describe how the settings' small types look in JSON, and thin functions
 * that write and read through them. The codec specialisations in settings_types_codecs.hpp name
 * the table functions as template arguments, so value_of and Codec::read come back to the tables
 * defined here. Each table is a function-local static, built on first use, which spares other
 * static objects any dependence on initialisation order across source files. Reading goes by these
 * tables and not by the alias lists the UI texts use.
 */
#include "domain/settings_types_json.hpp"

#include "domain/json_forms.hpp"
#include "domain/settings_types_codecs.hpp"

namespace brevanto {

using json::defaulted;
using json::Record;
using json::required;
using json::Value;

// The 3 is the number of CaptureMode values and has to follow the enumeration and its name table
// when a value is added. The same holds for the counts in the next three functions.
const json::Enum<CaptureMode>& capture_mode_enum() {
  static const auto e = json::enum_from_names(&capture_mode_name, 3);
  return e;
}
const json::Enum<OutboundMode>& outbound_mode_enum() {
  static const auto e = json::enum_from_names(&outbound_mode_name, 3);
  return e;
}
const json::Enum<TrayIconStyle>& tray_icon_style_enum() {
  static const auto e = json::enum_from_names(&tray_icon_style_name, 10);
  return e;
}
// Built from auto_select_mode_name, which gives a single name per value. Aliases such as "urltest"
// belong to parse_auto_select_mode and are not handed to this table.
const json::Enum<AutoSelectMode>& auto_select_mode_enum() {
  static const auto e = json::enum_from_names(&auto_select_mode_name, 3);
  return e;
}

// An entry has to bring its id and port, while kind and allow_lan may be missing. That fits the
// struct, whose initial port of 0 is a value the settings patch refuses. The keys are spelled out
// apart from the member pointers, so renaming a C++ field leaves the stored form as it was.
const Record<ExtraInbound>& extra_inbound_record() {
  static const Record<ExtraInbound> r("struct ExtraInbound", {
                                                                 required("id", &ExtraInbound::id),
                                                                 defaulted("kind", &ExtraInbound::kind),
                                                                 required("port", &ExtraInbound::port),
                                                                 defaulted("allow_lan", &ExtraInbound::allow_lan),
                                                             });
  return r;
}

// Neither text may be left out. The table lists no permitted cores; the limit to "xray" and
// "mihomo" is applied by normalize_protocol_core_items when a patch is stored.
const Record<ProtocolCoreItem>& protocol_core_item_record() {
  static const Record<ProtocolCoreItem> r("struct ProtocolCoreItem", {
                                                                         required("protocol", &ProtocolCoreItem::protocol),
                                                                         required("core", &ProtocolCoreItem::core),
                                                                     });
  return r;
}

// The argument's static type selects the codec, so the specialisations in
// settings_types_codecs.hpp must be visible at these calls.
Value capture_mode_to_value(CaptureMode mode) { return json::value_of(mode); }
Value outbound_mode_to_value(OutboundMode mode) { return json::value_of(mode); }
Value tray_icon_style_to_value(TrayIconStyle style) { return json::value_of(style); }
Value auto_select_mode_to_value(AutoSelectMode mode) { return json::value_of(mode); }
Value extra_inbound_to_value(const ExtraInbound& inbound) { return json::value_of(inbound); }
Value protocol_core_item_to_value(const ProtocolCoreItem& item) { return json::value_of(item); }
// Only the element types have a codec of their own in settings_types_codecs.hpp; the list forms
// build on those.
Value extra_inbound_list_to_value(const std::vector<ExtraInbound>& inbounds) { return json::value_of(inbounds); }
Value protocol_core_item_list_to_value(const std::vector<ProtocolCoreItem>& items) { return json::value_of(items); }

// The entry writers go through the matching to_value function, so a value has the same form inside
// an object as it has alone.
void value_entry_capture_mode(Value& object, std::string_view key, CaptureMode mode) {
  object[std::string(key)] = capture_mode_to_value(mode);
}
void value_entry_outbound_mode(Value& object, std::string_view key, OutboundMode mode) {
  object[std::string(key)] = outbound_mode_to_value(mode);
}
void value_entry_tray_icon_style(Value& object, std::string_view key, TrayIconStyle style) {
  object[std::string(key)] = tray_icon_style_to_value(style);
}
void value_entry_auto_select_mode(Value& object, std::string_view key, AutoSelectMode mode) {
  object[std::string(key)] = auto_select_mode_to_value(mode);
}
void value_entry_extra_inbounds(Value& object, std::string_view key, const std::vector<ExtraInbound>& inbounds) {
  object[std::string(key)] = extra_inbound_list_to_value(inbounds);
}
void value_entry_protocol_cores(Value& object, std::string_view key, const std::vector<ProtocolCoreItem>& items) {
  object[std::string(key)] = protocol_core_item_list_to_value(items);
}

std::expected<CaptureMode, json::ReadError> capture_mode_from_value(const Value& v) {
  return capture_mode_enum().read(v);
}
std::expected<OutboundMode, json::ReadError> outbound_mode_from_value(const Value& v) {
  return outbound_mode_enum().read(v);
}
std::expected<TrayIconStyle, json::ReadError> tray_icon_style_from_value(const Value& v) {
  return tray_icon_style_enum().read(v);
}
std::expected<AutoSelectMode, json::ReadError> auto_select_mode_from_value(const Value& v) {
  return auto_select_mode_enum().read(v);
}
// For a name already at hand as text, with no JSON value around it. It consults the same table as
// capture_mode_from_value.
std::expected<CaptureMode, json::ReadError> capture_mode_from_name(std::string_view name) {
  return capture_mode_enum().from_name(name);
}
std::expected<OutboundMode, json::ReadError> outbound_mode_from_name(std::string_view name) {
  return outbound_mode_enum().from_name(name);
}
std::expected<TrayIconStyle, json::ReadError> tray_icon_style_from_name(std::string_view name) {
  return tray_icon_style_enum().from_name(name);
}
std::expected<AutoSelectMode, json::ReadError> auto_select_mode_from_name(std::string_view name) {
  return auto_select_mode_enum().from_name(name);
}

// Records and lists are read through the codec that value_of also uses, so both directions follow
// one table.
std::expected<ExtraInbound, json::ReadError> extra_inbound_from_value(const Value& v) {
  return json::Codec<ExtraInbound>::read(v);
}
std::expected<ProtocolCoreItem, json::ReadError> protocol_core_item_from_value(const Value& v) {
  return json::Codec<ProtocolCoreItem>::read(v);
}
// The result is either the complete list or one error, so a caller never receives part of a list.
std::expected<std::vector<ExtraInbound>, json::ReadError> extra_inbound_list_from_value(const Value& v) {
  return json::Codec<std::vector<ExtraInbound>>::read(v);
}
std::expected<std::vector<ProtocolCoreItem>, json::ReadError> protocol_core_item_list_from_value(const Value& v) {
  return json::Codec<std::vector<ProtocolCoreItem>>::read(v);
}

}  // namespace brevanto
