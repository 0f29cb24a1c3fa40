/*
 * Pins down how text is cut and cleaned when it may hold broken UTF-8. Some limits count
 * characters and others bytes, and stray bytes such as 0xff must pass through unchanged.
 */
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

TEST(Utf8FirstChars, CutsByCharactersWithoutAMark) {
  EXPECT_EQ(utf8_first_chars("香港香港", 2), "香港");
  EXPECT_EQ(utf8_first_chars("ab", 5), "ab");
  EXPECT_EQ(utf8_first_chars("\xff\xfe!", 2), "\xff\xfe");
  EXPECT_EQ(utf8_first_chars("\xe9\xa6", 1), "\xe9");  // a cut-off sequence is one byte at a time
}

TEST(Utf8Prefix, EndsOnACharacterBoundary) {
  EXPECT_EQ(utf8_prefix("abc", 5), "abc");
  // The last character takes three bytes, so the text has 5: a limit of 4 falls inside it and the
  // cut moves back to 2.
  EXPECT_EQ(utf8_prefix("ab香", 4), "ab");
  EXPECT_EQ(utf8_prefix("ab香", 5), "ab香");
  EXPECT_EQ(utf8_prefix("\xff\xff", 1), "\xff");
}


TEST(OneLineText, ReplacesWhatEndsALineAndKeepsTheRest) {
  struct Case {
    std::string_view text, line;
  };
  // "\r\n" becomes two spaces, one for each character. Literals are split after an escape such as
  // \x7f because a following "d" would be read as another hex digit.
  const Case cases[] = {
      {"a\tb\r\nc\x7f" "d", "a b  c d"},
      {"nel\xc2\x85" "c1\xc2\x80\xc2\x9f" "end", "nel c1  end"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls ps "},
      // Printable neighbours stay: NBSP, U+2027, U+202F, and cut-off sequences.
      {"\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf", "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf"},
      {"cut\xe2\x80", "cut\xe2\x80"},
      {"cut\xc2", "cut\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line_text(c.text), c.line) << c.text;
}

}  // namespace
}  // namespace brevanto
