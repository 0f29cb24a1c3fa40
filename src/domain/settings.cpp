#include "domain/settings.hpp"

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"

namespace brevanto {

std::string default_probe_url() { return "https://www.gstatic.com/generate_204"; }
std::string default_tun_stack() { return "mixed"; }
std::string default_route_final() { return "proxy"; }
std::string default_locale() { return "zh"; }
std::string default_theme() { return "day"; }
std::string default_accent() { return "green"; }
std::string default_glow_color() { return "accent"; }
std::string default_hero_style() { return "smiley"; }
std::string default_runtime_source() { return "generated"; }
std::string default_core_type() { return "singbox"; }

AppSettings default_app_settings() { return AppSettings{}; }

namespace {
constexpr std::string_view k_singbox_prefix = "singbox:";
}

std::optional<std::string> parse_runtime_source(std::string_view runtime_source) {
  const auto text = trim_unicode_space(runtime_source);
  if (!text.starts_with(k_singbox_prefix)) return std::nullopt;
  const auto id = trim_unicode_space(text.substr(k_singbox_prefix.size()));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

void runtime_source_text(AppSettings& settings, const std::optional<std::string>& subscription_id) {
  settings.runtime_source =
      subscription_id ? std::string(k_singbox_prefix) + *subscription_id : default_runtime_source();
}

std::string_view route_final_target(std::string_view route_final) {
  if (equals_ignore_ascii_case(route_final, "block")) return "block";
  if (equals_ignore_ascii_case(route_final, "direct")) return "direct";
  return "proxy";
}

bool is_dark_theme_text(std::string_view theme) {
  return equals_ignore_ascii_case(trim_unicode_space(theme), "aerospace");
}

}  // namespace brevanto
