// Hexadecimal in text: the value of a digit, bytes as lower-case digit pairs,
// and the undoing of percent escapes.
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace brevanto {

// 0 to 15 for a hex digit of either case, -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lower-case hex digits per byte, in order.
std::string lower_hex(std::span<const unsigned char> bytes);

// Every "%" followed by two hex digits becomes the byte they name; anything
// else, a "%" without two digits after it included, stays as it is. The
// result may not be UTF-8.
std::string percent_decode_bytes(std::string_view text);

}  // namespace brevanto
