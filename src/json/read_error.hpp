// Reading errors of the model's JSON readers. Each is one line of English text
// that callers embed unchanged in log lines and command errors.
#pragma once
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace brevanto::json {

struct ReadError {
  std::string text;
  const std::string& message() const { return text; }
  bool operator==(const ReadError&) const = default;
};

// How a value reads in an error: null, boolean `true`, integer `42`,
// floating point `80.0`, string "abc", sequence, map.
std::string describe_found(const Value& value);

// Lists accepted names: `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string list_names(std::span<const std::string_view> names);

ReadError invalid_type(const Value& found, std::string_view expected);
ReadError invalid_value(const Value& found, std::string_view expected);
ReadError invalid_value_text(std::string_view found, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
ReadError unknown_variant(std::string_view text, std::span<const std::string_view> names);
ReadError unknown_variant(std::string_view text, std::initializer_list<std::string_view> names);
ReadError invalid_length(std::size_t length, std::string_view expected);

}  // namespace brevanto::json
