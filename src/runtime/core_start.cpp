/*
 * Starts, stops and restarts the main core with its sidecars, and records in the runtime what the
 * running set was started with. A start polls the record first, then goes to a custom
 * configuration, Xray, mihomo or sing-box by the stored settings. The generated paths share one
 * order: refuse unusable nodes, find the binary, build and write the configuration, launch, wait
 * for readiness, fill the run's records, and point the desktop proxy at the core last. What can
 * fail without a process comes before the launch; a core that fails its readiness wait is stopped
 * again before the error returns. The store is changed on the way: a start may write a controller
 * secret and a current node into it.
 */
#include "runtime/core_start.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "json/parse.hpp"
#include "log/app_log.hpp"
#include "controller/xray_metrics.hpp"
#include "platform/port_owners.hpp"
#include "runtime/config_files.hpp"
#include "runtime/core_commands.hpp"
#include "runtime/core_locator.hpp"
#include "runtime/core_log.hpp"
#include "runtime/core_process.hpp"
#include "runtime/custom_start.hpp"
#include "runtime/sidecars.hpp"
#include "domain/node_delegation.hpp"
#include "runtime/core_companions.hpp"
#include "storage/store_data.hpp"

namespace brevanto::runtime {
namespace {

// pick_free_port keeps this port out of its answers and falls back to the one above it.
constexpr std::uint16_t k_diag_port = 26486;
constexpr std::size_t k_excerpt_chars = 1200;

// A clock set before 1970 gives 0 instead of a negative time.
std::int64_t unix_now_secs(const Clock& clock) { return std::max<std::int64_t>(clock.now_secs(), 0); }

// The excerpt is read before the stop, so it shows the core as it failed and not what the stop
// leaves behind. The stop's own result is dropped, because the caller needs the reason of the
// start's failure. The diagnosis sees the failure sentence alone; the log is appended to its
// answer unchanged.
AppError start_failed(CoreRuntime& runtime, std::string text) {
  auto excerpt = core_log_excerpt(runtime);
  if (auto* manager = process_manager_of(runtime)) (void)manager->stop_core_process(runtime.core);
  text = diagnose_core_failure(text);
  if (!excerpt.empty()) text += "\n--- log ---\n" + excerpt;
  return AppError::core(std::move(text));
}

}  // namespace

// Probes until the controller answers and the mixed port accepts, the time is up, or the core is
// no longer Running. Without `mixed_port` the controller's answer is enough. Without a
// `controller_answers` function a plain connection to `api_port` on loopback counts as the answer,
// and `host` and `secret` are not used. The deadline is tested before each probe, so a slow probe
// can run past it, and a limit of zero probes nothing.
Readiness wait_controller_ready(CoreRuntime& runtime, const CoreStartContext& context, bool tun,
                                const std::string& host, const std::string& secret, std::uint16_t api_port,
                                std::optional<std::uint16_t> mixed_port) {
  const auto started = std::chrono::steady_clock::now();
  auto deadline = started + (tun ? context.ready_limit_tun : context.ready_limit);
  Readiness result;
  for (unsigned pass = 1;; ++pass) {
    if (std::chrono::steady_clock::now() >= deadline) return result;
    const bool answered = context.controller_answers ? context.controller_answers(host, api_port, secret)
                                                     : platform::loopback_port_accepting(api_port);
    if (answered) {
      // Stays true for the rest of the wait, even if a later probe fails: start_failure_text uses
      // it to tell a dead controller from a missing proxy port.
      result.controller_answered = true;
      if (!mixed_port || platform::loopback_port_accepting(*mixed_port)) {
        result.ready = true;
        return result;
      }
    }
    std::this_thread::sleep_for(context.ready_poll);
    // The record's state changes through a poll; without this one a core that died at once would
    // be waited for until the deadline.
    runtime.processes->poll_core_exit(runtime.core);
    if (runtime.core.state != CoreState::Running) return result;
    // Reading the whole log is costly, so it is done on passes 5, 10, 15 and so on. The new
    // deadline counts from the start of the wait and not from now: the message found after 12 s
    // leaves 33 s, and finding it again on later passes adds nothing.
    if (tun && pass % 5 == 0 && runtime.core.log_path) {
      const std::string text = read_whole_text(*runtime.core.log_path);
      if (text.find("take too much time to finish") != std::string::npos) deadline = started + std::chrono::seconds(45);
    }
  }
}

// Returns at the first poll that finds the core Running; `alive_limit` bounds how long another
// state is tolerated. On failure the core is not stopped here, unlike in start_failed.
std::expected<void, AppError> wait_core_alive(CoreRuntime& runtime, const CoreStartContext& context,
                                              std::string_view display_name) {
  const auto deadline = std::chrono::steady_clock::now() + context.alive_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    runtime.processes->poll_core_exit(runtime.core);
    if (runtime.core.state == CoreState::Running) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto excerpt = core_log_excerpt(runtime);
  return std::unexpected(AppError::core(std::string(display_name) + " failed to stay running" +
                                        (excerpt.empty() ? std::string() : ": " + excerpt)));
}

namespace {

// Points the desktop proxy at `port` unless it already is ours, the ownership
// record written first; a failure leaves it as it was and the transition
// reports it.
void point_system_proxy_at(CoreRuntime& runtime, const std::filesystem::path& data_dir, std::uint16_t port) {
  if (runtime.system_proxy_set) return;
  if (auto set = set_owned_system_proxy(data_dir, port, runtime.system_proxy_controller)) {
    runtime.system_proxy_set = true;
    // runtime_shutdown hands this text back when it disables the proxy.
    runtime.system_proxy_previous = *set;
  } else {
    append_app_log(LogLevel::Warn, "system_proxy", "set failed: " + format_app_error(set.error()));
  }
}

// Keeps start_failed's order, excerpt first and then the stop, but adds no diagnosis: a caller
// that wants one runs it on the text beforehand, as wait_xray_ready does when its time is up.
AppError stopped_with_excerpt(CoreRuntime& runtime, std::string text) {
  const auto excerpt = core_log_excerpt(runtime);
  if (auto* manager = process_manager_of(runtime)) (void)manager->stop_core_process(runtime.core);
  if (!excerpt.empty()) text += "\n--- log ---\n" + excerpt;
  return AppError::core(std::move(text));
}

// Xray has no controller: ready once its mixed port accepts connections.
// Its metrics listener is asked too, only to warn when traffic figures will
// stay blank.
std::expected<void, AppError> wait_xray_ready(CoreRuntime& runtime, const CoreStartContext& context, bool tun,
                                              std::uint16_t mixed_port, std::uint16_t api_port) {
  const auto deadline = std::chrono::steady_clock::now() + (tun ? context.ready_limit_tun : context.ready_limit);
  const auto metrics = controller::xray_metrics_endpoint_new("127.0.0.1", api_port);
  bool metrics_answered = false;
  while (std::chrono::steady_clock::now() < deadline) {
    // Asked again on each pass until it answers once, and before the port is tried, so even a core
    // that is ready on the first pass has had one metrics probe. A silent listener does not delay
    // the start.
    if (!metrics_answered) metrics_answered = controller::xray_metrics_ready(metrics);
    if (platform::loopback_port_accepting(mixed_port)) {
      if (!metrics_answered) {
        append_app_log(LogLevel::Warn, "xray_metrics",
                       "metrics not responding at 127.0.0.1:" + std::to_string(api_port) +
                           " (traffic stats may be blank)");
      }
      return {};
    }
    runtime.processes->poll_core_exit(runtime.core);
    if (runtime.core.state != CoreState::Running) return std::unexpected(stopped_with_excerpt(runtime, "xray exited during startup"));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  auto text = diagnose_core_failure("xray started but the mixed inbound never listened at 127.0.0.1:" +
                                    std::to_string(mixed_port) + "（代理端口不可用），已停止内核");
  return std::unexpected(stopped_with_excerpt(runtime, std::move(text)));
}

// How many nodes the support check refuses for `kind`, and why: the nodes
// grouped by protocol and the check's reason, each group with its count, in
// byte order ("2 个 shadowsocks 节点：Xray 仅支持 AEAD/SS2022 系 shadowsocks 加密；
// 1 个 tuic 节点：Xray 不支持该协议").
std::pair<std::size_t, std::string> skipped_nodes(const std::vector<ProxyNode>& nodes, CoreKind kind) {
  // The keys are views and not copies, so the texts behind protocol_name and unsupported_reason
  // must outlive this map. Its ordering is what keeps the joined text the same whatever the order
  // of the nodes.
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> groups;
  std::size_t count = 0;
  for (const auto& node : nodes) {
    const auto reason = unsupported_reason(kind, node);
    if (!reason) continue;
    ++count;
    ++groups[{protocol_name(node.protocol), *reason}];
  }
  std::string joined;
  for (const auto& [group, n] : groups)
    joined += fmt::format("{}{} 个 {} 节点：{}", joined.empty() ? "" : "；", n, group.first, group.second);
  return {count, joined};
}

bool xray_runs(const ProxyNode& node) { return !unsupported_reason(CoreKind::Xray, node); }
bool mihomo_runs(const ProxyNode& node) { return !unsupported_reason(CoreKind::Mihomo, node); }

// The current node must be one the core runs: an unset one, or a listed one
// the core refuses, becomes the first it runs; an id of no node stays.
template <class Runs>
void choose_runnable_current_node(StoreData& store, const std::vector<ProxyNode>& nodes, Runs runs) {
  // A reference into the store, so the assignment below changes the stored setting. With nodes A,
  // B and C of which the core refuses A: a current A or none becomes B, C stays, and an id found
  // in no node stays. If no node runs, nothing changes, but both callers have already refused such
  // a list.
  auto& current = store.settings.current_node_id;
  const auto set = std::find_if(nodes.begin(), nodes.end(), [&](const ProxyNode& n) { return current && n.id == *current; });
  if (current && (set == nodes.end() || runs(*set))) return;
  if (const auto first = std::find_if(nodes.begin(), nodes.end(), runs); first != nodes.end()) current = first->id;
}

// The Logs page reads the core's log through this record, also after a stop.
void record_main_core_log(CoreRuntime& runtime) {
  runtime.main_core_log = CoreLogRecord{.kind = std::string(core_kind_text(runtime.core.kind)),
                                        .log_dir = runtime.core.log_dir,
                                        .log_file = runtime.core.log_path};
}

// Starts the generated configuration's main core with the settings' ports
// and records where its executable, configuration and log are. `nodes` are
// those of the configuration and `secrets` the program's own values in it:
// no log line may show either. `more_ports` are the document's other
// listeners (the program's own choice, such as the probe inbound).
std::expected<void, AppError> launch_main_core(CoreRuntime& runtime, const CoreStartContext& context, CoreKind kind,
                                               const std::filesystem::path& exe, const std::filesystem::path& config,
                                               const AppSettings& settings, std::span<const ProxyNode> nodes,
                                               std::vector<std::string> secrets = {},
                                               std::span<const std::uint16_t> more_ports = {}) {
  auto credentials = document_credentials(nodes, secrets);
  // Installed before the process exists, so that its first log lines already meet the new mask.
  // The request below carries the same mask, which makes the process manager ignore `secrets`.
  set_running_credentials(credentials);
  CoreStartRequest request{.kind = kind,
                           .exe = exe,
                           .config = config,
                           .log_dir = context.data_dir / "logs",
                           .listen_port = settings.mixed_port,
                           .controller_port = settings.api_port,
                           .elevated = settings.tun_enabled,
                           .secrets = std::move(secrets),
                           .credentials = std::move(credentials)};
  // Two users of one machine both start with the default ports: whoever
  // holds one, the start names it and the setting to change.
  request.data_dir = context.data_dir;
  request.port_settings.emplace_back(settings.mixed_port, "mixed");
  request.port_settings.emplace_back(settings.api_port, "controller");
  for (const auto& inbound : settings.extra_inbounds) {
    request.extra_ports.push_back(inbound.port);
    request.port_settings.emplace_back(inbound.port, inbound.kind + " inbound");
  }
  // These ports get no entry in `port_settings`, since the user has no setting to change for them.
  // A sing-box document's list can repeat ports already in the request.
  request.extra_ports.insert(request.extra_ports.end(), more_ports.begin(), more_ports.end());
  // The manager is used without a check because start_stopped_cores has returned already when
  // there is none. If the launch fails, the paths below keep the values of the run before.
  if (auto started = process_manager_of(runtime)->start_core_process(runtime.core, request); !started) return started;
  runtime.core_path = exe;
  runtime.config_path = config;
  record_main_core_log(runtime);
  return {};
}

// Every port the inbounds of a sing-box document listen on.
std::vector<std::uint16_t> singbox_inbound_ports(const json::Value& document) {
  std::vector<std::uint16_t> ports;
  const auto inbounds = document.find("inbounds");
  if (inbounds == document.end() || !inbounds->is_array()) return ports;
  for (const auto& inbound : *inbounds) {
    // An inbound without a port is passed over, and so is a number that does not fit: 70000 is
    // left out, where a bare cast would turn it into 4464.
    const auto port = inbound.find("listen_port");
    if (port != inbound.end() && port->is_number_unsigned() && port->get<std::uint64_t>() <= 0xffff)
      ports.push_back(static_cast<std::uint16_t>(port->get<std::uint64_t>()));
  }
  return ports;
}

// Nothing runs until launch_main_core, so the failures before it leave no process to clean up.
// After it, start_failed stops the core when the wait ends without readiness.
std::expected<ProxyStatus, AppError> start_mihomo_main(CoreRuntime& runtime, const CoreStartContext& context,
                                                       StoreData& store, const std::vector<ProxyNode>& nodes,
                                                       bool enable_system_proxy) {
  const auto [skipped, reasons] = skipped_nodes(nodes, CoreKind::Mihomo);
  // The check's own reasons: a list of protocols would name some the check
  // refuses over a value or a transport.
  if (skipped == nodes.size())
    return std::unexpected(
        AppError::config("当前启用的节点均不被 mihomo 内核支持（" + reasons + "）。请导入兼容订阅或切换内核"));
  if (skipped > 0) {
    append_app_log(LogLevel::Warn, "mihomo_config",
                   "mihomo 内核跳过 " + std::to_string(skipped) + " 个节点（" + reasons + "）");
  }
  auto exe = ensure_core_binary(context.data_dir, context.resource_dir, CoreKind::Mihomo);
  if (!exe) return std::unexpected(AppError::core(missing_core_text(context.data_dir, CoreKind::Mihomo)));
  if (auto geodata = ensure_mihomo_geodata(context.data_dir, context.resource_dir); !geodata)
    return std::unexpected(geodata.error());

  // Taken before the build inputs because it may write a new secret into the store. The document,
  // the readiness probe, the log mask and `run_controller` must all carry this same value, or the
  // program could not speak to the core it started.
  const auto secret = controller_secret_for_run(store);
  auto inputs = config::config_build_inputs(store, {.controller_secret = secret, .hosts_file = context.hosts_file});
  auto built = context.builders.mihomo(nodes, inputs);
  if (!built) return std::unexpected(built.error());
  auto written = write_active_yaml(context.data_dir, built->document, *context.clock);
  if (!written) return std::unexpected(written.error());
  // The document is already written at this point, so a new choice shows in the store and the
  // status but not in this run's configuration.
  choose_runnable_current_node(store, nodes, mihomo_runs);

  const auto& settings = store.settings;
  if (auto started = launch_main_core(runtime, context, CoreKind::Mihomo, *exe, *written, settings, nodes, {secret});
      !started)
    return std::unexpected(started.error());
  const auto ready = wait_controller_ready(runtime, context, settings.tun_enabled, "127.0.0.1", secret,
                                           settings.api_port, settings.mixed_port);
  if (!ready.ready) {
    return std::unexpected(start_failed(
        runtime, start_failure_text("mihomo", ready.controller_answered, settings.mixed_port, settings.api_port)));
  }
  runtime.run_controller = RunController{.port = settings.api_port, .secret = secret};
  runtime.core_started_at = unix_now_secs(*context.clock);
  runtime.skipped_rules = std::move(built->skipped_rules);
  if (enable_system_proxy) point_system_proxy_at(runtime, context.data_dir, settings.mixed_port);
  return build_proxy_status(runtime, store, *context.clock);
}

// Follows the order of start_mihomo_main, with a different readiness test: there is no controller
// to ask, so wait_xray_ready watches the mixed port.
std::expected<ProxyStatus, AppError> start_xray_main(CoreRuntime& runtime, const CoreStartContext& context,
                                                     StoreData& store, const std::vector<ProxyNode>& nodes,
                                                     bool enable_system_proxy) {
  const auto [skipped, reasons] = skipped_nodes(nodes, CoreKind::Xray);
  // An empty list would match as well (0 of 0), but start_stopped_cores turns that away earlier
  // with a text of its own.
  if (skipped == nodes.size())
    return std::unexpected(
        AppError::config("当前启用的节点均不被 Xray 内核支持（" + reasons + "）。请导入兼容订阅或切回 sing-box 内核"));
  if (skipped > 0) {
    append_app_log(LogLevel::Warn, "xray_config",
                   "Xray 内核跳过 " + std::to_string(skipped) + " 个节点（" + reasons + "）");
  }
  auto exe = ensure_core_binary(context.data_dir, context.resource_dir, CoreKind::Xray);
  if (!exe) return std::unexpected(AppError::core(missing_core_text(context.data_dir, CoreKind::Xray)));
  if (auto geodata = ensure_geodata_files(context.data_dir, context.resource_dir); !geodata)
    return std::unexpected(geodata.error());

  // Xray has no controller, hence no secret.
  auto inputs = config::config_build_inputs(store, {.hosts_file = context.hosts_file});
  auto built = context.builders.xray(nodes, inputs);
  if (!built) return std::unexpected(built.error());
  auto written = write_active_json(context.data_dir, built->document, *context.clock);
  if (!written) return std::unexpected(written.error());

  choose_runnable_current_node(store, nodes, xray_runs);

  const auto& settings = store.settings;
  if (auto started = launch_main_core(runtime, context, CoreKind::Xray, *exe, *written, settings, nodes); !started)
    return std::unexpected(started.error());
  if (auto ready = wait_xray_ready(runtime, context, settings.tun_enabled, settings.mixed_port, settings.api_port);
      !ready) {
    // wait_xray_ready has already stopped the core and added the log excerpt, so the error goes on
    // unchanged.
    return std::unexpected(ready.error());
  }
  // For Xray this is the port of the metrics listener; the secret stays empty.
  runtime.run_controller = RunController{.port = settings.api_port};
  runtime.core_started_at = unix_now_secs(*context.clock);
  runtime.skipped_rules = std::move(built->skipped_rules);
  if (enable_system_proxy) point_system_proxy_at(runtime, context.data_dir, settings.mixed_port);
  return build_proxy_status(runtime, store, *context.clock);
}

}  // namespace

// May change the store. With the secret switched off the stored one is erased, so switching it on
// again produces a new one. A secret of nothing but spaces counts as missing and is replaced,
// while one with spaces around other text is returned with them, untrimmed.
std::string controller_secret_for_run(StoreData& store) {
  auto& settings = store.settings;
  if (!settings.api_secret_enabled) {
    settings.clash_api_secret.reset();
    return {};
  }
  if (!settings.clash_api_secret || trim_unicode_space(*settings.clash_api_secret).empty()) {
    settings.clash_api_secret = config::derive_clash_api_secret();
  }
  return *settings.clash_api_secret;
}

// Answers without touching the store whether controller_secret_for_run would create a secret, so
// the two blank tests must stay alike. A custom source gives false whatever the stored secret is.
bool run_needs_new_secret(const StoreData& store) {
  const auto& settings = store.settings;
  if (!settings.api_secret_enabled || parse_runtime_source(settings.runtime_source)) return false;
  return !settings.clash_api_secret || trim_unicode_space(*settings.clash_api_secret).empty();
}

// Draws up to eight ports from the system and takes the first that no setting or sidecar claims:
// with the mixed port at 7890, a drawn 7890 is thrown away and another drawn. The port is not held
// afterwards, so another program can still take it before the core does.
std::uint16_t pick_free_port(const AppSettings& settings, const SidecarPlan* plan) {
  std::vector<std::uint16_t> taken{settings.mixed_port, settings.api_port, k_diag_port};
  for (const auto& inbound : settings.extra_inbounds) taken.push_back(inbound.port);
  if (plan)
    for (const auto& entry : *plan) taken.push_back(entry.port);
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto port = platform::loopback_free_port();
    if (!port) break;
    if (std::find(taken.begin(), taken.end(), *port) == taken.end()) return *port;
  }
  // 26487, used when the system offers no port or all eight draws were claimed.
  return k_diag_port + 1;
}

// wait_controller_ready tries the mixed port only after the controller has answered. Without an
// answer nothing is known about the proxy port, so the second text speaks of the controller alone.
std::string start_failure_text(std::string_view display_name, bool controller_answered, std::uint16_t mixed_port,
                               std::uint16_t controller_port) {
  if (controller_answered) {
    return std::string(display_name) + " 控制接口已应答，但本地代理入站始终未在 127.0.0.1:" +
           std::to_string(mixed_port) + " 监听（代理端口不可用），已停止内核";
  }
  return std::string(display_name) + " started but clash_api not responding at 127.0.0.1:" +
         std::to_string(controller_port);
}

// A recorded `last_error` wins over the log file. The result is empty when there is neither, and
// also when the log's tail is blank, so that callers add no log heading over nothing.
std::string core_log_excerpt(const CoreRuntime& runtime) {
  if (runtime.core.last_error) return *runtime.core.last_error;
  if (!runtime.core.log_path) return {};
  std::string text = to_valid_utf8(read_whole_text(*runtime.core.log_path));
  // The last 1200 characters, counted as code points.
  std::size_t start = text.size();
  // Walks back byte by byte and counts the bytes that begin a character; continuation bytes
  // (10xxxxxx) are stepped over. With a limit of 1, "a中" (4 bytes) is cut at offset 1: two
  // continuation bytes pass uncounted and the lead byte ends the walk. The cut therefore cannot
  // split a character, provided the text was made valid UTF-8 first.
  for (std::size_t chars = 0; start > 0 && chars < k_excerpt_chars;) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++chars;
  }
  text.erase(0, start);
  std::erase(text, '\0');
  if (trim_unicode_space(text).empty()) return {};
  return text;
}

