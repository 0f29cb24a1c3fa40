#include "base/ascii.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brevanto
