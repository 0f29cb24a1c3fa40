// UTF-8 checks for text that arrives from outside (files, the network, links).
// Text that is not valid UTF-8 must be caught at the boundary: the JSON writers
// and the UI assume it.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace brevanto {

bool is_valid_utf8(std::string_view text);

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the bytes
// there do not start one (overlong forms, surrogates and values past U+10FFFF
// are invalid).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// Replaces every invalid sequence by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// The first `count` characters (the whole text when it has no more). A byte
// that starts no valid sequence counts as one character.
std::string_view utf8_first_chars(std::string_view text, std::size_t count);

// The first `count` characters, followed by "…" when characters were cut off;
// the whole text otherwise. A byte that starts no valid sequence counts as one
// character.
std::string truncate_chars(std::string_view text, std::size_t count);

// The longest start of `text` of at most `max_bytes` bytes that ends on a
// character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The text with every character that ends or breaks a line for some reader
// replaced by a space: C0 controls, DEL, C1 controls (NEL among them) and
// U+2028/U+2029. What line-based files write from stored text goes through
// it, so a crafted name or payload cannot start a line of its own.
std::string one_line_text(std::string_view text);

}  // namespace brevanto
