#include "runtime/core_builders.hpp"

#include <nlohmann/json.hpp>

#include "config/xray_config.hpp"
#include "json/parse.hpp"

namespace brevanto::runtime {
namespace {

std::expected<json::Value, AppError> as_document(std::expected<config::XrayBuildResult, AppError> built) {
  if (!built) return std::unexpected(built.error());
  auto document = json::parse_json(built->document);
  if (!document) return std::unexpected(AppError::core("generated Xray configuration is not valid JSON"));
  return std::move(*document);
}

}  // namespace

OtherCoreBuilders available_core_builders() {
  OtherCoreBuilders builders;
  builders.xray = [](const std::vector<ProxyNode>& nodes, const config::ConfigBuildInputs& inputs) {
    return as_document(config::build_xray_config(nodes, inputs));
  };
  builders.xray_sidecar = [](const SidecarPairs& pairs, bool tls_fragment_xray) {
    std::vector<config::SidecarNode> delegated;
    delegated.reserve(pairs.size());
    for (const auto& [node, port] : pairs) delegated.push_back({node, port});
    return as_document(config::build_xray_sidecar_config(delegated, tls_fragment_xray));
  };
  return builders;
}

}  // namespace brevanto::runtime
