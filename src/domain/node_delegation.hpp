// Which core runs a node when several cores work side by side: with
// multi-core mode on, a sing-box main core hands the protocols the user
// assigned to Xray or mihomo to a sidecar of that core.
#pragma once
#include "domain/node.hpp"
#include "domain/settings.hpp"

namespace brevanto {

// True only when multi-core mode is on, the main core is sing-box, no custom
// configuration runs, the first `protocol_cores` entry for the node's protocol
// (exact text) names Xray or mihomo, and that core can run the node.
bool node_delegated_to_sidecar(const AppSettings& settings, const ProxyNode& node);

}  // namespace brevanto
