#include "icons/icons.hpp"

#include <cstdlib>
#include <string>

namespace brevanto::icons {
namespace {

const NamedPng& by_name(std::string_view name) {
  for (const auto& png : generated_pngs()) {
    if (png.name == name) return png;
  }
  // The table is generated with the program from a fixed list; a missing
  // name is a build fault, not something a user can cause.
  std::abort();
}

}  // namespace

std::span<const NamedPng> window_icon_pngs() {
  const auto all = generated_pngs();
  std::size_t first = 0;
  while (first < all.size() && !all[first].name.starts_with("window-")) ++first;
  std::size_t last = first;
  while (last < all.size() && all[last].name.starts_with("window-")) ++last;
  return all.subspan(first, last - first);
}

const NamedPng& tray_png(TrayIconStyle style, bool running) {
  static const auto name_of = [](TrayIconStyle s, bool r) {
    return "tray-" + std::string(tray_icon_style_name(s)) + (r ? "-running" : "-idle");
  };
  return by_name(name_of(style, running));
}

bool tray_idle_is_template(TrayIconStyle style) {
  return style == TrayIconStyle::Mark || style == TrayIconStyle::FaceId;
}

const NamedPng& tray_fallback_png() { return by_name("tray-fallback"); }

}  // namespace brevanto::icons
