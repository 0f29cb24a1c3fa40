/*
 * Decides which core a complete user-written configuration belongs to and checks its basic shape.
 * Detection and the validators all trim the text and refuse an empty one first. JSON passes
 * through read_json and is returned newly formatted, while mihomo YAML is returned as the trimmed
 * text. Detection does not imply validity: a sing-box document without `inbounds` can be
 * recognized and then refused by its validator.
 */
#include "subscription/custom_config.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/text_writer.hpp"
#include "subscription/detect.hpp"
#include "subscription/singbox_import.hpp"
#include "subscription/text_util.hpp"
#include "subscription/yaml_value.hpp"

namespace brevanto::subscription {
namespace {

using Failure = std::unexpected<AppError>;

Failure parse_failure(std::string text) { return Failure(AppError::subscription_parse(std::move(text))); }

// The JSON value of a configuration, or the reader's message.
std::expected<json::Value, std::string> read_json(std::string_view text) {
  // Measured before parsing, so an oversized text costs no parse. A text of exactly the limit is
  // still read. The message carries no context, since each caller puts its own in front.
  if (text.size() > k_max_json_text_bytes)
    return std::unexpected(fmt::format("JSON text too large ({} bytes, max {})", text.size(), k_max_json_text_bytes));
  auto value = json::parse_json(text);
  if (!value) return std::unexpected(value.error().message());
  return std::move(*value);
}

// A missing key and a value of another type both give false. Once it has returned true, at() on
// that key cannot throw, which the validators depend on.
bool is_array_member(const json::Value& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_array();
}

// Two flags and not one answer, because a document can show both marks; only exactly one of them
// identifies a core.
struct EntryKinds {
  bool typed = false;     // some entry has a text `type`
  bool protocol = false;  // some entry has a text `protocol`
};

// Flags are only ever set here, so calls for several sections add up. A missing section, an entry
// that is no object and a `type` that is not text are passed over without an error.
void note_entries(const json::Value& object, std::string_view key, EntryKinds& kinds) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return;
  for (const auto& entry : *it) {
    if (!entry.is_object()) continue;
    if (const auto type = entry.find("type"); type != entry.end() && type->is_string()) kinds.typed = true;
    if (const auto protocol = entry.find("protocol"); protocol != entry.end() && protocol->is_string())
      kinds.protocol = true;
  }
}

}  // namespace

std::string_view custom_config_display_name(CustomConfigKind kind) {
  switch (kind) {
    case CustomConfigKind::Singbox:
      return "sing-box";
    case CustomConfigKind::Mihomo:
      return "mihomo";
    case CustomConfigKind::Xray:
      return "Xray";
  }
  // Reached only by a value outside the enumeration; validate_custom_config falls back to sing-box
  // in the same way.
  return "sing-box";
}

std::expected<CustomConfigKind, AppError> detect_custom_config_kind(std::string_view input) {
  const auto text = trim_input_text(input);
  if (text.empty()) return Failure(AppError::empty_subscription());
  // The first character settles the format, with no second try as YAML: a flow mapping such as
  // {proxies: []} fails as invalid JSON. An array is let in only to be refused below with a
  // message of its own.
  if (text.starts_with('{') || text.starts_with('[')) {
    auto value = read_json(text);
    if (!value) return parse_failure("invalid json: " + value.error());
    if (!value->is_object())
      return parse_failure("自定义配置必须是完整配置对象（sing-box / Xray JSON 或 mihomo YAML）");
    // Both sections feed the same flags, so inbounds can identify a document whose outbounds are
    // empty. An outbound with `type` beside an inbound with `protocol` sets both flags, and the
    // document is refused as ambiguous, just like one that sets neither.
    EntryKinds kinds;
    note_entries(*value, "outbounds", kinds);
    note_entries(*value, "inbounds", kinds);
    if (kinds.protocol && !kinds.typed) return CustomConfigKind::Xray;
    if (kinds.typed && !kinds.protocol) return CustomConfigKind::Singbox;
    return parse_failure(
        "无法识别 JSON 配置类型：sing-box 条目需含 type 字段，Xray 条目需含 protocol 字段（mihomo 配置请使用 YAML）");
  }
  if (looks_like_clash_yaml(text)) return CustomConfigKind::Mihomo;
  return parse_failure(
      "无法识别配置类型：支持 sing-box JSON（outbounds 含 type）、Xray JSON（outbounds 含 protocol）、mihomo Clash "
      "YAML（含 proxies / mixed-port 等）");
}

std::expected<std::string, AppError> validate_custom_singbox_config(std::string_view input) {
  const auto text = trim_input_text(input);
  if (text.empty()) return Failure(AppError::empty_subscription());
  auto value = read_json(text);
  if (!value) return parse_failure("sing-box 配置必须是合法 JSON：" + value.error());
  if (!value->is_object()) return parse_failure("sing-box 配置必须是 JSON 对象，不能是数组或片段");
  if (!is_array_member(*value, "inbounds")) return parse_failure("完整 sing-box 配置必须包含 inbounds 数组");
  if (!is_array_member(*value, "outbounds")) return parse_failure("完整 sing-box 配置必须包含 outbounds 数组");
  // Follows the array tests so that empty() counts elements. The elements themselves are not
  // examined.
  if (value->at("inbounds").empty()) return parse_failure("完整 sing-box 配置的 inbounds 不能为空");
  if (value->at("outbounds").empty()) return parse_failure("完整 sing-box 配置的 outbounds 不能为空");
  return json::to_pretty_text(*value);
}

// Only `outbounds` is demanded; `inbounds` may be missing here, unlike in the sing-box validator.
std::expected<std::string, AppError> validate_custom_xray_config(std::string_view input) {
  const auto text = trim_input_text(input);
  if (text.empty()) return Failure(AppError::empty_subscription());
  auto value = read_json(text);
  if (!value) return parse_failure("Xray 配置必须是合法 JSON：" + value.error());
  if (!value->is_object()) return parse_failure("Xray 配置必须是 JSON 对象");
  if (!is_array_member(*value, "outbounds")) return parse_failure("Xray 配置必须包含 outbounds 数组");
  if (value->at("outbounds").empty()) return parse_failure("Xray 配置的 outbounds 不能为空");
  return json::to_pretty_text(*value);
}

// The whole text must parse, but only its first document is tested for being a mapping. Returning
// the text and not a rewritten document keeps the user's comments and layout.
std::expected<std::string, AppError> validate_custom_mihomo_config(std::string_view input) {
  const auto text = trim_input_text(input);
  if (text.empty()) return Failure(AppError::empty_subscription());
  auto documents = yaml::parse_yaml_stream(text);
  if (!documents) return parse_failure("mihomo 配置必须是合法 YAML：" + documents.error());
  // The emptiness test guards front(); a stream without documents gets the same message as a list.
  // A tag on the top value is looked through, so a tagged mapping still passes.
  const bool is_mapping = !documents->empty() && documents->front().untagged().as_mapping() != nullptr;
  if (!is_mapping) return parse_failure("mihomo 配置必须是 YAML 键值映射，不能是列表或片段");
  return std::string(text);
}

// Trusts the given kind and does not run detection, so the caller must have settled it.
std::expected<std::string, AppError> validate_custom_config(CustomConfigKind kind, std::string_view text) {
  switch (kind) {
    case CustomConfigKind::Singbox:
      return validate_custom_singbox_config(text);
    case CustomConfigKind::Mihomo:
      return validate_custom_mihomo_config(text);
    case CustomConfigKind::Xray:
      return validate_custom_xray_config(text);
  }
  return validate_custom_singbox_config(text);
}

}  // namespace brevanto::subscription
