#include "domain/unicode_text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace brevanto {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_space_at(std::string_view text, std::int32_t& i, bool forward) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  UChar32 c = 0;
  if (forward) {
    U8_NEXT(s, i, length, c);
  } else {
    U8_PREV(s, 0, i, c);
  }
  return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  // ASCII maps to ASCII under the full mapping too; most node names are ASCII.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string out;
  out.reserve(text.size() + 8);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::int32_t begin = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (begin < length) {
    std::int32_t next = begin;
    if (!is_space_at(text, next, true)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t prev = end;
    if (!is_space_at(text, prev, false)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace brevanto
