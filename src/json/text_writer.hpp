// Compact JSON text, written directly: command results list a record's keys in
// its declaration order, which a JSON value (sorted keys) cannot keep.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace brevanto::json {

// Appends `text` as a JSON string: quotes, `\"`, `\\`, the short escapes for
// \b \t \n \f \r, `\u00xx` for other control characters, everything else as
// its UTF-8 bytes. Invalid UTF-8 becomes U+FFFD rather than broken output.
void append_json_string(std::string& out, std::string_view text);

class TextWriter {
 public:
  TextWriter() { out_.reserve(128); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Writes the separator and `"key":`; the next call writes the member's value.
  void key(std::string_view key);

  void string(std::string_view text);
  void boolean(bool b);
  void null();
  void unsigned_int(std::uint64_t n);
  void signed_int(std::int64_t n);
  void number(double d);
  // A whole JSON value, compact.
  void value(const Value& v);
  // JSON text that is already complete (a nested writer's output).
  void raw(std::string_view json_text);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  std::vector<bool> has_items_;  // one per open container
  bool after_key_ = false;
};

// Compact text of a value (keys in the value's own, sorted, order).
std::string to_compact_text(const Value& v);
// The store file's layout: two-space indentation, one member per line, ": ".
std::string to_pretty_text(const Value& v);

}  // namespace brevanto::json
