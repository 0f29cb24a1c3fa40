/*
 * Runs a stored custom configuration as the main core in one pass. The text is looked up, checked,
 * read back for the facts it declares, written to disk, and handed to the process manager together
 * with the core's binary and companion files. Those facts then steer the rest: whether to wait for
 * a controller or merely for a living process, and which port the desktop proxy may use. Up to the
 * process start a failure returns with `runtime` unchanged; after it, the fields that describe the
 * run are filled in and the status is built from them.
 */
#include "runtime/custom_start.hpp"

#include <variant>

#include "base/port_text.hpp"
#include "controller/readback.hpp"
#include "log/app_log.hpp"
#include "runtime/core_companions.hpp"
#include "runtime/core_locator.hpp"
#include "runtime/core_log.hpp"
#include "runtime/core_process.hpp"
#include "storage/store_data.hpp"
#include "storage/subscription_files.hpp"
#include "subscription/custom_config.hpp"

namespace brevanto::runtime {
namespace {

struct CustomSource {
  std::string text;
  CustomConfigKind kind;
};

// Copies the text out of the store, so the result does not depend on the subscription afterwards.
// An id whose source is not a custom one ends in nullopt, just like an unknown id.
std::optional<CustomSource> find_custom_source(const StoreData& store, const std::string& id) {
  for (const auto& sub : store.subscriptions) {
    if (sub.id != id) continue;
    if (const auto* custom = std::get_if<subscription_source::Custom>(&sub.source))
      return CustomSource{custom->content, custom->kind};
  }
  return std::nullopt;
}

controller::ControllerReadBack read_back(CustomConfigKind kind, std::string_view text) {
  switch (kind) {
    case CustomConfigKind::Singbox: return controller::read_singbox_controller(text);
    case CustomConfigKind::Mihomo: return controller::read_mihomo_controller(text);
    case CustomConfigKind::Xray: return controller::read_xray_inbounds(text);
  }
  // Reached only by a value outside the enumerators; the empty result then declares no controller,
  // inbound or secret.
  return {};
}

}  // namespace

CoreKind custom_config_core(CustomConfigKind kind) {
  switch (kind) {
    case CustomConfigKind::Singbox: return CoreKind::Singbox;
    case CustomConfigKind::Mihomo: return CoreKind::Mihomo;
    case CustomConfigKind::Xray: return CoreKind::Xray;
  }
  return CoreKind::Singbox;
}

std::expected<ProxyStatus, AppError> start_custom_core(CoreRuntime& runtime, const CoreStartContext& context,
                                                       StoreData& store, const std::string& subscription_id,
                                                       bool enable_system_proxy) {
  // dynamic_cast gives null both for an empty pointer and for another implementation, so one check
  // covers the two cases.
  auto* manager = dynamic_cast<CoreProcessManager*>(runtime.processes.get());
  if (!manager) return std::unexpected(AppError::core("no core process manager"));
  auto source = find_custom_source(store, subscription_id);
  if (!source) return std::unexpected(AppError::core("selected custom config profile was not found"));
  const CoreKind kind = custom_config_core(source->kind);
  const std::string display(core_kind_display_name(kind));

  // From here on the text the check returned is used, for the read-back as well as for the file,
  // so the facts describe exactly what the core will load.
  auto text = subscription::validate_custom_config(source->kind, source->text);
  if (!text) return std::unexpected(text.error());
  const auto facts = read_back(source->kind, *text);
  // Anyone who can reach a controller can switch nodes and read every connection.
  controller::log_exposed_controller(facts);
  auto written = storage::write_config_file(context.data_dir, subscription_id, *text, source->kind);
  if (!written) return std::unexpected(written.error());
  auto exe = ensure_core_binary(context.data_dir, context.resource_dir, kind);
  if (!exe) return std::unexpected(AppError::core(missing_core_text(context.data_dir, kind)));
  // For Xray and mihomo, failing to provide the geodata ends the start. For sing-box the outcome
  // of the cronet step is not looked at and the start goes on.
  switch (kind) {
    case CoreKind::Xray:
      if (auto geodata = ensure_geodata_files(context.data_dir, context.resource_dir); !geodata)
        return std::unexpected(geodata.error());
      break;
    case CoreKind::Mihomo:
      if (auto geodata = ensure_mihomo_geodata(context.data_dir, context.resource_dir); !geodata)
        return std::unexpected(geodata.error());
      break;
    case CoreKind::Singbox:
      ensure_cronet_library(context.data_dir, context.resource_dir);
      break;
  }

  // Xray has no controller of the kind the program follows.
  const bool has_controller = kind != CoreKind::Xray && facts.controller_port.has_value();
  // A listen port of 0 stands for a configuration in which no inbound port was found. A declared
  // TUN is what asks for an elevated process.
  CoreStartRequest request{.kind = kind,
                           .exe = *exe,
                           .config = *written,
                           .log_dir = context.data_dir / "logs",
                           .listen_port = facts.inbound_port.value_or(0),
                           .elevated = facts.has_tun};
  if (has_controller) request.controller_port = facts.controller_port;
  request.data_dir = context.data_dir;
  // The secret has to be in the list before the mask is built from it, and the mask is set before
  // the process starts, so it is in place for the first output.
  if (facts.secret) request.secrets.push_back(*facts.secret);
  // The user's own document: the program knows no node of it, only its secret.
  request.credentials = std::make_shared<const CredentialMask>(request.secrets);
  set_running_credentials(request.credentials);
  if (auto started = manager->start_core_process(runtime.core, request); !started)
    return std::unexpected(started.error());
  runtime.core_path = *exe;
  runtime.config_path = *written;
  runtime.custom_inbound_port = facts.inbound_port;
  runtime.custom_has_clash_api = has_controller;
  runtime.custom_has_tun = facts.has_tun;
  // Cleared before the wait and set again only once the controller is ready, so a failed start
  // leaves no address from an earlier run.
  runtime.custom_controller.reset();

  if (has_controller) {
    const std::string host = facts.controller_host.value_or("127.0.0.1");
    const std::string secret = facts.secret.value_or("");
    // No mixed port is passed, so readiness depends on the controller alone; a configuration may
    // declare no inbound at all.
    auto ready = wait_controller_ready(runtime, context, facts.has_tun, host, secret, *facts.controller_port,
                                       std::nullopt);
    if (!ready.ready) {
      // The excerpt is taken before the stop, so stopping cannot influence what it reports. The
      // result of the stop is dropped because the caller needs the reason the start failed.
      const auto excerpt = core_log_excerpt(runtime);
      (void)manager->stop_core_process(runtime.core);
      std::string message =
          display + " started but clash_api not responding at " + join_host_port(host, *facts.controller_port);
      if (!excerpt.empty()) message += "\n--- log ---\n" + excerpt;
      if (kind == CoreKind::Singbox) message = explain_slow_tun(message);
      return std::unexpected(AppError::core(std::move(message)));
    }
    runtime.custom_controller = CustomController{host, *facts.controller_port};
    // Assigned only after the controller answered. A configuration without a secret empties the
    // stored one, so the store matches the core now running.
    store.settings.clash_api_secret = facts.secret;
  } else if (auto alive = wait_core_alive(runtime, context, display); !alive) {
    return std::unexpected(alive.error());
  }

  // A clock reading before the epoch is raised to 0, so the start time is never negative.
  runtime.core_started_at = std::max<std::int64_t>(context.clock->now_secs(), 0);
  // Skipped when the configuration has no inbound port to point the desktop at, or when the proxy
  // is already set, which keeps the remembered previous setting from being overwritten.
  if (enable_system_proxy && facts.inbound_port && !runtime.system_proxy_set) {
    // As for a generated start, a failure leaves the desktop proxy off and
    // the transition reports it.
    if (auto set = set_owned_system_proxy(context.data_dir, *facts.inbound_port, runtime.system_proxy_controller)) {
      runtime.system_proxy_set = true;
      runtime.system_proxy_previous = *set;
    } else {
      append_app_log(LogLevel::Warn, "system_proxy", "set failed: " + format_app_error(set.error()));
    }
  }
  return build_proxy_status(runtime, store, *context.clock);
}

}  // namespace brevanto::runtime
