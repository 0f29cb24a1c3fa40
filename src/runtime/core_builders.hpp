// The configuration builders of the cores other than sing-box, and the
// delegation plan of multi-core mode, as the runtime calls them. They belong
// to the configuration layer of those cores; the program fills this record
// with whatever it has. A start that needs a missing one fails at once,
// naming it, before anything is started.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/singbox/singbox_config.hpp"
#include "domain/app_error.hpp"
#include "domain/node.hpp"
#include "domain/settings.hpp"
#include "json/value.hpp"

namespace brevanto::runtime {

// Which node a sidecar serves on which local port: at most one entry per
// delegated node, in node order.
using SidecarPlan = std::vector<config::SidecarAssignment>;
// The nodes one sidecar serves, each with its local mixed port.
using SidecarPairs = std::vector<std::pair<ProxyNode, std::uint16_t>>;

// A main core's configuration and the rules it had to leave out.
template <class Document>
struct BuiltCoreDocument {
  Document document;
  std::vector<config::SkippedRule> skipped_rules;
};

struct OtherCoreBuilders {
  // The main core's complete configuration.
  std::function<std::expected<BuiltCoreDocument<json::Value>, AppError>(const std::vector<ProxyNode>&,
                                                                        const config::ConfigBuildInputs&)>
      xray;
  std::function<std::expected<BuiltCoreDocument<std::string>, AppError>(const std::vector<ProxyNode>&,
                                                                         const config::ConfigBuildInputs&)>
      mihomo;
  // Multi-core mode: the plan (none when nothing is delegated), then one
  // configuration per sidecar with a local mixed inbound per pair.
  std::function<std::optional<SidecarPlan>(const AppSettings&, const std::vector<ProxyChain>&,
                                           const std::vector<ProxyNode>&)>
      sidecar_plan;
  std::function<std::expected<json::Value, AppError>(const SidecarPairs&, bool tls_fragment_xray)> xray_sidecar;
  std::function<std::expected<std::string, AppError>(const SidecarPairs&)> mihomo_sidecar;
};

// Every builder and the delegation plan, from the configuration layer.
OtherCoreBuilders available_core_builders();

}  // namespace brevanto::runtime
