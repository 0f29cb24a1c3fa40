/*
 * Turns setting texts into the colours of the window background and the title bar. caption_color
 * first resolves the accent through accent_color, then mixes a small share of it into the same
 * dark or light base that window_background returns. A text that matches no known form ends at
 * k_fallback, so the caller gets a colour for every input and has no error to handle.
 */
#include "desktop/window_look.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/unicode_space.hpp"

namespace brevanto {
namespace {

using platform::RgbColor;

constexpr RgbColor k_fallback{85, 200, 154};
constexpr RgbColor k_dark_base{17, 20, 28};
constexpr RgbColor k_light_base{238, 240, 244};

struct NamedAccent {
  std::string_view name;
  RgbColor dark;
  RgbColor light;
};

constexpr NamedAccent k_accents[] = {
    {"green", {85, 200, 154}, {31, 154, 114}},   {"blue", {107, 182, 232}, {46, 134, 200}},
    {"purple", {177, 156, 217}, {142, 91, 184}}, {"pink", {244, 166, 184}, {214, 90, 126}},
    {"orange", {245, 185, 122}, {216, 138, 61}}, {"cyan", {122, 215, 215}, {47, 169, 169}},
};

std::uint8_t blend(std::uint8_t accent, std::uint8_t base, double share) {
  // Rounding comes before the cast because the cast alone drops the fraction: green on dark gives
  // 200 * 0.12 + 20 * 0.88 = 41.6, stored as 42.
  const double v = std::round(accent * share + base * (1.0 - share));  // halves away from zero
  return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

// Six hex digits after "#", read as one number as an unsigned integer
// reader would (a leading "+" before five digits included).
std::optional<std::uint32_t> hex_rgb(std::string_view digits) {
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  // from_chars succeeds on a valid prefix, so the end check is what refuses "12zz45" after its
  // first two digits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

RgbColor window_background(bool dark) { return dark ? k_dark_base : k_light_base; }

RgbColor accent_color(std::string_view glow_color, std::string_view accent, bool dark) {
  std::string_view name = trim_unicode_space(glow_color);
  if (name == "accent") name = accent;
  name = trim_unicode_space(name);
  // Length separates the two forms: the listed names take 4 to 6 bytes and "#rrggbb" takes exactly
  // 7.
  if (name.size() < 4 || name.size() > 7) return k_fallback;
  if (name.size() < 7) {
    for (const auto& a : k_accents) {
      if (a.name == name) return dark ? a.dark : a.light;
    }
    return k_fallback;
  }
  if (name.front() != '#') return k_fallback;
  const auto value = hex_rgb(name.substr(1));
  if (!value) return k_fallback;
  return RgbColor{static_cast<std::uint8_t>(*value >> 16 & 0xFF), static_cast<std::uint8_t>(*value >> 8 & 0xFF),
                  static_cast<std::uint8_t>(*value & 0xFF)};
}

RgbColor caption_color(std::string_view glow_color, std::string_view accent, bool dark) {
  const RgbColor a = accent_color(glow_color, accent, dark);
  const RgbColor base = dark ? k_dark_base : k_light_base;
  const double share = dark ? 0.12 : 0.10;
  return RgbColor{blend(a.r, base.r, share), blend(a.g, base.g, share), blend(a.b, base.b, share)};
}

}  // namespace brevanto
