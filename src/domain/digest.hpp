// Content digests that become ids: the SHA-256 of a text, its first bytes
// written as lower-case hex.
#pragma once
#include <array>
#include <span>
#include <cstddef>
#include <string>
#include <string_view>

namespace brevanto {

// The SHA-256 of `text`.
std::array<unsigned char, 32> sha256(std::string_view text);

// The first `bytes` (at most 32) bytes of the SHA-256 of `text`, as 2 * bytes
// hex digits.
std::string sha256_hex_prefix(std::string_view text, std::size_t bytes);

// As sha256_hex_prefix, over the parts written one after another (a long
// text behind a short prefix need not be copied to be hashed).
std::string sha256_hex_prefix_of_parts(std::span<const std::string_view> parts, std::size_t bytes);

}  // namespace brevanto
