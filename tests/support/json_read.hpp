// Small helpers for tests of JSON readers and writers: parse a literal, show
// an error, list the keys of an object.
#pragma once
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/parse.hpp"
#include "json/read_error.hpp"

namespace brevanto::testing {

// The value of a JSON literal that the test itself wrote.
inline json::Value parse_value(std::string_view text) {
  auto v = json::parse_json(text);
  if (!v) throw std::invalid_argument("test JSON does not parse: " + v.error().message());
  return std::move(*v);
}

// The error text of a read, or "<ok>" when it succeeded.
template <class T>
std::string read_error_text(const std::expected<T, json::ReadError>& r) {
  return r.has_value() ? std::string("<ok>") : r.error().text;
}

// The keys of an object value, in the value's own (byte) order.
inline std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The top-level keys of an object text in the order they are written; none
// when the text is not an object.
inline std::vector<std::string> text_keys(std::string_view text) {
  std::vector<std::string> keys;
  auto parsed = json::parse_json_object_text(text);
  if (parsed)
    for (const auto& entry : parsed->entries) keys.push_back(entry.key);
  return keys;
}

}  // namespace brevanto::testing
