/*
 * Plans, checks, starts and stops the helper cores that serve delegated nodes beside the main one.
 * A plan is a list of entries that tie a node id to a core kind and a port; start_sidecar filters
 * it by kind, joins it with the nodes, has a configuration built and written, and launches the
 * process. The runtime keeps one entry per kind, which sidecar_entry reuses across starts.
 * check_sidecars_startable is meant to run before any start, while stop_sidecars clears ports but
 * keeps the entries.
 */
#include "runtime/sidecars.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "log/app_log.hpp"
#include "runtime/config_files.hpp"
#include "runtime/core_locator.hpp"
#include "runtime/core_process.hpp"

namespace brevanto::runtime {
namespace {

std::string display(CoreKind kind) { return std::string(core_kind_display_name(kind)); }

// Every kind but Xray is answered with the mihomo builder, so callers have to turn Singbox away
// themselves; both callers here do so first.
bool has_builder(const OtherCoreBuilders& builders, CoreKind kind) {
  return kind == CoreKind::Xray ? static_cast<bool>(builders.xray_sidecar) : static_cast<bool>(builders.mihomo_sidecar);
}

SidecarCore& sidecar_entry(CoreRuntime& runtime, CoreKind kind, CoreProcessManager& manager) {
  for (auto& entry : runtime.sidecars) {
    if (entry.kind != kind) continue;
    (void)manager.stop_core_process(entry.process);
    manager.wait_ports_released(entry.process);
    entry.ports.clear();
    return entry;
  }
  SidecarCore fresh;
  fresh.kind = kind;
  fresh.process.kind = kind;
  return runtime.sidecars.emplace_back(std::move(fresh));
}

}  // namespace

std::vector<CoreKind> delegated_core_kinds(const SidecarPlan& plan) {
  std::vector<CoreKind> kinds;
  // A plan of mihomo, Xray, mihomo gives {mihomo, Xray}. The linear search keeps the plan's order,
  // which a set would lose.
  for (const auto& entry : plan)
    if (std::find(kinds.begin(), kinds.end(), entry.core) == kinds.end()) kinds.push_back(entry.core);
  return kinds;
}

// The pairs follow the order of the entries, not of the nodes. Two entries with the same node id
// give two pairs, each with its own port.
SidecarPairs sidecar_nodes_for_core(const SidecarPlan& entries, const std::vector<ProxyNode>& nodes) {
  SidecarPairs pairs;
  for (const auto& entry : entries) {
    auto node = std::find_if(nodes.begin(), nodes.end(), [&](const ProxyNode& n) { return n.id == entry.node_id; });
    if (node != nodes.end()) pairs.emplace_back(*node, entry.port);
  }
  return pairs;
}

// Stops at the first kind that fails, and an empty plan passes. start_sidecar tests the same
// conditions again, so it does not rely on this having run.
std::expected<void, AppError> check_sidecars_startable(const CoreStartContext& context, const SidecarPlan& plan) {
  for (auto kind : delegated_core_kinds(plan)) {
    if (kind == CoreKind::Singbox) return std::unexpected(AppError::config("sing-box cannot run as a sidecar of itself"));
    const auto name = display(kind);
    if (!ensure_core_binary(context.data_dir, context.resource_dir, kind)) {
      return std::unexpected(
          AppError::core(name + " 副进程已启用但未找到 " + name + " 内核：请先在设置中下载 " + name + "，或关闭协议委托"));
    }
    if (!has_builder(context.builders, kind)) {
      return std::unexpected(AppError::core("cannot start the " + name +
                                            " sidecar: its configuration builder is not available in this version"));
    }
  }
  return {};
}

std::expected<void, AppError> start_sidecar(CoreRuntime& runtime, CoreKind kind, const CoreStartContext& context,
                                            const std::vector<ProxyNode>& nodes, const SidecarPlan& plan,
                                            bool tls_fragment_xray) {
  auto* manager = process_manager_of(runtime);
  if (!manager) return std::unexpected(AppError::core("no core process manager"));
  SidecarPlan entries;
  std::copy_if(plan.begin(), plan.end(), std::back_inserter(entries), [&](const auto& e) { return e.core == kind; });
  const auto pairs = sidecar_nodes_for_core(entries, nodes);
  // Taken from the pairs, not from the plan, so a port whose node is missing is never asked for.
  std::vector<std::uint16_t> ports;
  for (const auto& pair : pairs) ports.push_back(pair.second);
  if (kind == CoreKind::Singbox) return std::unexpected(AppError::config("sing-box cannot run as a sidecar of itself"));
  const auto name = display(kind);
  if (!has_builder(context.builders, kind)) {
    return std::unexpected(
        AppError::core("cannot start the " + name + " sidecar: its configuration builder is not available in this version"));
  }
  // The plan was made from the same nodes, so a kind of the plan has pairs;
  // a plan that names only missing nodes has nothing to serve.
  if (pairs.empty()) return std::unexpected(AppError::core(name + " sidecar has no delegated node to serve"));

  // Begins as an error, so nothing counts as written until one of the branches assigns its result.
  std::expected<std::filesystem::path, AppError> written = std::unexpected(AppError::core(""));
  if (kind == CoreKind::Xray) {
    auto config = context.builders.xray_sidecar(pairs, tls_fragment_xray);
    if (!config) return std::unexpected(config.error());
    written = write_xray_sidecar_json(context.data_dir, *config);
  } else {
    auto config = context.builders.mihomo_sidecar(pairs);
    if (!config) return std::unexpected(config.error());
    written = write_mihomo_sidecar_yaml(context.data_dir, *config);
  }
  if (!written) return std::unexpected(written.error());
  auto exe = ensure_core_binary(context.data_dir, context.resource_dir, kind);
  if (!exe) return std::unexpected(AppError::core(name + " sidecar binary not found"));

  // Only here is a former process of this kind stopped. Building, writing and finding the
  // executable come earlier, so a failure in any of them leaves that process running.
  auto& entry = sidecar_entry(runtime, kind, *manager);
  // Ports 20001, 20002 and 20003 give listen_port 20001 and extra_ports {20002, 20003}; a single
  // port leaves extra_ports empty. Both front() and begin() + 1 rely on the check for empty pairs
  // above.
  CoreStartRequest request{.kind = kind,
                           .exe = *exe,
                           .config = *written,
                           .log_dir = context.data_dir / "logs",
                           .listen_port = ports.front(),
                           .extra_ports = std::vector<std::uint16_t>(ports.begin() + 1, ports.end()),
                           // Its nodes are the main core's: the main start's mask covers them.
                           .credentials = running_credentials(),
                           .sidecar = true};
  if (auto started = manager->start_core_process(entry.process, request); !started) {
    // The core's own message is copied out before the stop below works on the same process record,
    // so the answer does not depend on what the stop does to it.
    const auto detail = entry.process.last_error && !entry.process.last_error->empty()
                            ? "\n" + *entry.process.last_error
                            : std::string();
    (void)manager->stop_core_process(entry.process);
    return std::unexpected(AppError::core(name + " 副进程启动失败：" + format_app_error(started.error()) + detail));
  }
  // Ports are recorded only after a successful start; a failed one leaves the entry in the runtime
  // without ports.
  entry.ports = ports;
  append_app_log(LogLevel::Info, "sidecar",
                 name + " 副进程已启动：" + std::to_string(ports.size()) + " 个委托节点，端口 " +
                     std::to_string(ports.front()) + "..=" + std::to_string(ports.back()));
  return {};
}

void stop_sidecars(CoreRuntime& runtime) {
  auto* manager = process_manager_of(runtime);
  for (auto& entry : runtime.sidecars) {
    if (!manager) {
      runtime.processes->discard_core_process(entry.process);
    } else {
      if (entry.process.state != CoreState::Stopped) {
        // A failed stop is logged and the loop goes on, so one stubborn sidecar does not keep the
        // others from being stopped.
        if (auto stopped = manager->stop_core_process(entry.process); !stopped) {
          append_app_log(LogLevel::Warn, "sidecar", "sidecar stop: " + format_app_error(stopped.error()));
        }
      }
      // Also done for an entry that was already stopped, since its ports may still be held when
      // the process is gone.
      manager->wait_ports_released(entry.process);
    }
    entry.ports.clear();
  }
}

}  // namespace brevanto::runtime
