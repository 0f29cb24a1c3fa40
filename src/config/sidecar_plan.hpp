// The delegation plan of multi-core mode: which nodes a sing-box main core
// hands to an Xray or mihomo sidecar, and the loopback port each is served on.
#pragma once
#include <optional>
#include <span>
#include <vector>

#include "config/singbox/singbox_config.hpp"
#include "domain/chain.hpp"
#include "domain/node.hpp"
#include "domain/settings.hpp"

namespace brevanto::config {

// Entries in node order, ports rising strictly, at most this many.
inline constexpr std::size_t k_max_sidecar_nodes = 1024;

// Nothing when multi-core mode is off, the main core is not sing-box, a
// custom configuration runs, or no node is delegated; never an empty plan.
// Logs a warning (target "sidecar") for every node its core cannot run, every
// port that collides with a listener of the main configuration, and an early end.
std::optional<std::vector<SidecarAssignment>> plan_sidecar_delegation(const AppSettings& settings,
                                                                      std::span<const ProxyChain> chains,
                                                                      std::span<const ProxyNode> nodes);

}  // namespace brevanto::config
