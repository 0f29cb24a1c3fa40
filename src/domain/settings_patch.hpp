// A change of the application settings as the UI sends it: every key optional,
// an absent one leaves its setting alone. Applying it checks and normalises
// each given value in a fixed order and notes what the follow-up actions
// (autostart, window looks, a re-applied configuration) need to know. Pure:
// no lock, no file, no log.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/app_error.hpp"
#include "domain/settings.hpp"

namespace brevanto {

// Field comments give the UI's key and what happens to the value.
struct SettingsPatch {
  std::optional<std::uint16_t> mixed_port;                      // mixedPort: assigned
  std::optional<bool> allow_lan;                                // allowLan: assigned
  std::optional<std::uint16_t> api_port;                        // apiPort: assigned
  std::optional<bool> api_secret_enabled;                       // apiSecretEnabled: false also drops the secret
  std::optional<std::vector<ExtraInbound>> extra_inbounds;      // extraInbounds: checked whole, stored as given
  std::optional<std::string> probe_url;                         // probeUrl: stored as given unless blank
  std::optional<bool> tun_enabled;                              // tunEnabled: moves capture_mode with it
  std::optional<std::string> tun_stack;                         // tunStack: "mixed", "system" or "gvisor"
  std::optional<bool> tun_ipv6_enabled;                         // tunIpv6Enabled
  std::optional<bool> block_quic;                               // blockQuic
  std::optional<bool> bypass_lan;                               // bypassLan
  std::optional<bool> close_to_tray;                            // closeToTray
  std::optional<bool> launch_at_login;                          // launchAtLogin
  std::optional<bool> silent_start;                             // silentStart
  std::optional<bool> auto_start_proxy;                         // autoStartProxy
  std::optional<bool> close_connections_on_switch;              // closeConnectionsOnSwitch
  std::optional<std::string> locale;                            // locale: "zh" or "en"
  std::optional<std::string> theme;                             // theme: "day" or "aerospace"
  std::optional<std::string> accent;                            // accent: a colour
  std::optional<std::string> glow_color;                        // glowColor: a colour or "accent"
  std::optional<std::string> hero_style;                        // heroStyle: "smiley", "particle" or "classic"
  std::optional<bool> glass_frost;                              // glassFrost
  std::optional<std::string> tray_icon;                         // trayIcon: a style name or alias
  std::optional<bool> unload_ui_on_tray;                        // unloadUiOnTray
  std::optional<bool> smart_switch;                             // smartSwitch: legacy, only without autoSelect
  std::optional<std::string> auto_select;                       // autoSelect: a mode name or alias
  std::optional<std::string> route_final;                       // routeFinal: "proxy", "direct" or "block"
  std::optional<bool> find_process;                             // findProcess
  std::optional<bool> multi_core_enabled;                       // multiCoreEnabled: true needs the sing-box core
  std::optional<std::vector<ProtocolCoreItem>> protocol_cores;  // protocolCores: normalised list
  std::optional<std::uint16_t> sidecar_port;                    // sidecarPort: never 0
  std::optional<bool> tls_fragment_singbox;                     // tlsFragmentSingbox
  std::optional<bool> tls_fragment_xray;                        // tlsFragmentXray
};

// What an applied patch changed that the follow-up actions act on.
struct SettingsPatchEffects {
  std::optional<bool> autostart;    // the new launch_at_login, when it changed
  bool appearance_changed = false;  // accent or glow_color took a new value
  bool bypass_lan_changed = false;
  bool route_final_changed = false;
  bool find_process_changed = false;
  // multi_core_enabled, protocol_cores, sidecar_port or a TLS fragment flag
  // took a new value.
  bool core_options_changed = false;
  std::optional<std::pair<AutoSelectMode, AutoSelectMode>> auto_select_change;  // (old, new)
  // Info lines for the "settings" log target, written once the patch is kept.
  std::vector<std::string> log_messages;
};

// Applies `patch` to `settings` in the fixed order of its keys, filling
// `effects`. Refusals are Config errors: more than ten extra inbounds, an
// inbound kind other than "mixed"/"http", an inbound port of 0 or one already
// taken by another listener, multi-core mode without the sing-box main core,
// a sidecar port of 0. On a refusal `settings` and `effects` are left partly
// applied: callers apply the patch to a copy and keep it only on success.
// Values outside the accepted texts are ignored without error.
std::expected<void, AppError> apply_settings_patch_to(AppSettings& settings, const SettingsPatch& patch,
                                                      SettingsPatchEffects& effects);

// Whether the running core's configuration must be re-applied: the final
// route, process lookup, LAN bypass or a core option changed, or automatic
// selection moved into or out of the core's own (kernel) mode.
bool needs_rule_apply(const SettingsPatchEffects& effects);

// Trimmed of Unicode white space, ASCII capitals made small: the form the
// patch compares and stores its texts in.
std::string normalize_setting_text(std::string_view text);

// The normalised colour when `text` is "#" and six hex digits or a named
// colour (green, blue, purple, pink, orange, cyan); else none.
std::optional<std::string> normalize_color(std::string_view text);

// The protocol-to-sidecar list as the patch stores it: both texts normalised,
// items without a protocol or with a core other than "xray"/"mihomo" dropped,
// and only the first item of each protocol kept, in the given order.
std::vector<ProtocolCoreItem> normalize_protocol_core_items(const std::vector<ProtocolCoreItem>& items);

}  // namespace brevanto
