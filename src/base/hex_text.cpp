#include "base/hex_text.hpp"

namespace brevanto {

std::string lower_hex(std::span<const unsigned char> bytes) {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = k_hex[bytes[i] >> 4];
    out[2 * i + 1] = k_hex[bytes[i] & 0x0f];
  }
  return out;
}

std::string percent_decode_bytes(std::string_view text) {
  // Written into room for the whole text, as the result is never longer:
  // names in links are decoded thousands at a time.
  std::string out(text.size(), '\0');
  char* o = out.data();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        *o++ = static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    *o++ = text[i];
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace brevanto
