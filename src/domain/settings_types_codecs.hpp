// Codecs of the settings' small types, for the settings record's table.
// Include only from .cpp files: it pulls in the JSON codecs.
#pragma once
#include "domain/settings_types.hpp"
#include "json/codec.hpp"

namespace brevanto {

const json::Enum<CaptureMode>& capture_mode_enum();
const json::Enum<OutboundMode>& outbound_mode_enum();
const json::Enum<TrayIconStyle>& tray_icon_style_enum();
const json::Enum<AutoSelectMode>& auto_select_mode_enum();
const json::Record<ExtraInbound>& extra_inbound_record();
const json::Record<ProtocolCoreItem>& protocol_core_item_record();

}  // namespace brevanto

namespace brevanto::json {

template <>
struct Codec<CaptureMode> : EnumCodec<CaptureMode, &capture_mode_enum> {};
template <>
struct Codec<OutboundMode> : EnumCodec<OutboundMode, &outbound_mode_enum> {};
template <>
struct Codec<TrayIconStyle> : EnumCodec<TrayIconStyle, &tray_icon_style_enum> {};
template <>
struct Codec<AutoSelectMode> : EnumCodec<AutoSelectMode, &auto_select_mode_enum> {};
template <>
struct Codec<ExtraInbound> : RecordCodec<ExtraInbound, &extra_inbound_record> {};
template <>
struct Codec<ProtocolCoreItem> : RecordCodec<ProtocolCoreItem, &protocol_core_item_record> {};

}  // namespace brevanto::json
