#include "domain/settings_json.hpp"

#include "domain/settings_codecs.hpp"
#include "domain/settings_types_codecs.hpp"

namespace brevanto {

using json::defaulted;
using json::optional;
using json::read_only;
using json::Record;
using json::required;
using json::Value;
using S = AppSettings;

// Older stores may lack any key but the two ports, so every other field is
// defaulted, in either form; the optional texts too may end an array early.
const Record<AppSettings>& app_settings_record() {
  static const Record<AppSettings> r("struct AppSettings",
                                     {
                                         required("mixed_port", &S::mixed_port),
                                         defaulted("allow_lan", &S::allow_lan),
                                         required("api_port", &S::api_port),
                                         defaulted("extra_inbounds", &S::extra_inbounds),
                                         optional("current_node_id", &S::current_node_id).seq_default(),
                                         optional("clash_api_secret", &S::clash_api_secret).seq_default(),
                                         defaulted("api_secret_enabled", &S::api_secret_enabled),
                                         defaulted("probe_url", &S::probe_url),
                                         defaulted("mix_mode", &S::mix_mode),
                                         defaulted("tun_enabled", &S::tun_enabled),
                                         defaulted("capture_mode", &S::capture_mode),
                                         defaulted("tun_stack", &S::tun_stack),
                                         defaulted("tun_ipv6_enabled", &S::tun_ipv6_enabled),
                                         defaulted("block_quic", &S::block_quic),
                                         defaulted("bypass_lan", &S::bypass_lan),
                                         defaulted("outbound_mode", &S::outbound_mode),
                                         defaulted("route_final", &S::route_final),
                                         defaulted("close_to_tray", &S::close_to_tray),
                                         defaulted("launch_at_login", &S::launch_at_login),
                                         defaulted("silent_start", &S::silent_start),
                                         defaulted("auto_start_proxy", &S::auto_start_proxy),
                                         defaulted("close_connections_on_switch", &S::close_connections_on_switch),
                                         defaulted("locale", &S::locale),
                                         defaulted("theme", &S::theme),
                                         defaulted("accent", &S::accent),
                                         defaulted("glow_color", &S::glow_color),
                                         defaulted("hero_style", &S::hero_style),
                                         defaulted("glass_frost", &S::glass_frost),
                                         defaulted("tray_icon", &S::tray_icon),
                                         defaulted("unload_ui_on_tray", &S::unload_ui_on_tray),
                                         defaulted("auto_select", &S::auto_select),
                                         defaulted("find_process", &S::find_process),
                                         read_only("smart_switch", &S::smart_switch),
                                         defaulted("runtime_source", &S::runtime_source),
                                         defaulted("core_type", &S::core_type),
                                         defaulted("multi_core_enabled", &S::multi_core_enabled),
                                         defaulted("protocol_cores", &S::protocol_cores),
                                         defaulted("sidecar_port", &S::sidecar_port),
                                         defaulted("tls_fragment_singbox", &S::tls_fragment_singbox),
                                         defaulted("tls_fragment_xray", &S::tls_fragment_xray),
                                     });
  return r;
}

std::expected<AppSettings, json::ReadError> deserialize_app_settings(const Value& v) {
  return json::read_record(app_settings_record(), v);
}

Value serialize_settings_value(const AppSettings& settings) {
  return json::record_to_value(app_settings_record(), settings);
}

void value_entry_app_settings(Value& object, std::string_view key, const AppSettings& settings) {
  object[std::string(key)] = serialize_settings_value(settings);
}

std::string serialize_settings_json(const AppSettings& settings) {
  return json::record_to_json(app_settings_record(), settings);
}

std::optional<std::size_t> app_settings_field_identifier(std::string_view key) {
  const int i = app_settings_record().find(key);
  if (i < 0) return std::nullopt;
  return static_cast<std::size_t>(i);
}

}  // namespace brevanto
