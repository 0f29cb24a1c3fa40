// Window geometry per UI mode: the sizes of each mode, the saved size and
// position kept in a `window_size_<mode>` file of the `data` folder, and
// whether a saved position still lies on a monitor. Logical pixels
// throughout; no window calls here.
#pragma once
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/ui_mode.hpp"
#include "platform/desktop_shell.hpp"

namespace brevanto {

// Every saved width and height is capped at this.
inline constexpr double k_max_window_side = 8192;

struct SavedWindowSize {
  double width = 0;  // logical pixels, already clamped to the mode's minimum and the cap
  double height = 0;
  std::optional<platform::LogicalPosition> position;  // the outer top-left corner; none: centre
};

// The smallest inner size of a mode: 960 × 720 for pro, 320 × 480 for simple.
platform::LogicalSize mode_min_size(UiMode mode);
// The inner size of a window built for a mode without a saved size:
// 960 × 720 for pro, 420 × 720 for simple.
platform::LogicalSize mode_new_window_size(UiMode mode);

std::filesystem::path window_size_path(const std::filesystem::path& data_dir, UiMode mode);

// A size file's text: none when its width or height is missing or not a
// finite number. The position counts only when both its numbers are finite.
std::optional<SavedWindowSize> parse_window_size(std::string_view text, UiMode mode);

// The saved size of a mode; none when the file is missing or unreadable, or
// its text gives none.
std::optional<SavedWindowSize> read_window_size(const std::filesystem::path& data_dir, UiMode mode);

// "width height x y", each the shortest decimal that reads back as the same
// number, without exponent, without a fraction when whole.
std::string format_window_size(double width, double height, double x, double y);

// Writes the mode's file (creating the `data` folder); failures are ignored.
void write_window_size(const std::filesystem::path& data_dir, UiMode mode, double width, double height, double x,
                       double y);

// Whether the rectangle overlaps some monitor by at least 80 pixels across
// and 40 down, so the title bar can be reached. Monitors are in physical
// pixels with their scale factors; those with a scale of 0 or less are
// skipped.
bool is_position_on_screen(double x, double y, double width, double height,
                           std::span<const platform::MonitorInfo> monitors);

}  // namespace brevanto
