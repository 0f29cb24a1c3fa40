/*
 * Builds the configuration document for the selected core from a snapshot of the store and wraps
 * it with the details the UI shows beside it. Both generate_config_preview overloads choose the
 * nodes and hand them to preview_of, which picks the builder by core type and brings the results
 * into one shape. The caller supplies the controller secret, for which there are two helpers with
 * different rules for blank values. The preview path only names the file; nothing is written to
 * disk here.
 */
#include "config/config_generation.hpp"

#include "base/unicode_space.hpp"
#include "config/mihomo/mihomo_config.hpp"
#include "config/sidecar_plan.hpp"
#include "config/singbox/singbox_config.hpp"
#include "config/xray/xray_config.hpp"
#include "json/text_writer.hpp"
#include "storage/store_data.hpp"
#include "storage/store_queries.hpp"

namespace brevanto::config {

std::string config_preview_json(const ConfigPreview& p) {
  json::TextWriter w;
  w.begin_object();
  w.key("path");
  w.string(p.path);
  w.key("selected_tag");
  w.string(p.selected_tag);
  w.key("outbound_count");
  w.unsigned_int(p.outbound_count);
  w.key("mixed_port");
  w.unsigned_int(p.mixed_port);
  w.key("api_port");
  w.unsigned_int(p.api_port);
  w.key("preview");
  w.string(p.preview);
  w.end_object();
  return w.take();
}

std::filesystem::path active_config_path(const std::filesystem::path& data_dir, CoreKind kind) {
  return data_dir / "config" / (kind == CoreKind::Mihomo ? "active.yaml" : "active.json");
}

// Tests only whether a secret is stored, so a stored blank one is returned as it is. A value is
// derived only when the setting is absent.
std::string preview_controller_secret(const StoreData& store) {
  const auto& stored = store.settings.clash_api_secret;
  return stored ? *stored : derive_clash_api_secret();
}

// Stricter than the preview's rule: a stored value of two spaces counts as absent and a secret is
// derived. Trimming serves the test alone, so " abc " is returned with its spaces.
std::string generation_controller_secret(const StoreData& store) {
  const auto& stored = store.settings.clash_api_secret;
  if (stored && !trim_unicode_space(*stored).empty()) return *stored;
  return derive_clash_api_secret();
}

namespace {

std::expected<ConfigPreview, std::string> preview_of(const StoreData& snapshot, const std::vector<ProxyNode>& nodes,
                                                     const std::string& controller_secret,
                                                     const std::filesystem::path& data_dir) {
  const auto kind = parse_core_kind(snapshot.settings.core_type);
  // The Mihomo builder and the other two answer different result types; this is the common part
  // that the preview needs from either.
  struct Built {
    std::vector<std::string> tags;
    std::string selected_tag;
    std::string document;
  };
  // Run as a lambda so that each builder's error leaves by one route and is turned into text at a
  // single place below.
  auto built = [&]() -> std::expected<Built, AppError> {
    // Any core kind other than Mihomo and Xray falls through to the sing-box builder.
    if (kind == CoreKind::Mihomo) {
      auto mihomo = build_mihomo_config(
          nodes, config_build_inputs(snapshot, BuildOptions{.controller_secret = controller_secret}));
      if (!mihomo) return std::unexpected(mihomo.error());
      return Built{std::move(mihomo->node_tags), std::move(mihomo->selected_tag), std::move(mihomo->config)};
    }
    auto other = [&]() -> std::expected<XrayBuildResult, AppError> {
      if (kind == CoreKind::Xray)  // Xray as main core has no controller: no secret
        return build_xray_config(nodes, config_build_inputs(snapshot, BuildOptions{}));
      // The same delegation a start would make, so the preview shows the
      // loopback outbounds of the nodes the sidecars serve.
      return build_singbox_config(
          nodes, config_build_inputs(snapshot, BuildOptions{.controller_secret = controller_secret,
                                                            .sidecar_plan = plan_sidecar_delegation(
                                                                snapshot.settings, snapshot.chains, nodes)}));
    }();
    if (!other) return std::unexpected(other.error());
    return Built{std::move(other->tags), std::move(other->selected_tag), std::move(other->document)};
  }();
  if (!built) return std::unexpected(built.error().message());
  ConfigPreview p;
  p.path = active_config_path(data_dir, kind).string();
  p.selected_tag = std::move(built->selected_tag);
  // Counts the node tags the builder reported, not the entries of the finished document, so
  // outbounds without a reported tag are not included.
  p.outbound_count = built->tags.size();
  p.mixed_port = snapshot.settings.mixed_port;
  p.api_port = snapshot.settings.api_port;
  p.preview = std::move(built->document);
  return p;
}

}  // namespace

// Leaves the snapshot intact, for callers that go on using it.
std::expected<ConfigPreview, std::string> generate_config_preview(const StoreData& snapshot,
                                                                  const std::string& controller_secret,
                                                                  const std::filesystem::path& data_dir) {
  return preview_of(snapshot, config_build_nodes(snapshot), controller_secret, data_dir);
}

// For a snapshot the caller gives up: the enabled nodes are taken out of it, so it should not be
// used for its nodes afterwards.
std::expected<ConfigPreview, std::string> generate_config_preview(StoreData&& snapshot,
                                                                  const std::string& controller_secret,
                                                                  const std::filesystem::path& data_dir) {
  // The build reads the snapshot's settings and lists, never its nodes.
  const auto nodes = storage::take_enabled_subscription_nodes(snapshot);
  return preview_of(snapshot, nodes, controller_secret, data_dir);
}

}  // namespace brevanto::config
