#include "base/hex_text.hpp"

#include <gtest/gtest.h>

#include <array>

namespace brevanto {
namespace {

TEST(HexText, ReadsDigitsOfEitherCaseOnly) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  for (char c : {'/', ':', '@', 'G', '`', 'g', ' ', '\xff'}) EXPECT_EQ(hex_digit_value(c), -1) << c;
}

TEST(HexText, WritesBytesAsLowerCasePairs) {
  const std::array<unsigned char, 4> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(lower_hex(bytes), "000fa5ff");
  EXPECT_EQ(lower_hex({}), "");
}

TEST(HexText, DecodesOnlyCompletePercentEscapes) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"a%20b", "a b"},                    // an escape inside
      {"%41", "A"},                        // one at the very end
      {"%e4%BD%a0", "你"},                 // digits of either case
      {"%%41", "%A"},                      // a lone "%" before an escape
      {"100%", "100%"},                    // no digits after it
      {"%4", "%4"},                        // one digit
      {"%zz%2", "%zz%2"},                  // no hex digits
      {"%00", std::string_view("\0", 1)},  // a zero byte
      {"%ff", "\xff"},                     // bytes, not necessarily UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_bytes(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace brevanto
