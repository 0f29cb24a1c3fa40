// The small types the application settings hold: the capture, outbound, tray
// and auto-select enumerations, extra local listeners, and the protocols
// delegated to sidecar cores. Plain values; JSON forms in
// settings_types_json.hpp.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto {

// How the machine's traffic reaches the core.
enum class CaptureMode {
  Off,     // the core only listens on its local mixed port
  System,  // the desktop's proxy setting points at that port
  Tun,     // the core captures traffic through a virtual network device
};

// The core's routing mode.
enum class OutboundMode { Rule, Global, Direct };

// The picture set of the tray icon.
enum class TrayIconStyle { Badge, Mark, Ghost, Buddy, Danger, Danger2, Ghost2, FaceId, Saturn, SaturnClassic };

// Who changes the current node by itself.
enum class AutoSelectMode {
  Off,     // nobody
  Smart,   // the program's smart switching
  Kernel,  // the core's own choice, which the program follows and stores
};

// One additional local listener of the core.
struct ExtraInbound {
  std::string id;  // identity within the settings
  std::string kind = "mixed";
  std::uint16_t port = 0;
  bool allow_lan = false;  // accept connections from the local network, not only this machine

  bool operator==(const ExtraInbound&) const = default;
};

// One node protocol served by a sidecar core in multi-core mode.
struct ProtocolCoreItem {
  std::string protocol;
  std::string core;

  bool operator==(const ProtocolCoreItem&) const = default;
};

// The names the JSON forms use ("off", "rule", "saturn_classic", "kernel").
std::string_view capture_mode_name(CaptureMode mode);
std::string_view outbound_mode_name(OutboundMode mode);
std::string_view tray_icon_style_name(TrayIconStyle style);
std::string_view auto_select_mode_name(AutoSelectMode mode);

// Modes as the UI sends them in free text: trimmed of Unicode white space,
// ASCII capitals made small, then compared whole with the accepted names and
// their aliases. Anything else, the empty text included, gives nothing; what
// that means is the caller's.
std::optional<CaptureMode> parse_capture_mode(std::string_view text);
// "rules" is rule.
std::optional<OutboundMode> parse_outbound_mode(std::string_view text);
// "0"/"none"/"false"/"manual" are off, "1"/"app"/"true" smart, "core"/"urltest"
// kernel.
std::optional<AutoSelectMode> parse_auto_select_mode(std::string_view text);
// Older style names still work: "facenew" is saturn_classic (not faceid) and
// "app" is saturn here.
std::optional<TrayIconStyle> parse_tray_icon_style(std::string_view text);

}  // namespace brevanto
