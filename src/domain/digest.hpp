// Content digests that become ids: the SHA-256 of a text, its first bytes
// written as lower-case hex.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace brevanto {

// The SHA-256 of `text`.
std::array<unsigned char, 32> sha256(std::string_view text);

// The first `bytes` (at most 32) bytes of the SHA-256 of `text`, as 2 * bytes
// hex digits.
std::string sha256_hex_prefix(std::string_view text, std::size_t bytes);

}  // namespace brevanto
