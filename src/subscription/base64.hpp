// Base64 as subscription servers and share links write it: either alphabet
// (standard "+/" or URL-safe "-_"), padded or not, broken over lines.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace brevanto::subscription {

// Removes every Unicode white-space character, then tries in turn: standard
// alphabet with canonical padding, standard without padding, URL-safe with
// canonical padding, URL-safe without padding. The bytes of the first success,
// or "base64 decode failed: " and the last attempt's error.
std::expected<std::string, std::string> decode_base64_lenient(std::string_view text);

// The same answer, found by trying the four forms one after another: the
// way decode_base64_lenient tells why a text is unreadable, slower where it
// is readable. For checks that the two agree.
std::expected<std::string, std::string> decode_base64_in_turn(std::string_view text);

// Standard alphabet with padding, for writers and tests.
std::string encode_base64(std::string_view bytes);

}  // namespace brevanto::subscription
