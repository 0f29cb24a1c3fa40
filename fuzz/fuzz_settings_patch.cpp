// The settings patch comes from the page as any JSON object: reading and
// applying it must never crash, and a kept patch must leave settings that the
// store can write and read back and whose extra listeners obey the checks.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "commands/config.hpp"
#include "domain/settings_json.hpp"
#include "json/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brevanto;
  auto args = json::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!args) return 0;
  auto patch = commands::read_settings_patch(*args);
  if (!patch) return 0;
  AppSettings settings;
  settings.extra_inbounds = {{.id = "kept", .port = 3000}};
  SettingsPatchEffects effects;
  if (!apply_settings_patch_to(settings, *patch, effects)) return 0;

  if (patch->extra_inbounds) {
    if (settings.extra_inbounds.size() > 10) std::abort();
    std::set<std::uint16_t> ports = {settings.mixed_port, settings.api_port};
    for (const auto& inbound : settings.extra_inbounds) {
      if (inbound.port == 0 || !ports.insert(inbound.port).second) std::abort();
      if (inbound.kind != "mixed" && inbound.kind != "http") std::abort();
    }
  }
  if (settings.sidecar_port == 0) std::abort();
  if (patch->tun_enabled && settings.tun_enabled != (settings.capture_mode == CaptureMode::Tun)) std::abort();

  auto back = deserialize_app_settings(serialize_settings_value(settings));
  if (!back) std::abort();
  back->smart_switch = settings.smart_switch;  // never written
  if (*back != settings) std::abort();
  return 0;
}