namespace {

// Expects that no main core is running, which start_cores has checked. A custom source leaves
// early; the rest of the function serves generated configurations, with sing-box handled here in
// full.
std::expected<ProxyStatus, AppError> start_stopped_cores(CoreRuntime& runtime, const CoreStartContext& context,
                                                         StoreData& store, bool enable_system_proxy) {
  const Clock& clock = *context.clock;
  auto* manager = process_manager_of(runtime);
  if (!manager) return std::unexpected(AppError::core("no core process manager"));
  if (context.store_taken_up) context.store_taken_up();
  // Cleared before the paths part, so a start that fails early does not leave the previous run's
  // rules and controller on show.
  runtime.skipped_rules.clear();
  runtime.run_controller.reset();
  if (auto id = parse_runtime_source(store.settings.runtime_source)) {
    return start_custom_core(runtime, context, store, *id, enable_system_proxy);
  }

  // What a custom run recorded would otherwise be taken for facts about the generated
  // configuration.
  runtime.custom_inbound_port.reset();
  runtime.custom_has_clash_api = false;
  runtime.custom_has_tun = false;
  runtime.custom_controller.reset();
  const auto kind = parse_core_kind(store.settings.core_type);
  auto nodes = config::config_build_nodes(store);
  if (nodes.empty()) return std::unexpected(AppError::core("no nodes; import a subscription first"));
  // A builder is an optional function; calling an empty one would throw, so its absence is
  // reported here in words.
  if ((kind == CoreKind::Xray && !context.builders.xray) || (kind == CoreKind::Mihomo && !context.builders.mihomo)) {
    return std::unexpected(AppError::core("cannot start " + std::string(core_kind_display_name(kind)) +
                                          ": its configuration builder is not available in this version"));
  }
  if (kind == CoreKind::Xray) return start_xray_main(runtime, context, store, nodes, enable_system_proxy);
  if (kind == CoreKind::Mihomo) return start_mihomo_main(runtime, context, store, nodes, enable_system_proxy);

  // Multi-core mode: the nodes handed to sidecars, checked before anything starts.
  std::optional<SidecarPlan> plan;
  // An empty plan is turned into no plan, so from here on a set `plan` means at least one node
  // goes to a sidecar. Without a plan builder, the start is refused if a node is marked for a
  // sidecar, since nothing could say which core and port serve it.
  if (context.builders.sidecar_plan) {
    plan = context.builders.sidecar_plan(store.settings, store.chains, nodes);
    if (plan && plan->empty()) plan.reset();
  } else if (std::any_of(nodes.begin(), nodes.end(),
                         [&](const ProxyNode& n) { return node_delegated_to_sidecar(store.settings, n); })) {
    return std::unexpected(AppError::core(
        "cannot hand nodes to sidecar cores: the delegation plan of multi-core mode is not available in this version"));
  }
  if (plan) {
    if (auto startable = check_sidecars_startable(context, *plan); !startable) return std::unexpected(startable.error());
  }
  const auto delegated = [&](const ProxyNode& n) {
    return plan && std::any_of(plan->begin(), plan->end(), [&](const auto& entry) { return entry.node_id == n.id; });
  };
  // One usable node is enough, and a delegated node counts as usable although sing-box refuses it
  // itself. Of two refused nodes with one delegated the start goes on; with none delegated it ends
  // here.
  if (std::none_of(nodes.begin(), nodes.end(),
                   [&](const ProxyNode& n) { return !unsupported_reason(CoreKind::Singbox, n) || delegated(n); }))
    return std::unexpected(AppError::config("当前启用的节点均不被 sing-box 内核支持（" +
                                            skipped_nodes(nodes, CoreKind::Singbox).second +
                                            "）。请导入兼容订阅或切换内核"));

  auto exe = ensure_core_binary(context.data_dir, context.resource_dir, CoreKind::Singbox);
  if (!exe) return std::unexpected(AppError::core(missing_core_text(context.data_dir, CoreKind::Singbox)));
  ensure_cronet_library(context.data_dir, context.resource_dir);

  const auto secret = controller_secret_for_run(store);
  const auto& settings = store.settings;
  const auto probe_port = pick_free_port(settings, plan ? &*plan : nullptr);
  // The chain diagnosis's inbound is chosen free too, so two copies (or any
  // other program on a fixed port) never keep the core from starting.
  auto diag_port = pick_free_port(settings, plan ? &*plan : nullptr);
  // pick_free_port does not know of the port it gave before, so the two picks can coincide. The
  // second is then drawn again, up to eight times.
  for (int attempt = 0; diag_port == probe_port && attempt < 8; ++attempt)
    diag_port = pick_free_port(settings, plan ? &*plan : nullptr);
  // The probe password is made for this one start and kept in the runtime record, not in the
  // store. It also goes to launch_main_core, so that the core's log is masked for it.
  config::BuildOptions options{
      .controller_secret = secret,
      .probe_inbound = config::ProbeInbound{.password = config::derive_clash_api_secret(), .port = probe_port},
      .diag_port = diag_port,
      .sidecar_plan = plan,
      .hosts_file = context.hosts_file};
  auto inputs = config::config_build_inputs(store, options);
  auto built = config::build_singbox_config(nodes, inputs);
  if (!built) return std::unexpected(built.error());
  // The builder returns text. Parsing it back gives one value both for the file and for the list
  // of ports to free, so the two cannot differ.
  auto document = json::parse_json(built->document);
  if (!document) return std::unexpected(AppError::core("generated configuration is not valid JSON"));
  auto written = write_active_json(context.data_dir, *document, clock);
  if (!written) return std::unexpected(written.error());

  // The written configuration keeps the earlier choice; the store gets a node
  // so that the status and the next start name one.
  if (!store.settings.current_node_id) store.settings.current_node_id = nodes.front().id;

  if (auto started = launch_main_core(runtime, context, CoreKind::Singbox, *exe, *written, settings, nodes,
                                      {secret, options.probe_inbound->password}, singbox_inbound_ports(*document));
      !started)
    return std::unexpected(started.error());
  // Filled once the process exists, from the same options the document was built with; stop_cores
  // clears it.
  runtime.probe_inbound = ProbeInboundAccess{
      .password = options.probe_inbound->password, .port = options.probe_inbound->port, .diag_port = diag_port};
  runtime.run_controller = RunController{.port = settings.api_port, .secret = secret};

  auto ready = wait_controller_ready(runtime, context, settings.tun_enabled, "127.0.0.1", secret, settings.api_port,
                                     settings.mixed_port);
  if (!ready.ready) {
    auto error = start_failed(runtime, start_failure_text("sing-box", ready.controller_answered, settings.mixed_port,
                                                          settings.api_port));
    // Works on the finished text with the log excerpt in it, which the diagnosis inside
    // start_failed did not see.
    error.text = explain_slow_tun(error.text);
    return std::unexpected(std::move(error));
  }
  // Taken after the readiness wait, so the seconds spent starting up are not counted as running
  // time.
  runtime.core_started_at = unix_now_secs(clock);

  if (plan) {
    // Sidecars start after the main core is ready, one kind at a time, and the first failure ends
    // the loop. If the second kind fails, the first is stopped along with the main core.
    for (auto sidecar_kind : delegated_core_kinds(*plan)) {
      auto started = start_sidecar(runtime, sidecar_kind, context, nodes, *plan, settings.tls_fragment_xray);
      if (started) continue;
      // No half-started runtime: the main core goes with the sidecars.
      stop_sidecars(runtime);
      if (auto* manager_again = process_manager_of(runtime)) (void)manager_again->stop_core_process(runtime.core);
      // Set just above, before the sidecars were tried; left in place it would date a core that no
      // longer runs.
      runtime.core_started_at.reset();
      return std::unexpected(started.error());
    }
  }

  // Last on purpose: had the desktop been pointed here earlier, a failed start would leave its
  // traffic going to a port nobody serves. A failure to set it is logged and the start still
  // succeeds.
  if (enable_system_proxy) point_system_proxy_at(runtime, context.data_dir, settings.mixed_port);
  return build_proxy_status(runtime, store, clock);
}

}  // namespace

