// The window size files of the data folder: whatever a damaged or edited
// file holds must give no size or a size within the mode's bounds, and a
// size written back must read as the same numbers.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/window_geometry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brevanto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (UiMode mode : {UiMode::Simple, UiMode::Pro}) {
    const auto saved = parse_window_size(text, mode);
    if (!saved) continue;
    const auto min = mode_min_size(mode);
    if (!(saved->width >= min.width && saved->width <= k_max_window_side)) std::abort();
    if (!(saved->height >= min.height && saved->height <= k_max_window_side)) std::abort();
    const auto at = saved->position.value_or(platform::LogicalPosition{});
    if (!std::isfinite(at.x) || !std::isfinite(at.y)) std::abort();
    const auto again = parse_window_size(format_window_size(saved->width, saved->height, at.x, at.y), mode);
    if (!again || again->width != saved->width || again->height != saved->height) std::abort();
    if (again->position != platform::LogicalPosition{at.x, at.y}) std::abort();
  }
  return 0;
}
