// Small helpers for tests of JSON readers: parse a literal, show an error.
#pragma once
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>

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

}  // namespace brevanto::testing
