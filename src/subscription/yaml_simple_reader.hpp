// The two readers behind parse_yaml_stream. Most subscriptions are one
// document of block mappings and sequences, one-line flow collections and
// one-line scalars; a reader of just that shape takes them in a fraction of
// libfyaml's time. It answers nothing for any text it is not sure of (anchors,
// tags, block and multi-line scalars, comments after content, anything
// malformed), and libfyaml reads that text, so errors keep libfyaml's words.
// Internal to the YAML reader; exposed so that tests can compare the two.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "subscription/yaml_value.hpp"

namespace brevanto::yaml::detail {

// The documents of valid UTF-8 text of the simple shape, or nothing.
std::optional<std::vector<Value>> read_simple_yaml(std::string_view text);

// Valid UTF-8 text of at most k_max_text_bytes, read by libfyaml.
std::expected<std::vector<Value>, std::string> read_with_libfyaml(std::string_view text);

// A plain scalar's text by the core schema.
Value resolve_plain_scalar(std::string&& text);

}  // namespace brevanto::yaml::detail
