// The program's own pictures, drawn for it (sources in src/icons/art) and
// built in as PNG with an alpha channel: the window icon at every size the
// desktop may ask for, and the tray pictures of each style, idle and running.
#pragma once
#include <span>

#include "domain/settings_types.hpp"
#include "icons/icon_table.hpp"

namespace brevanto::icons {

// The window icon, smallest first: 16, 20, 24, 28, 32, 40, 48, 64, 128 and 256 pixels.
std::span<const NamedPng> window_icon_pngs();

// The 64 × 64 tray picture of a style: coloured while a core runs, grey while idle.
const NamedPng& tray_png(TrayIconStyle style, bool running);

// Whether the style's idle picture is a single-colour silhouette, which
// desktops that recolour such pictures may tint to match the panel.
bool tray_idle_is_template(TrayIconStyle style);

// The 32 × 32 picture the tray falls back on when no style picture loads.
const NamedPng& tray_fallback_png();

}  // namespace brevanto::icons
