/*
 * Checks, repairs, cuts and flattens UTF-8 text. One function judges the sequence at a given
 * position, and validation, repair and the cuts by characters or bytes advance by the length it
 * returns. A length of 0 means no valid sequence starts there: validation fails at once, while the
 * others step over a single byte. Flattening to one line matches byte patterns itself and leaves
 * invalid bytes as they are.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace brevanto {

// `i` must lie inside `text`, since the first byte is read unchecked; the later ones are
// bounds-checked by `cont`, so a sequence cut off by the end gives 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const std::size_t n = text.size();
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  auto cont = [&](std::size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    const unsigned char b1 = byte(i + 1);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    const unsigned char b1 = byte(i + 1);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0; // past U+10FFFF
    return 4;
  }
  return 0;
}

bool is_valid_utf8(std::string_view text) {
  constexpr std::uint64_t k_high = 0x8080808080808080ull;
  for (std::size_t i = 0; i < text.size();) {
    // Eight ASCII bytes at a time: most texts are links and names in ASCII.
    // Past eight of them, thirty-two at a time: a decoded subscription body
    // is megabytes of ASCII.
    if (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & k_high) == 0) {
        i += 8;
        for (std::uint64_t words[4]; i + 32 <= text.size(); i += 32) {
          std::memcpy(words, text.data() + i, sizeof words);
          // `i` still points at this block, so the outer loop goes through it again in smaller
          // steps.
          if (((words[0] | words[1] | words[2] | words[3]) & k_high) != 0) break;
        }
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      // U+FFFD stands in for each bad byte, not each broken sequence: a text ending in E2 82 gets
      // two of them, six bytes for two.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string_view utf8_first_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t chars = 0; chars < count && end < text.size(); ++chars) {
    const std::size_t len = utf8_sequence_length(text, end);
    end += len == 0 ? 1 : len;
  }
  return text.substr(0, end);
}

std::string truncate_chars(std::string_view text, std::size_t count) {
  const auto head = utf8_first_chars(text, count);
  // The ellipsis comes on top of `count`, and only when something was cut.
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "\xE2\x80\xA6";  // "…"
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t len = utf8_sequence_length(text, end);
    const std::size_t step = len == 0 ? 1 : len;
    // A sequence is never split: "a€" with a limit of 3 gives "a", as 1 + 3 exceeds it.
    if (end + step > max_bytes) break;
    end += step;
  }
  return text.substr(0, end);
}

std::string one_line_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes past the end read as 0, which matches neither multi-byte case below.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if (c < 0x20 || c == 0x7f) {
      out.push_back(' ');
      ++i;
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {  // U+0080 to U+009F
      out.push_back(' ');
      i += 2;
    } else if (c == 0xe2 && next == 0x80 && (third == 0xa8 || third == 0xa9)) {  // U+2028, U+2029
      out.push_back(' ');
      i += 3;
    } else {
      out.push_back(static_cast<char>(c));
      ++i;
    }
  }
  return out;
}

}  // namespace brevanto
