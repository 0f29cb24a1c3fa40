/*
 * Decides for a single node by ruling out the settings that forbid a sidecar, then letting the
 * first entry for its protocol settle the answer.
 */
#include "domain/node_delegation.hpp"

#include "domain/core_kind.hpp"

namespace brevanto {

bool node_delegated_to_sidecar(const AppSettings& settings, const ProxyNode& node) {
  if (!settings.multi_core_enabled) return false;
  if (parse_core_kind(settings.core_type) != CoreKind::Singbox) return false;
  if (parse_runtime_source(settings.runtime_source)) return false;
  const auto protocol = protocol_name(node.protocol);
  for (const auto& item : settings.protocol_cores) {
    if (item.protocol != protocol) continue;
    const auto core = parse_core_kind(item.core);
    if (core == CoreKind::Singbox) return false;
    // No reason against the node means the core can run it.
    return !unsupported_reason(core, node);
  }
  return false;
}

}  // namespace brevanto
