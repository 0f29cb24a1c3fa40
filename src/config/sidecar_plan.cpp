/*
 * Decides which nodes leave the sing-box main core for a sidecar and numbers their ports upward
 * from settings.sidecar_port. The settings are checked first, then the protocol choices, the chain
 * hops and the ports already taken are gathered, and one pass over the nodes fills the plan. A
 * node that is passed over simply stays with the main core.
 */
#include "config/sidecar_plan.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "domain/core_kind.hpp"
#include "log/app_log.hpp"

namespace brevanto::config {

namespace {

constexpr std::string_view k_log_target = "sidecar";
// The diagnosis inbound of the sing-box configuration.
constexpr std::uint32_t k_diagnosis_port = 26486;

}  // namespace

std::optional<std::vector<SidecarAssignment>> plan_sidecar_delegation(const AppSettings& settings,
                                                                      std::span<const ProxyChain> chains,
                                                                      std::span<const ProxyNode> nodes) {
  if (!settings.multi_core_enabled || parse_core_kind(settings.core_type) != CoreKind::Singbox ||
      parse_runtime_source(settings.runtime_source))
    return std::nullopt;

  std::unordered_map<std::string_view, CoreKind> cores;
  for (const auto& item : settings.protocol_cores) {
    const auto core = parse_core_kind(item.core);
    // The first non-sing-box choice for a protocol wins. A sing-box entry is not stored, so it
    // does not block a later one.
    if (core != CoreKind::Singbox) cores.try_emplace(item.protocol, core);
  }
  if (cores.empty()) return std::nullopt;

  std::unordered_set<std::string_view> chain_nodes;
  for (const auto& chain : chains)
    for (const auto& hop : chain.hops)
      if (const auto* node = std::get_if<chain_hop::Node>(&hop)) chain_nodes.insert(node->node_id);
  std::unordered_set<std::uint32_t> reserved{settings.mixed_port, settings.api_port, k_diagnosis_port};
  for (const auto& inbound : settings.extra_inbounds) reserved.insert(inbound.port);

  std::vector<SidecarAssignment> plan;
  std::uint32_t index = 0;
  for (const auto& node : nodes) {
    const auto core = cores.find(protocol_name(node.protocol));
    if (core == cores.end() || node.protocol == Protocol::WireGuard || chain_nodes.contains(node.id)) continue;
    if (unsupported_reason(core->second, node)) {
      append_app_log(LogLevel::Warn, k_log_target,
                     fmt::format("节点「{}」的协议组合 {} 不支持，保持原生出站", node.name,
                                 core_kind_text(core->second)));
      continue;
    }
    // A collision uses up its number and the node is not tried again: from 30000 with 30001
    // reserved, three eligible nodes get 30000, nothing and 30002. Nodes skipped above use no
    // number.
    const std::uint32_t port = settings.sidecar_port + index;
    if (index > 65535 || port > 65535) {
      append_app_log(LogLevel::Warn, k_log_target, "委托端口超出 u16 范围，提前截断委托计划");
      // The index only rises, so no later node could get a valid port either.
      break;
    }
    if (reserved.contains(port)) {
      append_app_log(LogLevel::Warn, k_log_target,
                     fmt::format("候选端口 {} 与主配置监听端口冲突，该节点保持原生出站", port));
      ++index;
      continue;
    }
    plan.push_back(SidecarAssignment{node.id, static_cast<std::uint16_t>(port), core->second});
    if (plan.size() == k_max_sidecar_nodes) {
      append_app_log(LogLevel::Warn, k_log_target,
                     fmt::format("委托节点超过 {} 个上限，其余保持 sing-box 原生出站", k_max_sidecar_nodes));
      break;
    }
    ++index;
  }
  if (plan.empty()) return std::nullopt;
  return plan;
}

}  // namespace brevanto::config
