/*
 * Checks the colours derived from the settings: which theme text counts as dark, which caption
 * colour comes from glow, accent and theme, and which background belongs to each theme.
 */
#include "desktop/window_look.hpp"

#include <gtest/gtest.h>

namespace brevanto {
namespace {

using platform::RgbColor;

TEST(IsDarkThemeText, IsAerospaceTrimmedInAnyLetterCase) {
  // The ideographic space U+3000 is trimmed like an ASCII blank.
  for (std::string_view dark : {"aerospace", "AeroSpace", " aerospace\n", "\u3000AEROSPACE"}) {
    EXPECT_TRUE(is_dark_theme_text(dark)) << dark;
  }
  for (std::string_view light : {"day", "aerospace1", "aero space", "", "aérospace"}) {
    EXPECT_FALSE(is_dark_theme_text(light)) << light;
  }
}

TEST(CaptionColor, BlendsALittleOfTheAccentIntoTheThemeBase) {
  // The blend takes 10 % of the colour in light and 12 % in dark, rounded. Red on light (238, 240,
  // 244) gives 239.7, 216 and 219.6, so (240, 216, 220). "#+0000f" has the required seven
  // characters and reads as (0, 0, 15), since "+0" parses as zero.
  struct Case {
    std::string_view name, glow, accent;
    bool dark;
    RgbColor expected;
  };
  // The fallback green (85, 200, 154) blended: light (223, 236, 235), dark (25, 42, 43).
  const Case cases[] = {
      {"green accent, light", "accent", "green", false, {0xD9, 0xE7, 0xE7}},
      {"green accent, dark", "accent", "green", true, {0x19, 0x2A, 0x2B}},
      {"glow colour trimmed, accent trimmed", " accent ", " blue ", false, {219, 229, 240}},
      {"a hex glow overrides the accent", "#FF0000", "green", false, {240, 216, 220}},
      {"hex digits in lower case", "#ff0000", "green", true, {46, 18, 25}},
      {"plus sign and five digits", "#+0000f", "green", false, {214, 216, 221}},
      {"eight characters", "#+0000ff", "green", false, {223, 236, 235}},
      {"capital name is not a name", "accent", "Green", false, {223, 236, 235}},
      {"unknown name", "accent", "teal", true, {25, 42, 43}},
      {"too short", "red", "green", false, {223, 236, 235}},
      {"seven characters without #", "1234567", "green", false, {223, 236, 235}},
      {"not hex", "#12345g", "green", false, {223, 236, 235}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(caption_color(c.glow, c.accent, c.dark), c.expected);
  }
  // These are also the base colours that the captions above are blended into.
  EXPECT_EQ(window_background(true), (RgbColor{0x11, 0x14, 0x1C}));
  EXPECT_EQ(window_background(false), (RgbColor{0xEE, 0xF0, 0xF4}));
}

}  // namespace
}  // namespace brevanto
