// The Xray configuration: the whole document when Xray is the main core, and
// the small one of the Xray sidecar that serves the nodes sing-box hands it.
// Pure functions of their inputs apart from warning log lines and the hosts
// file the DNS section may read.
#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "config/singbox/singbox_config.hpp"
#include "domain/app_error.hpp"
#include "domain/node.hpp"

namespace brevanto::config {

// A node the Xray sidecar serves, and the loopback port sing-box reaches it on.
struct SidecarNode {
  ProxyNode node;
  std::uint16_t port = 0;
};

// Node tags built, the selected tag and the written document, as for sing-box.
using XrayBuildResult = SingboxBuildResult;

// Fails with a Config error when no node is of a protocol Xray runs, or none
// of those maps to an outbound.
std::expected<XrayBuildResult, AppError> build_xray_config(const std::vector<ProxyNode>& nodes,
                                                           const ConfigBuildInputs& inputs);
std::expected<XrayBuildResult, AppError> build_xray_sidecar_config(std::span<const SidecarNode> delegated,
                                                                   bool tls_fragment_xray);

}  // namespace brevanto::config
