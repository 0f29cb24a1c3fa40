#include "json/text_writer.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace brevanto::json {
namespace {

constexpr char k_hex[] = "0123456789abcdef";

bool needs_attention(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::size_t run = i;
    while (run < n && !needs_attention(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(text, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += k_hex[c >> 4];
        out += k_hex[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

void TextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
  }
}

void TextWriter::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
}

void TextWriter::end_object() {
  out_ += '}';
  has_items_.pop_back();
}

void TextWriter::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
}

void TextWriter::end_array() {
  out_ += ']';
  has_items_.pop_back();
}

void TextWriter::key(std::string_view key) {
  before_value();
  append_json_string(out_, key);
  out_ += ':';
  after_key_ = true;
}

void TextWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void TextWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void TextWriter::null() {
  before_value();
  out_ += "null";
}

void TextWriter::unsigned_int(std::uint64_t n) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
}

void TextWriter::signed_int(std::int64_t n) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
}

void TextWriter::number(double d) {
  before_value();
  out_ += Value(d).dump();
}

void TextWriter::value(const Value& v) {
  before_value();
  out_ += to_compact_text(v);
}

void TextWriter::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
}

std::string to_compact_text(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

std::string to_pretty_text(const Value& v) { return v.dump(2, ' ', false, Value::error_handler_t::replace); }

}  // namespace brevanto::json
