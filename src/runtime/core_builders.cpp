/*
 * Fills the record of functions through which the runtime reaches the configuration layer. The
 * main core builders return a document together with the rules left out of it; the sidecar
 * builders first turn their node and port pairs into the configuration layer's own node type and
 * return the document alone. Xray documents pass through a JSON parse, mihomo's stay text. An
 * error from the configuration layer is handed on unchanged.
 */
#include "runtime/core_builders.hpp"

#include <nlohmann/json.hpp>

#include "config/mihomo/mihomo_config.hpp"
#include "config/sidecar_plan.hpp"
#include "config/xray/xray_config.hpp"
#include "json/parse.hpp"

namespace brevanto::runtime {
namespace {

// Text that does not parse becomes a core error here, so a caller gets either a whole JSON value
// or a reason.
std::expected<json::Value, AppError> as_document(std::expected<config::XrayBuildResult, AppError> built) {
  if (!built) return std::unexpected(built.error());
  auto document = json::parse_json(built->document);
  if (!document) return std::unexpected(AppError::core("generated Xray configuration is not valid JSON"));
  return std::move(*document);
}

std::expected<std::string, AppError> as_text(std::expected<config::BuiltMihomoConfig, AppError> built) {
  if (!built) return std::unexpected(built.error());
  return std::move(built->config);
}

// Keeps the order of the pairs: the first pair is the first node the sidecar builder sees.
std::vector<config::SidecarNode> delegated_nodes(const SidecarPairs& pairs) {
  std::vector<config::SidecarNode> delegated;
  delegated.reserve(pairs.size());
  for (const auto& [node, port] : pairs) delegated.push_back({node, port});
  return delegated;
}

}  // namespace

OtherCoreBuilders available_core_builders() {
  OtherCoreBuilders builders;
  builders.xray = [](const std::vector<ProxyNode>& nodes, const config::ConfigBuildInputs& inputs)
      -> std::expected<BuiltCoreDocument<json::Value>, AppError> {
    auto built = config::build_xray_config(nodes, inputs);
    if (!built) return std::unexpected(built.error());
    // Taken out before `built` is moved into as_document, which gives back the document and drops
    // the rest.
    auto skipped = std::move(built->skipped_rules);
    auto document = as_document(std::move(built));
    if (!document) return std::unexpected(document.error());
    return BuiltCoreDocument<json::Value>{std::move(*document), std::move(skipped)};
  };
  builders.xray_sidecar = [](const SidecarPairs& pairs, bool tls_fragment_xray) {
    return as_document(config::build_xray_sidecar_config(delegated_nodes(pairs), tls_fragment_xray));
  };
  builders.mihomo = [](const std::vector<ProxyNode>& nodes, const config::ConfigBuildInputs& inputs)
      -> std::expected<BuiltCoreDocument<std::string>, AppError> {
    auto built = config::build_mihomo_config(nodes, inputs);
    if (!built) return std::unexpected(built.error());
    return BuiltCoreDocument<std::string>{std::move(built->config), std::move(built->skipped_rules)};
  };
  builders.mihomo_sidecar = [](const SidecarPairs& pairs) {
    return as_text(config::build_mihomo_sidecar_config(delegated_nodes(pairs)));
  };
  builders.sidecar_plan = [](const AppSettings& settings, const std::vector<ProxyChain>& chains,
                             const std::vector<ProxyNode>& nodes) {
    return config::plan_sidecar_delegation(settings, chains, nodes);
  };
  return builders;
}

}  // namespace brevanto::runtime
