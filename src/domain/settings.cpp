#include "domain/settings.hpp"

#include <cstdlib>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"

namespace brevanto {

std::string default_probe_url() { return "https://www.gstatic.com/generate_204"; }
std::string default_tun_stack() { return "mixed"; }
std::string default_route_final() { return "proxy"; }
std::string default_locale() { return "zh"; }

std::optional<std::string> locale_from_environment(const std::function<const char*(const char*)>& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = env(name);
    if (!value || !*value) continue;
    // language[_territory][.codeset][@modifier]
    const std::string_view text(value);
    const auto language = text.substr(0, text.find_first_of("_.@-"));
    if (equals_ignore_ascii_case(language, "en")) return "en";
    if (equals_ignore_ascii_case(language, "zh")) return "zh";
    return std::nullopt;
  }
  return std::nullopt;
}

std::string first_start_locale() {
  return locale_from_environment([](const char* name) { return std::getenv(name); }).value_or(default_locale());
}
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
