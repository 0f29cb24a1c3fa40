// YAML text written back from values: an imported Clash entry keeps its own
// text in `raw`, which the mihomo configuration passes through unchanged.
// The text is one line of flow style ("{name: a, port: 443, alpn: [h2]}"), as
// many Clash files write their proxies; it reads back as the same value.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

#include "subscription/yaml_value.hpp"

namespace brevanto::yaml {

// Texts that would read back as another type ("443", "true", "~") and texts
// with characters YAML gives a meaning are double-quoted. Nothing when the
// text would grow past `max_bytes`: writing stops there, so a value that
// aliases made large costs no more than the bound.
std::optional<std::string> write_flow(const Value& value, std::size_t max_bytes);

}  // namespace brevanto::yaml
