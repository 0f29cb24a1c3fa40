/*
 * Tests the window's saved geometry without a shell: reading the size file with the limits of the
 * mode, writing numbers that read back exactly, and deciding whether a position is still usable on
 * the given monitors. The files live below a temporary folder, one for each mode.
 */
#include "desktop/window_geometry.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace brevanto {
namespace {

using platform::LogicalPosition;
using platform::MonitorInfo;

TEST(ReadWindowSize, ClampsToTheModeAndTakesThePositionOnlyWhenWhole) {
  struct Case {
    std::string_view name;
    UiMode mode;
    std::optional<std::string_view> file;  // none: no file
    std::optional<SavedWindowSize> expected;
  };
  // "9000 300 10" shows both limits: the width is cut to 8192, the height raised to 720, and the
  // single third number gives no position. A value that is not finite spoils the whole entry when
  // it is a size, but costs just the position when it is a coordinate.
  const Case cases[] = {
      {"simple raised to its minimum", UiMode::Simple, "100 100", SavedWindowSize{320, 480, {}}},
      {"capped, three numbers give no position", UiMode::Pro, "9000 300 10", SavedWindowSize{8192, 720, {}}},
      {"size and position", UiMode::Pro, "1000.5 800\n-20 30", SavedWindowSize{1000.5, 800, LogicalPosition{-20, 30}}},
      {"a position that is not finite is dropped", UiMode::Pro, "1000 800 nan 30", SavedWindowSize{1000, 800, {}}},
      {"first item not a number", UiMode::Pro, "wide 700 0 0", std::nullopt},
      {"infinite width", UiMode::Pro, "inf 700", std::nullopt},
      {"one number", UiMode::Pro, "960", std::nullopt},
      {"no file", UiMode::Pro, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (c.file) dir.write(c.mode == UiMode::Simple ? "data/window_size_simple" : "data/window_size_pro", *c.file);
    const auto got = read_window_size(dir.path(), c.mode);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    // Cases that expect nothing end here, before the optionals are dereferenced.
    if (!got) continue;
    EXPECT_EQ(got->width, c.expected->width);
    EXPECT_EQ(got->height, c.expected->height);
    EXPECT_EQ(got->position, c.expected->position);
  }
}

TEST(WriteWindowSize, WritesShortestNumbersThatReadBackExactly) {
  EXPECT_EQ(format_window_size(960, 720, 8, -16.5), "960 720 8 -16.5");
  // Large numbers are written in full, without an exponent, and negative zero loses its sign.
  EXPECT_EQ(format_window_size(1000.1, 0.1, 1e21, -0.0), "1000.1 0.1 1000000000000000000000 0");

  testing::TempDir dir;
  // The folder "nested" does not exist yet; writing has to create it and the data folder inside.
  write_window_size(dir.path() / "nested", UiMode::Simple, 333.3333333333333, 481.25, 10.1, 20);
  EXPECT_EQ(dir.read("nested/data/window_size_simple"), "333.3333333333333 481.25 10.1 20");
  const auto back = read_window_size(dir.path() / "nested", UiMode::Simple);
  ASSERT_TRUE(back);
  // Exact equality is intended: the shortest text must give back the same double.
  EXPECT_EQ(back->width, 333.3333333333333);
  EXPECT_EQ(back->position, (LogicalPosition{10.1, 20}));
}

TEST(IsPositionOnScreen, NeedsEightyAcrossAndFortyDownOnOneMonitor) {
  const std::vector<MonitorInfo> two = {
      {"left", 0, 0, {1920, 1080}, 1.0},
      {"right, doubled", 1920, 0, {3840, 2160}, 2.0},  // logically 960..2880 × 0..1080
  };
  struct Case {
    std::string_view name;
    double x, y;
    bool on_screen;
  };
  // The window is 960 by 720. At x = 2800 it has 2880 - 2800 = 80 left on the right monitor, at
  // 2801 just 79. At x = -1000 it ends at -40, before the first monitor begins.
  const Case cases[] = {
      {"inside", 100, 100, true},           {"80 across at the right edge", 2880 - 80, 100, true},
      {"79 across", 2880 - 79, 100, false}, {"40 down at the bottom", 100, 1080 - 40, true},
      {"39 down", 100, 1080 - 39, false},   {"left of every monitor", -1000, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_position_on_screen(c.x, c.y, 960, 720, two), c.on_screen);
  }
  // A scale of 0 gives no usable logical area, so such a monitor offers no place for the window,
  // just like an empty list.
  const std::vector<MonitorInfo> unscaled = {{"broken", 0, 0, {1920, 1080}, 0.0}};
  EXPECT_FALSE(is_position_on_screen(100, 100, 960, 720, unscaled));
  EXPECT_FALSE(is_position_on_screen(100, 100, 960, 720, {}));
}

}  // namespace
}  // namespace brevanto
