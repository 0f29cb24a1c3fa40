/*
 * Checks how the stored interface mode is read and written: the word simple gives Simple, while
 * the other contents tried and a missing file give Pro.
 */
#include "desktop/ui_mode.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace brevanto {
namespace {

TEST(UiMode, ReadsSimpleOnlyFromTheTrimmedWordInAnyCase) {
  struct Case {
    std::optional<std::string_view> file;  // none: no file
    UiMode expected;
  };
  // Trimming also covers blanks outside ASCII: U+3000 in front and U+00A0 behind are dropped. The
  // word must match as a whole, so "simple-x" is Pro.
  const Case cases[] = {
      {" Simple\n", UiMode::Simple}, {"simple", UiMode::Simple}, {"\u3000SIMPLE\u00A0", UiMode::Simple},
      {"simple-x", UiMode::Pro},     {"", UiMode::Pro},          {std::nullopt, UiMode::Pro},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    if (c.file) dir.write("data/ui_mode", *c.file);
    EXPECT_EQ(read_ui_mode(dir.path()), c.expected) << (c.file ? *c.file : "(missing)");
  }
}

TEST(UiMode, WritesSimpleOrPro) {
  testing::TempDir dir;
  // The folder is shared by the rounds, so each write has to replace the text before it.
  for (auto [given, written] : {std::pair{"SIMPLE ", "simple"}, {"compact", "pro"}, {"", "pro"}, {"simple", "simple"}}) {
    set_ui_mode_pref_impl(dir.path(), given);
    EXPECT_EQ(dir.read("data/ui_mode"), written) << given;
  }
}

}  // namespace
}  // namespace brevanto
