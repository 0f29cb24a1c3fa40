// YAML text written back from values: an imported Clash entry keeps its own
// text in `raw`, which the mihomo configuration passes through unchanged.
// The text is one line of flow style ("{name: a, port: 443, alpn: [h2]}"), as
// many Clash files write their proxies; it reads back as the same value. Its
// scalar texts are written as the mihomo documents' are.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "subscription/yaml_value.hpp"

namespace brevanto::yaml {

// Texts that would read back as another type ("443", "true", "~") and texts
// with characters YAML gives a meaning are double-quoted. Nothing when the
// text would grow past `max_bytes`: writing stops there, so a value that
// aliases made large costs no more than the bound.
std::optional<std::string> write_flow(const Value& value, std::size_t max_bytes);

// Whether `text`, written plain, reads back as that string for every reader:
// the core schema's (not null, a boolean or a number) and YAML 1.1's ("yes",
// "off" and "y" are booleans there).
bool plain_reads_as_text(std::string_view text);

// `text` in double quotes, read back as the same string on one line by every
// reader: `"` and `\` escaped, NUL as "\0", the other control characters and
// DEL as "\x1F", the line breaks outside ASCII as "\N", "\L", "\P", the
// byte-order mark as "\uFEFF", and bytes that are no UTF-8 as U+FFFD (a
// reader refuses the whole document for one).
void append_double_quoted(std::string& out, std::string_view text);

}  // namespace brevanto::yaml
