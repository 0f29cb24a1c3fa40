// JSON forms of the settings' small types. The readers are exact: names as
// written, no trimming, no change of case, no aliases (the settings commands'
// lenient text parsers are another matter). Every field is always written.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "domain/settings_types.hpp"
#include "json/read_error.hpp"
#include "json/value.hpp"

namespace brevanto {

// Value writers: the enumerations as their names; the records as objects with
// all their keys; the lists as arrays, empty ones as [].
json::Value capture_mode_to_value(CaptureMode mode);
json::Value outbound_mode_to_value(OutboundMode mode);
json::Value tray_icon_style_to_value(TrayIconStyle style);
json::Value auto_select_mode_to_value(AutoSelectMode mode);
json::Value extra_inbound_to_value(const ExtraInbound& inbound);
json::Value protocol_core_item_to_value(const ProtocolCoreItem& item);
json::Value extra_inbound_list_to_value(const std::vector<ExtraInbound>& inbounds);
json::Value protocol_core_item_list_to_value(const std::vector<ProtocolCoreItem>& items);

// Entry writers: put the value under `key` of `object`, replacing what was there.
void value_entry_capture_mode(json::Value& object, std::string_view key, CaptureMode mode);
void value_entry_outbound_mode(json::Value& object, std::string_view key, OutboundMode mode);
void value_entry_tray_icon_style(json::Value& object, std::string_view key, TrayIconStyle style);
void value_entry_auto_select_mode(json::Value& object, std::string_view key, AutoSelectMode mode);
void value_entry_extra_inbounds(json::Value& object, std::string_view key, const std::vector<ExtraInbound>& inbounds);
void value_entry_protocol_cores(json::Value& object, std::string_view key, const std::vector<ProtocolCoreItem>& items);

// Enumerations: a name, or an object whose single key is the name and whose
// value is null.
std::expected<CaptureMode, json::ReadError> capture_mode_from_value(const json::Value& v);
std::expected<OutboundMode, json::ReadError> outbound_mode_from_value(const json::Value& v);
std::expected<TrayIconStyle, json::ReadError> tray_icon_style_from_value(const json::Value& v);
std::expected<AutoSelectMode, json::ReadError> auto_select_mode_from_value(const json::Value& v);
std::expected<CaptureMode, json::ReadError> capture_mode_from_name(std::string_view name);
std::expected<OutboundMode, json::ReadError> outbound_mode_from_name(std::string_view name);
std::expected<TrayIconStyle, json::ReadError> tray_icon_style_from_name(std::string_view name);
std::expected<AutoSelectMode, json::ReadError> auto_select_mode_from_name(std::string_view name);

// ExtraInbound: `id` and `port` required, `kind` "mixed" and `allow_lan` false
// when absent; other keys (allowLan among them) skipped. ProtocolCoreItem:
// both texts required; also an array of exactly two strings. The list readers
// fail on the first bad element.
std::expected<ExtraInbound, json::ReadError> extra_inbound_from_value(const json::Value& v);
std::expected<ProtocolCoreItem, json::ReadError> protocol_core_item_from_value(const json::Value& v);
std::expected<std::vector<ExtraInbound>, json::ReadError> extra_inbound_list_from_value(const json::Value& v);
std::expected<std::vector<ProtocolCoreItem>, json::ReadError> protocol_core_item_list_from_value(const json::Value& v);

}  // namespace brevanto