// Polls first, so a core that died unnoticed is started again and not reported as running. With a
// running core the call just returns the status: the store is left alone and `enable_system_proxy`
// has no effect.
std::expected<ProxyStatus, AppError> start_cores(CoreRuntime& runtime, const CoreStartContext& context,
                                                 StoreData& store, bool enable_system_proxy) {
  runtime.processes->poll_core_exit(runtime.core);
  if (runtime.core.state == CoreState::Running) return build_proxy_status(runtime, store, *context.clock);
  auto started = start_stopped_cores(runtime, context, store, enable_system_proxy);
  // Most failures (a refused check, a missing node or binary) end before a
  // process exists and would otherwise leave the record as it was.
  if (!started && runtime.core.state != CoreState::Running) {
    // Replaces an earlier `last_error`. Where the failure text was made with core_log_excerpt,
    // that earlier text is already part of it.
    runtime.core.state = CoreState::Error;
    runtime.core.last_error = started.error().message();
  }
  // A core that dies during its start fails that start, and the user reads
  // why; from here on an end the program does not ask for is reported.
  if (started) note_cores_serving(runtime);
  return started;
}

// Stops the sidecars before the main core. The probe and controller records go first, so they are
// gone even when the stop fails. The desktop proxy is not given back here.
std::expected<void, AppError> stop_cores(CoreRuntime& runtime) {
  runtime.probe_inbound.reset();
  runtime.run_controller.reset();
  stop_sidecars(runtime);
  if (auto* manager = process_manager_of(runtime)) {
    auto stopped = manager->stop_core_process(runtime.core);
    // Runs after a failed stop too. It works from the record's port list and empties it, so a
    // start that follows at once does not meet its own old ports still in use.
    manager->wait_ports_released(runtime.core);
    runtime.core_started_at.reset();
    // Leaves early, keeping `last_error` and the traffic view, because the core may still be
    // running.
    if (!stopped) return stopped;
    // A stop ends what an earlier failure had to say.
    runtime.core.last_error.reset();
  } else {
    runtime.processes->discard_core_process(runtime.core);
    runtime.core_started_at.reset();
  }
  clear_connection_snapshot(runtime.traffic);
  forget_traffic_sample(runtime.traffic);
  return {};
}

// A failed stop ends the restart, so no new core is started beside one that may still be alive.
// When the stop succeeds and the start then fails, no core is left running and the start's error
// is returned.
std::expected<ProxyStatus, AppError> restart_cores(CoreRuntime& runtime, const CoreStartContext& context,
                                                   StoreData& store) {
  // Read before the stop, so the new start is asked for the desktop proxy exactly when it was ours
  // before.
  const bool proxy_was_set = runtime.system_proxy_set;
  if (auto stopped = stop_cores(runtime); !stopped) return std::unexpected(stopped.error());
  return start_cores(runtime, context, store, proxy_was_set);
}

}  // namespace brevanto::runtime
