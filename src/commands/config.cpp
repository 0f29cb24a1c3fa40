/*
 * Carries settings between the page's JSON and the typed patch the application works with. An
 * update is read in full before any work starts, so a bad argument changes nothing; the patch is
 * then applied through run_blocking, and the resulting settings are serialized as the answer.
 * Reading the settings skips that step and serializes a snapshot.
 */
#include "commands/config.hpp"

#include "app/settings_update.hpp"
#include "app/state.hpp"
#include "commands/args.hpp"
#include "commands/blocking.hpp"
#include "domain/settings_json.hpp"
#include "domain/settings_types_codecs.hpp"

namespace brevanto::commands {

std::expected<SettingsPatch, std::string> read_settings_patch(const json::Value& args) {
  SettingsPatch p;
  std::string error;
  // Stores one key into its field and reports whether reading may go on. T is deduced from the
  // field, so the patch's own types decide what each key accepts; an absent or null key leaves the
  // field empty.
  auto read = [&]<class T>(std::string_view key, std::optional<T>& field) {
    auto value = optional_arg<T>(args, "update_settings", key);
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    field = std::move(*value);
    return true;
  };
  // The && chain stops at the first failure, so `error` is written at most once: with a bad
  // allowLan, apiPort is never read. A key not listed here is ignored without an error, so a new
  // setting needs its entry.
  const bool ok =
      read("mixedPort", p.mixed_port) && read("allowLan", p.allow_lan) && read("apiPort", p.api_port) &&
      read("apiSecretEnabled", p.api_secret_enabled) && read("extraInbounds", p.extra_inbounds) &&
      read("probeUrl", p.probe_url) && read("tunEnabled", p.tun_enabled) && read("tunStack", p.tun_stack) &&
      read("tunIpv6Enabled", p.tun_ipv6_enabled) && read("blockQuic", p.block_quic) &&
      read("bypassLan", p.bypass_lan) && read("closeToTray", p.close_to_tray) &&
      read("launchAtLogin", p.launch_at_login) && read("silentStart", p.silent_start) &&
      read("autoStartProxy", p.auto_start_proxy) && read("closeConnectionsOnSwitch", p.close_connections_on_switch) &&
      read("locale", p.locale) && read("theme", p.theme) && read("accent", p.accent) &&
      read("glowColor", p.glow_color) && read("heroStyle", p.hero_style) && read("glassFrost", p.glass_frost) &&
      read("trayIcon", p.tray_icon) && read("unloadUiOnTray", p.unload_ui_on_tray) &&
      read("smartSwitch", p.smart_switch) && read("autoSelect", p.auto_select) && read("routeFinal", p.route_final) &&
      read("findProcess", p.find_process) && read("multiCoreEnabled", p.multi_core_enabled) &&
      read("protocolCores", p.protocol_cores) && read("sidecarPort", p.sidecar_port) &&
      read("tlsFragmentSingbox", p.tls_fragment_singbox) && read("tlsFragmentXray", p.tls_fragment_xray);
  if (!ok) return std::unexpected(std::move(error));
  return p;
}

CommandResult get_settings(AppState& state, const json::Value&) {
  // Only a copy under a short lock: no need for the blocking pool.
  return serialize_settings_json(store_settings_snapshot(state));
}

CommandResult update_settings(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  auto patch = read_settings_patch(args);
  if (!patch) return std::unexpected(patch.error());
  // The save and the login-start entry write files: off the async workers.
  return run_blocking("update settings task: ", [&state, &patch, batch]() -> CommandResult {
    // Using `patch` and `state` by reference works because run_blocking waits for the result
    // before this frame ends. A null batch is passed on as it is, and each change then saves on
    // its own.
    auto settings = update_settings_task(state, *patch, batch);
    if (!settings) return std::unexpected(settings.error());
    return serialize_settings_json(*settings);
  });
}

}  // namespace brevanto::commands
