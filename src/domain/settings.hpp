// The application settings: one record holding every setting of the program
// (listener ports, controller API, capture and routing, TUN, start-up and
// window behaviour, looks, node selection, which configuration and core run).
// The store keeps exactly one under its root key `settings`. Plain values and
// the small interpreters of its texts; JSON forms in settings_json.hpp.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/settings_types.hpp"

namespace brevanto {

// The text defaults, each a new text.
std::string default_probe_url();       // an https "generate_204" endpoint
std::string default_tun_stack();       // "mixed"
std::string default_route_final();     // "proxy"
std::string default_locale();          // "zh"
// The UI language of a first start, from the desktop's locale: the first of
// LC_ALL, LC_MESSAGES and LANG that is set and not empty decides, as for any
// program; "en" or "zh" when it names English or Chinese, else none (C,
// POSIX and other languages keep the default). `env` reads a variable.
std::optional<std::string> locale_from_environment(const std::function<const char*(const char*)>& env);
// The locale of a fresh store: the desktop's (this process's environment),
// else the default.
std::string first_start_locale();
std::string default_theme();           // "day"
std::string default_accent();          // "green"
std::string default_glow_color();      // "accent"
std::string default_hero_style();      // "smiley"
std::string default_runtime_source();  // "generated"
std::string default_core_type();       // "singbox"

// Member initialisers are the values of keys missing from a stored object;
// only the two ports must be stored (their initialisers serve the default
// record). Fields are in the order of the command form's keys.
struct AppSettings {
  std::uint16_t mixed_port = 2080;  // the local HTTP+SOCKS listener applications use
  bool allow_lan = false;           // mixed listener on 0.0.0.0 instead of 127.0.0.1
  std::uint16_t api_port = 19090;   // the core's controller API; not a proxy port
  std::vector<ExtraInbound> extra_inbounds;
  std::optional<std::string> current_node_id;   // none: no node selected
  std::optional<std::string> clash_api_secret;  // none until a core start or generation stores one
  bool api_secret_enabled = true;               // off: cores run without a controller secret
  std::string probe_url = default_probe_url();  // what latency tests fetch through a node
  bool mix_mode = false;                        // several subscriptions may be enabled at once
  bool tun_enabled = false;  // kept equal to capture_mode == Tun by the operations that change either
  CaptureMode capture_mode = CaptureMode::Off;
  std::string tun_stack = default_tun_stack();  // "mixed", "system" or "gvisor" as offered by the UI
  bool tun_ipv6_enabled = false;
  bool block_quic = false;  // reject sniffed QUIC so browsers fall back to TCP
  bool bypass_lan = true;   // direct rules for localhost and private ranges after the user's
  OutboundMode outbound_mode = OutboundMode::Rule;
  std::string route_final = default_route_final();  // read through route_final_target
  bool close_to_tray = true;
  bool launch_at_login = false;
  bool silent_start = false;  // start hidden in the tray
  bool auto_start_proxy = false;
  bool close_connections_on_switch = false;
  std::string locale = default_locale();          // "en" is English; any other text Chinese
  std::string theme = default_theme();            // "day" (light) or "aerospace" (dark)
  std::string accent = default_accent();          // a colour name or "#rrggbb"
  std::string glow_color = default_glow_color();  // "accent" follows `accent`
  std::string hero_style = default_hero_style();  // "smiley", "classic" or "particle"
  bool glass_frost = true;                        // false: solid fills that cost less compositing
  TrayIconStyle tray_icon = TrayIconStyle::Badge;
  bool unload_ui_on_tray = true;  // drop the web view while the window is hidden
  AutoSelectMode auto_select = AutoSelectMode::Off;
  bool find_process = true;  // resolve the process behind each connection
  // Legacy form of auto_select: read from older stores, never written. Set true
  // exactly when auto_select becomes smart, cleared with it on a manual choice.
  bool smart_switch = false;
  std::string runtime_source = default_runtime_source();  // read through parse_runtime_source
  std::string core_type = default_core_type();            // "singbox", "xray" or "mihomo"
  bool multi_core_enabled = false;                        // sidecar cores beside a sing-box main core
  std::vector<ProtocolCoreItem> protocol_cores;
  std::uint16_t sidecar_port = 20890;  // first of the consecutive loopback ports of delegated nodes
  bool tls_fragment_singbox = false;
  bool tls_fragment_xray = false;

  bool operator==(const AppSettings&) const = default;
};

// The defaults above with mixed_port 2080 and api_port 19090.
AppSettings default_app_settings();

// The subscription whose custom sing-box configuration the core runs, or none
// for the generated configuration: the trimmed text must begin with
// "singbox:" (exact case) and have a non-blank id after it.
std::optional<std::string> parse_runtime_source(std::string_view runtime_source);

// The inverse: "generated" for none, else "singbox:" followed by the id.
void runtime_source_text(AppSettings& settings, const std::optional<std::string>& subscription_id);

// Where unmatched traffic goes in rule mode: "block" or "direct" when the
// text, ASCII letters made small and nothing trimmed, is one of them;
// "proxy" for everything else.
std::string_view route_final_target(std::string_view route_final);

// Whether a `theme` text selects the dark theme: trimmed of Unicode white
// space, it is "aerospace" in any ASCII case.
bool is_dark_theme_text(std::string_view theme);

}  // namespace brevanto
