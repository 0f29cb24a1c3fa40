/*
 * Turns a JSON value that a reader could not accept into one line of English. The error builders
 * at the end put a description of the found value, or a caller's own words, into a fixed sentence
 * and return it as a ReadError. Those that take a Value go through describe_found, which quotes
 * scalars but gives only the kind of an array or object, so a large container never swells the
 * message. Nothing here keeps state, so calls may come in any order.
 */
#include "json/read_error.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace brevanto::json {
namespace {

// Shortest text that reads back to the same double, never in exponent form,
// with ".0" on whole numbers.
std::string float_text(double d) {
  // NaN and infinity leave first, because to_chars would spell them as words and the ".0" step
  // would then give "nan.0".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Fixed form can be long: the largest double has 309 digits, and the tiniest need over 320
  // decimals. 400 bytes hold them all, so the result's error code is not checked.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string text(buf, res.ptr);
  // 80.0 comes out of to_chars as "80" and becomes "80.0", which keeps it distinct from an
  // integer.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

void append_debug_escaped(std::string& out, std::string_view text) {
  // The unsigned type matters: as negative chars, UTF-8 bytes from 0x80 up would pass the control
  // test below and be escaped instead of copied.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

}  // namespace

std::string describe_found(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case Value::value_t::string: {
      std::string out = "string \"";
      append_debug_escaped(out, value.get_ref<const std::string&>());
      out += '"';
      return out;
    }
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

std::string list_names(std::span<const std::string_view> names) {
  if (names.empty()) return "no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

ReadError invalid_type(const Value& found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe_found(found), expected)};
}

ReadError invalid_value(const Value& found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe_found(found), expected)};
}

ReadError invalid_value_text(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", found, expected)};
}

ReadError missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }

ReadError duplicate_field(std::string_view key) { return {fmt::format("duplicate field `{}`", key)}; }

ReadError unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  return {fmt::format("unknown variant `{}`, expected {}", text, list_names(names))};
}

ReadError unknown_variant(std::string_view text, std::initializer_list<std::string_view> names) {
  // The span borrows the list's array, which lives until the call ends; the names are copied into
  // the text before that.
  return unknown_variant(text, std::span<const std::string_view>(names.begin(), names.size()));
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}

}  // namespace brevanto::json
