// The main window's look from the settings: light or dark, the opaque
// background behind the page, and the title-bar colour blended from the
// accent. Pure functions of the setting texts.
#pragma once
#include <string_view>

#include "domain/settings.hpp"  // is_dark_theme_text
#include "platform/desktop_shell.hpp"

namespace brevanto {

// The window's and the page's background before the page paints:
// #11141C dark, #EEF0F4 light.
platform::RgbColor window_background(bool dark);

// The accent colour for the title bar: `glow_color` unless it is "accent",
// in which case `accent`; named colours (exact case) or "#rrggbb", else green.
platform::RgbColor accent_color(std::string_view glow_color, std::string_view accent, bool dark);

// The title-bar colour: a little of the accent over the theme's base
// (12% dark, 10% light).
platform::RgbColor caption_color(std::string_view glow_color, std::string_view accent, bool dark);

}  // namespace brevanto
