#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include "base/unicode_space.hpp"

namespace brevanto {
namespace {

TEST(AsciiCase, ChangesOnlyTheLettersAToZ) {
  EXPECT_EQ(ascii_lower("HTTPS://Example.COM/Path"), "https://example.com/path");
  EXPECT_EQ(ascii_lower("ÄÖ@[`{Z"), "ÄÖ@[`{z");  // UTF-8 and the bytes next to A..Z stay
  EXPECT_EQ(ascii_lower("\uff34\uff35\uff2e"), "\uff34\uff35\uff2e");
}

TEST(AsciiCase, ComparesWholeTextsAndPrefixes) {
  struct Case {
    std::string_view a, b;
    bool equal, prefix;  // a equals b; a starts with b
  };
  const Case cases[] = {
      {"Host", "host", true, true},       // capitals on the left
      {"host", "HOST", true, true},       // or on the right
      {"hostname", "HOST", false, true},  // a longer text only starts with it
      {"hos", "host", false, false},      // a shorter one does neither
      {"", "", true, true},               // empty texts are equal
      {"x", "", false, true},             // every text starts with nothing
      {"Ä", "ä", false, false},           // no folding beyond ASCII
      {"@", "`", false, false},           // the bytes 0x20 apart below A and a
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(equals_ignore_ascii_case(c.a, c.b), c.equal);
    EXPECT_EQ(starts_with_ignore_ascii_case(c.a, c.b), c.prefix);
  }
}

TEST(SplitTrimmed, CutsAtAnySeparatorTrimsEachPieceAndLeavesOutTheEmptyOnes) {
  struct Case {
    std::string_view text, separators;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"", ",", {}},
      {" , ,\t", ",", {}},
      {"a", ",", {"a"}},
      {" a , b ,, c ", ",", {"a", "b", "c"}},
      {"text/x;application/y;", ";", {"text/x", "application/y"}},
      {"a,b;c d", ",;", {"a", "b", "c d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(split_trimmed(c.text, c.separators), c.pieces);
  }
  // The caller's trim decides what a blank is.
  EXPECT_EQ(split_trimmed("\u3000a\u3000,b", ",", trim_unicode_space), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split_trimmed("\u3000a,b", ","), (std::vector<std::string>{"\u3000a", "b"}));
}

}  // namespace
}  // namespace brevanto
