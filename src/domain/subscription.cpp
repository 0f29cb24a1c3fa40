/*
 * Turns a subscription source into the flat SourceWire that is stored, and back. source_wire_of
 * writes one spelling for each source; subscription_source_from_wire accepts several and takes the
 * first kind that fits, so the order of its tests decides. Both sides share the pseudo path
 * constants, and the name tables are indexed by enumerator or variant position. No state is kept
 * between calls.
 */
#include "domain/subscription.hpp"

#include <array>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"

namespace brevanto {
namespace {

namespace src = subscription_source;

constexpr std::string_view k_text_path = "brevanto:text";
constexpr std::string_view k_node_path = "brevanto:node";
constexpr std::string_view k_custom_path = "brevanto:custom";
constexpr std::string_view k_singbox_path = "brevanto:singbox";

std::string trimmed_lower(const std::optional<std::string>& text) {
  return text ? ascii_lower(trim_unicode_space(*text)) : std::string();
}

// The result points into the given text, so that text must outlive it.
std::string_view trimmed(const std::optional<std::string>& text) {
  return text ? trim_unicode_space(*text) : std::string_view();
}

}  // namespace

std::string_view custom_config_kind_name(CustomConfigKind kind) {
  // Indexed by the enumerator's value, so the order must match CustomConfigKind.
  static constexpr std::array<std::string_view, 3> names = {"singbox", "mihomo", "xray"};
  return names[static_cast<std::size_t>(kind)];
}

std::optional<CustomConfigKind> parse_core_kind_text(std::string_view text) {
  const auto name = ascii_lower(trim_unicode_space(text));
  if (name == "singbox" || name == "sing-box") return CustomConfigKind::Singbox;
  if (name == "mihomo" || name == "clash") return CustomConfigKind::Mihomo;
  if (name == "xray") return CustomConfigKind::Xray;
  return std::nullopt;
}

std::string_view subscription_source_kind(const SubscriptionSource& source) {
  // In the order of the variant's alternatives: Node has index 3 and gives "node".
  static constexpr std::array<std::string_view, 5> kinds = {"url", "file", "text", "node", "custom"};
  return kinds[source.index()];
}

SourceWire source_wire_of(const SubscriptionSource& source, bool with_content) {
  SourceWire wire;
  // Only the url branch replaces this; a plain file keeps it and gets no profile.
  wire.kind = "file";
  if (const auto* url = std::get_if<src::Url>(&source)) {
    wire.kind = "url";
    wire.url = url->url;
  } else if (const auto* file = std::get_if<src::File>(&source)) {
    wire.path = file->path;
  } else if (const auto* text = std::get_if<src::Text>(&source)) {
    wire.path = std::string(k_text_path);
    if (with_content) wire.content = text->content;
    wire.profile = "text";
  } else if (const auto* node = std::get_if<src::Node>(&source)) {
    wire.path = std::string(k_node_path);
    wire.uri = node->uri;
    wire.profile = "node";
  } else if (const auto* custom = std::get_if<src::Custom>(&source)) {
    wire.path = std::string(k_custom_path);
    if (with_content) wire.content = custom->content;
    wire.profile = "custom";
    wire.config_kind = std::string(custom_config_kind_name(custom->kind));
  }
  return wire;
}

const std::string* source_content(const SubscriptionSource& source) {
  if (const auto* text = std::get_if<src::Text>(&source)) return &text->content;
  if (const auto* custom = std::get_if<src::Custom>(&source)) return &custom->content;
  return nullptr;
}

std::expected<SubscriptionSource, std::string> subscription_source_from_wire(const SourceWire& wire) {
  const auto kind = ascii_lower(trim_unicode_space(wire.kind));
  const auto profile = trimmed_lower(wire.profile);
  const auto path = trimmed(wire.path);
  auto is = [&](std::string_view name, std::string_view pseudo_path) {
    // One match is enough. Kind and profile are compared in lower case, the path only trimmed, so
    // "Brevanto:Text" does not match.
    return kind == name || profile == name || path == pseudo_path;
  };
  const auto content = wire.content.value_or("");

  // Tested first, so kind "url" wins even over a profile of "text".
  if (kind == "url") return src::Url{wire.url.value_or("")};
  if (is("text", k_text_path)) return src::Text{content};
  if (is("node", k_node_path)) {
    src::Node node;
    // A blank link counts as none; any other is kept untrimmed.
    if (wire.uri && !trim_unicode_space(*wire.uri).empty()) node.uri = wire.uri;
    return node;
  }
  if (is("custom", k_custom_path)) {
    // A missing or unknown core name falls back to Singbox.
    const auto run_by = wire.config_kind ? parse_core_kind_text(*wire.config_kind) : std::nullopt;
    return src::Custom{content, run_by.value_or(CustomConfigKind::Singbox)};
  }
  // source_wire_of never writes this spelling; it is only read.
  if (is("singbox", k_singbox_path)) return src::Custom{content, CustomConfigKind::Singbox};
  // An empty kind passes as a file; " FTP " fails and is reported as "ftp".
  if (kind != "file" && !kind.empty()) return std::unexpected("unknown subscription source kind: " + kind);
  return src::File{std::string(path)};
}

}  // namespace brevanto
