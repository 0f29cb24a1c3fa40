#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace brevanto {
namespace {

TEST(TruncateChars, CutsByCharactersAndMarksTheCut) {
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
  EXPECT_EQ(truncate_chars("abcd", 3), "abc…");
  EXPECT_EQ(truncate_chars("香港香港", 2), "香港…");
  EXPECT_EQ(truncate_chars("", 0), "");
  EXPECT_EQ(truncate_chars("a\xff"
                           "bc",
                           2),
            "a\xff…");  // a stray byte counts as one character
}

TEST(Utf8Prefix, EndsOnACharacterBoundary) {
  EXPECT_EQ(utf8_prefix("abc", 5), "abc");
  EXPECT_EQ(utf8_prefix("ab香", 4), "ab");
  EXPECT_EQ(utf8_prefix("ab香", 5), "ab香");
  EXPECT_EQ(utf8_prefix("\xff\xff", 1), "\xff");
}

}  // namespace
}  // namespace brevanto
