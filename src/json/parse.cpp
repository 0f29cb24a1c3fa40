/*
 * Turns JSON text into Value trees along two routes. Parser scans byte by byte and supplies each
 * error's wording and position; simdjson handles long texts, and whenever it declines one, the
 * same text goes through Parser from the start. LazyDocument instead keeps simdjson's parsed
 * document alive and hands out View handles into it, which are converted to Value or written as
 * text only on request. Those views, and the strings they return, point into memory owned by the
 * LazyDocument's parser, so they must not outlive it.
 */
#include "json/parse.hpp"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "base/file_io.hpp"
#include "base/hex_text.hpp"
#include "base/huge_pages.hpp"
#include "base/utf8.hpp"
#include "json/text_writer.hpp"

namespace brevanto::json {
namespace {

// Recursive descent with a single cursor. Each parse function is entered with pos_ on the first
// byte of its construct (parse_value also skips blanks first) and on success leaves pos_ one past
// the last byte. A false return means error_ is set, and each caller passes it straight up, so the
// first error is the one reported and the half-built output is to be dropped.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool parse_document(Value& out, ObjectText* object_text) {
    skip_ws();
    // Only a root object records its entries: nested objects are reached through parse_value,
    // which passes nullptr. Any other root is parsed as usual, with is_object left as it was.
    if (object_text && pos_ < text_.size() && text_[pos_] == '{') {
      object_text->is_object = true;
      if (!parse_object(out, &object_text->entries)) return false;
      // pos_ is one past the closing brace here, so the recorded position is that of the brace
      // itself, with a 1-based column.
      object_text->end = position_of(pos_);
    } else if (!parse_value(out)) {
      return false;
    }
    skip_ws();
    if (pos_ < text_.size()) return fail_peek("trailing characters");
    return true;
  }

  ParseError error() const { return error_; }

 private:
  // Counts the bytes before `index`, starting from the beginning of the text on each call, so it
  // is used for errors and for the root's members, not for each value. Columns count bytes, not
  // characters. In "[\n x", index 4 takes in the newline, the space and the x, which gives column
  // 2 of the second line.
  TextPosition position_of(std::size_t index) const {
    TextPosition p;
    for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++p.line;
        p.column = 0;
      } else {
        ++p.column;
      }
    }
    return p;
  }

  // Error at the byte about to be read (1-based column), or at the end.
  bool fail_peek(const char* reason) {
    // Counting one byte past pos_ includes the offending byte, which makes its column 1-based; the
    // min keeps this valid when pos_ is already at the end.
    error_ = {reason, position_of(std::min(pos_ + 1, text_.size()))};
    return false;
  }
  // Unlike fail_peek, this counts only the bytes before `index`. Called with pos_ just after a
  // token, it names the token's last byte.
  bool fail_at(const char* reason, std::size_t index) {
    error_ = {reason, position_of(std::min(index, text_.size()))};
    return false;
  }
  bool fail_eof(const char* reason) { return fail_at(reason, text_.size()); }

  bool at_end() const { return pos_ >= text_.size(); }
  // Has no bounds check: callers must have ruled out at_end() first.
  char peek() const { return text_[pos_]; }

  void skip_ws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  bool parse_value(Value& out) {
    skip_ws();
    if (at_end()) return fail_eof("EOF while parsing a value");
    // One byte is enough to tell which kind of value follows; nothing is consumed before the
    // chosen function runs.
    switch (peek()) {
      case 'n': return parse_ident("null", Value(nullptr), out);
      case 't': return parse_ident("true", Value(true), out);
      case 'f': return parse_ident("false", Value(false), out);
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case '[': return parse_array(out);
      case '{': return parse_object(out, nullptr);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number(out);
        return fail_peek("expected value");
    }
  }

  bool parse_ident(std::string_view word, Value v, Value& out) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= text_.size()) return fail_eof("EOF while parsing a value");
      if (text_[pos_ + i] != word[i]) {
        // Moves to the first byte that differs, so that "nul1" is reported at its fourth byte and
        // not at the n.
        pos_ += i;
        return fail_peek("expected ident");
      }
    }
    // What follows the word is not looked at here. For "nullx" this succeeds, and the caller then
    // rejects the x as a trailing character or a missing comma.
    pos_ += word.size();
    out = std::move(v);
    return true;
  }

  bool enter() {
    // depth_ is the number of containers now open, so k_max_depth nested containers pass and one
    // more fails. Each successful close decrements it; error paths need not, since the parse ends
    // there.
    if (++depth_ > k_max_depth) return fail_peek("recursion limit exceeded");
    return true;
  }

  bool parse_array(Value& out) {
    if (!enter()) return false;
    ++pos_;  // '['
    out = Value::array();
    auto& arr = out.get_ref<Value::array_t&>();
    skip_ws();
    if (at_end()) return fail_eof("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      --depth_;
      return true;
    }
    while (true) {
      Value element;
      if (!parse_value(element)) return false;
      arr.push_back(std::move(element));
      skip_ws();
      if (at_end()) return fail_eof("EOF while parsing a list");
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        // Rejects "[1,]" at the bracket. If the text ends after the comma, the next parse_value
        // reports the end of input instead.
        if (!at_end() && peek() == ']') return fail_peek("trailing comma");
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        --depth_;
        return true;
      }
      return fail_peek("expected `,` or `]`");
    }
  }

  // `entries`, when given, receives each member in text order, repeated keys included, while `out`
  // keeps one value per key.
  bool parse_object(Value& out, std::vector<TextEntry>* entries) {
    if (!enter()) return false;
    ++pos_;  // '{'
    out = Value::object();
    auto& obj = out.get_ref<Value::object_t&>();
    skip_ws();
    if (at_end()) return fail_eof("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      --depth_;
      return true;
    }
    while (true) {
      skip_ws();
      if (at_end()) return fail_eof("EOF while parsing an object");
      if (peek() != '"') return fail_peek("key must be a string");
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (at_end()) return fail_eof("EOF while parsing an object");
      if (peek() != ':') return fail_peek("expected `:`");
      ++pos_;
      skip_ws();
      TextPosition value_at;
      // pos_ is on the value's first byte; adding one gives the 1-based column, as in fail_peek.
      if (entries) value_at = position_of(std::min(pos_ + 1, text_.size()));
      Value member;
      if (!parse_value(member)) return false;
      // Must come before the insertion below, which moves key and member away.
      if (entries) entries->push_back({key, member, value_at});
      // A repeated key overwrites, so the last value in the text wins. The simdjson paths follow
      // the same rule.
      obj.insert_or_assign(std::move(key), std::move(member));
      skip_ws();
      if (at_end()) return fail_eof("EOF while parsing an object");
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == '}') return fail_peek("trailing comma");
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        --depth_;
        return true;
      }
      return fail_peek("expected `,` or `}`");
    }
  }

  // Reads the four hex digits after "\u"; pos_ is on the first digit.
  bool read_hex4(unsigned& out) {
    // With fewer than four bytes left this is an end-of-text error, even if one of those bytes is
    // not a hex digit.
    if (pos_ + 4 > text_.size()) {
      pos_ = text_.size();
      return fail_eof("EOF while parsing a string");
    }
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex_digit_value(text_[pos_]);
      if (d < 0) return fail_peek("invalid escape");
      v = v * 16 + static_cast<unsigned>(d);
      // Advancing digit by digit lets the error above point at the bad digit, and leaves pos_
      // after the fourth one on success.
      ++pos_;
    }
    out = v;
    return true;
  }

  // Encodes one code point in one to four bytes. The caller has already excluded surrogates and
  // joined pairs, so cp is at most 0x10FFFF. For example 0x20AC takes the three-byte branch:
  // 0xE0|2, 0x80|2, 0x80|0x2C, that is E2 82 AC.
  static void append_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool parse_escape(std::string& s) {
    // pos_ is just past the backslash.
    if (at_end()) return fail_eof("EOF while parsing a string");
    char c = text_[pos_];
    switch (c) {
      case '"': s += '"'; break;
      case '\\': s += '\\'; break;
      case '/': s += '/'; break;
      case 'b': s += '\b'; break;
      case 'f': s += '\f'; break;
      case 'n': s += '\n'; break;
      case 'r': s += '\r'; break;
      case 't': s += '\t'; break;
      case 'u': {
        ++pos_;
        unsigned cp = 0;
        if (!read_hex4(cp)) return false;
        // A low surrogate is only valid as the second half of a pair, which the branch below
        // consumes, so meeting one here is an error.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at("lone leading surrogate in hex escape", pos_);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > text_.size()) {
            pos_ = text_.size();
            return fail_eof("unexpected end of hex escape");
          }
          if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return fail_at("lone leading surrogate in hex escape", pos_);
          pos_ += 2;
          unsigned low = 0;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_at("lone leading surrogate in hex escape", pos_);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(s, cp);
        // Returns without the shared ++pos_ below, because read_hex4 has already moved past the
        // last digit. The one-letter escapes still have their letter to skip.
        return true;
      }
      default: return fail_peek("invalid escape");
    }
    ++pos_;
    return true;
  }

  // Appends the unescaped content to `s` and leaves pos_ after the closing quote. Plain ASCII is
  // copied in whole runs; only quotes, escapes, control characters and non-ASCII bytes leave the
  // inner loop.
  bool parse_string(std::string& s) {
    ++pos_;  // opening quote
    while (true) {
      std::size_t run = pos_;
      while (run < text_.size()) {
        // The unsigned cast matters: where char is signed, a byte from 0x80 up would be negative
        // and pass for a control character.
        unsigned char c = static_cast<unsigned char>(text_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      s.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (at_end()) return fail_eof("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!parse_escape(s)) return false;
        continue;
      }
      if (c < 0x20) return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
      // Only bytes from 0x80 up get here. A length of 0 marks a malformed sequence; otherwise the
      // whole sequence is copied unchanged.
      const std::size_t len = utf8_sequence_length(text_, pos_);
      if (len == 0) return fail_peek("invalid unicode code point");
      s.append(text_.data() + pos_, len);
      pos_ += len;
    }
  }

  // Checks the JSON grammar by hand before converting, because from_chars is laxer: it would take
  // "01" or "1.". Scanning stops at the first byte that cannot continue the number, and the caller
  // judges that byte.
  bool parse_number(Value& out) {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (at_end()) return fail_eof("EOF while parsing a value");
    auto is_digit = [&](std::size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
    if (!is_digit(pos_)) return fail_peek("invalid number");
    if (text_[pos_] == '0') {
      ++pos_;
      // A leading zero must stand alone before the fraction or exponent, so "0.5" goes on and "05"
      // is refused.
      if (is_digit(pos_)) return fail_peek("invalid number");
    } else {
      while (is_digit(pos_)) ++pos_;
    }
    bool is_float = false;
    bool negative_exponent = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (at_end()) return fail_eof("EOF while parsing a value");
      if (!is_digit(pos_)) return fail_peek("invalid number");
      while (is_digit(pos_)) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        negative_exponent = text_[pos_] == '-';
        ++pos_;
      }
      if (at_end()) return fail_eof("EOF while parsing a value");
      if (!is_digit(pos_)) return fail_peek("invalid number");
      while (is_digit(pos_)) ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // Non-negative integers are stored unsigned and negative ones signed; build_value keeps to the
    // same split. 18446744073709551616 is one too large for 64 bits, so from_chars fails and the
    // code below reads it as a double.
    if (!is_float) {
      if (!negative) {
        std::uint64_t u = 0;
        auto res = std::from_chars(first, last, u);
        if (res.ec == std::errc()) {
          out = Value(u);
          return true;
        }
      } else {
        std::int64_t i = 0;
        auto res = std::from_chars(first, last, i);
        if (res.ec == std::errc() && i != 0) {
          out = Value(i);
          return true;
        }
      }
    }
    // Fractions, exponents, integers past 64 bits and "-0" become doubles.
    double d = 0;
    auto res = std::from_chars(first, last, d);
    // from_chars reports overflow and underflow with the same code and leaves d untouched, so the
    // exponent's sign tells them apart: "1e400" is an error, while "1e-400" becomes 0.0 and
    // "-1e-400" becomes -0.0.
    if (res.ec == std::errc::result_out_of_range) {
      if (!negative_exponent) return fail_at("number out of range", pos_);
      d = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || std::isinf(d)) {
      return fail_at("number out of range", pos_);
    }
    out = Value(d);
    return true;
  }

  // Not owned: the text must stay alive and unchanged while the parser runs.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  ParseError error_;
};

}  // namespace

std::string ParseError::message() const {
  return reason + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

namespace {

// Below this size the scanning parser is as quick as setting up simdjson.
constexpr std::size_t k_fast_parse_min_bytes = 4096;

// Whether the text may hold the number "-0", which must read as the double
// -0.0 while simdjson gives the integer 0. A string that happens to look like
// one (", -0") only costs the scanning parse.
bool may_hold_negative_zero(std::string_view text) {
  for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
    // The end of the text counts as a blank, so a text ending in "-0" is still recognised.
    const char next = at + 2 < text.size() ? text[at + 2] : ' ';
    // "-0.5", "-0e1" and the like are not the integer form, so they need no special route.
    if ((next >= '0' && next <= '9') || next == '.' || next == 'e' || next == 'E') continue;
    // A number starts a value: after the text's start, ':', '[' or ','.
    std::size_t before = at;
    // Steps back over JSON whitespace to find what precedes the minus. In "1e-0" that is the e, so
    // the match is part of another number and is passed over.
    while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\n' || text[before - 1] == '\t' ||
                          text[before - 1] == '\r'))
      --before;
    if (before == 0 || text[before - 1] == ':' || text[before - 1] == '[' || text[before - 1] == ',') return true;
  }
  return false;
}

// Builds the value from simdjson's document; false for what only the scanning
// parser decides (nesting past k_max_depth).
bool build_value(simdjson::dom::element e, Value& out, std::size_t depth) {
  using Type = simdjson::dom::element_type;
  switch (e.type()) {
    case Type::ARRAY: {
      // `depth` is the number of containers already around this element, which makes the test
      // equal to the one in Parser::enter.
      if (depth + 1 > k_max_depth) return false;
      out = Value::array();
      auto& arr = out.get_ref<Value::array_t&>();
      const simdjson::dom::array items = e.get_array().value_unsafe();
      for (auto child : items) {
        // The child is built in its final place. The reference stays valid because the recursion
        // changes only that element, not this array.
        arr.emplace_back();
        if (!build_value(child, arr.back(), depth + 1)) return false;
      }
      return true;
    }
    case Type::OBJECT: {
      if (depth + 1 > k_max_depth) return false;
      out = Value::object();
      auto& obj = out.get_ref<Value::object_t&>();
      const simdjson::dom::object members = e.get_object().value_unsafe();
      for (auto field : members) {
        Value member;
        if (!build_value(field.value, member, depth + 1)) return false;
        // Keys usually come sorted (the program writes them so): each then
        // goes at the end without a search. A repeated key keeps its last value.
        if (obj.empty() || std::prev(obj.end())->first < field.key) {
          obj.emplace_hint(obj.end(), std::string(field.key), std::move(member));
        } else {
          obj.insert_or_assign(std::string(field.key), std::move(member));
        }
      }
      return true;
    }
    case Type::INT64: {
      const std::int64_t i = e.get_int64().value_unsafe();
      // simdjson reports any integer that fits as signed, so 5 arrives as INT64. It is stored
      // unsigned to give the same Value type as parse_number.
      out = i >= 0 ? Value(static_cast<std::uint64_t>(i)) : Value(i);
      return true;
    }
    case Type::UINT64: out = Value(e.get_uint64().value_unsafe()); return true;
    case Type::DOUBLE: out = Value(e.get_double().value_unsafe()); return true;
    case Type::STRING: out = Value(populated_copy(e.get_string().value_unsafe())); return true;
    case Type::BOOL: out = Value(e.get_bool().value_unsafe()); return true;
    case Type::NULL_VALUE: out = Value(nullptr); return true;
  }
  return false;
}

std::optional<Value> parse_json_fast(std::string_view text, bool padded_in_place) {
  // An empty result means "not handled here", not "invalid": the caller has to run the scanning
  // parser to learn which. With `padded_in_place` the caller vouches for SIMDJSON_PADDING readable
  // bytes after the text.
  if (text.size() < k_fast_parse_min_bytes || may_hold_negative_zero(text)) return std::nullopt;
  // A parser per call: one kept for later would hold several times the
  // largest text ever read for the life of the process.
  simdjson::dom::parser parser;
  // Declared outside the block below because `input` refers to its memory until the parse is done.
  simdjson::padded_string padded;
  // This states padding that exists only when padded_in_place is true; otherwise `input` is
  // replaced below before anything reads it.
  simdjson::padded_string_view input(text.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING);
  if (!padded_in_place) {
    // The padded copy of a long text has its pages brought in side by side.
    padded = simdjson::padded_string(text.size());
    if (padded.data() == nullptr) return std::nullopt;
    populate_pages(padded.data(), text.size());
    std::memcpy(padded.data(), text.data(), text.size());
    input = padded;
  }
  auto document = parser.parse(input);
  if (document.error()) return std::nullopt;
  Value out;
  // The tree has to be built before returning, since the elements point into the local parser's
  // memory. A partly filled `out` is dropped on failure.
  if (!build_value(document.value_unsafe(), out, 0)) return std::nullopt;
  return out;
}

}  // namespace

// A view holds simdjson's element (a document and a place on its tape) as
// plain bytes, so that its header needs no simdjson.
static_assert(sizeof(simdjson::dom::element) == 16 && std::is_trivially_copyable_v<simdjson::dom::element>);

// Moves an element in and out of a View's byte storage. memcpy is the defined way to do this for a
// trivially copyable type, where a pointer cast would break the aliasing rules. The copy is only a
// handle; the data stays in the document.
struct ViewAccess {
  static View make(simdjson::dom::element e) {
    View v;
    std::memcpy(v.element_, &e, sizeof e);
    return v;
  }
  static simdjson::dom::element element(const View& v) {
    simdjson::dom::element e;
    std::memcpy(&e, v.element_, sizeof e);
    return e;
  }
};

View::Kind View::kind() const {
  using Type = simdjson::dom::element_type;
  const auto e = ViewAccess::element(*this);
  switch (e.type()) {
    case Type::ARRAY: return Kind::array;
    case Type::OBJECT: return Kind::object;
    // Same split as build_value, so a view and the Value made from it agree on the number's kind.
    case Type::INT64: return e.get_int64().value_unsafe() >= 0 ? Kind::number_unsigned : Kind::number_integer;
    case Type::UINT64: return Kind::number_unsigned;
    case Type::DOUBLE: return Kind::number_float;
    case Type::STRING: return Kind::string;
    case Type::BOOL: return Kind::boolean;
    case Type::NULL_VALUE: return Kind::null;
  }
  return Kind::null;
}

// This accessor and those below skip simdjson's type check, so kind() must have returned the
// matching kind beforehand.
bool View::boolean() const { return ViewAccess::element(*this).get_bool().value_unsafe(); }

std::uint64_t View::unsigned_number() const {
  const auto e = ViewAccess::element(*this);
  // A number_unsigned view can rest on either simdjson type: INT64 when the value fits there,
  // UINT64 above that.
  if (e.type() == simdjson::dom::element_type::INT64) return static_cast<std::uint64_t>(e.get_int64().value_unsafe());
  return e.get_uint64().value_unsafe();
}

std::int64_t View::signed_number() const { return ViewAccess::element(*this).get_int64().value_unsafe(); }

double View::float_number() const { return ViewAccess::element(*this).get_double().value_unsafe(); }

// The returned text lies in the document's own string buffer and is valid only as long as the
// document.
std::string_view View::string() const { return ViewAccess::element(*this).get_string().value_unsafe(); }

void View::elements(std::vector<View>& out) const {
  out.clear();
  const simdjson::dom::array items = ViewAccess::element(*this).get_array().value_unsafe();
  for (auto child : items) out.push_back(ViewAccess::make(child));
}

// Gives the members sorted by key with each key once, the form a Value object would have. Valid
// only for an object view; the previous contents of `out` are discarded.
void View::members(std::vector<ViewEntry>& out) const {
  out.clear();
  const simdjson::dom::object fields = ViewAccess::element(*this).get_object().value_unsafe();
  bool ascending = true;
  for (auto field : fields) {
    // The strict comparison also clears the flag for two equal neighbours, so the early return
    // below implies both sorted and unique.
    if (!out.empty() && !(out.back().key < field.key)) ascending = false;
    out.push_back({field.key, ViewAccess::make(field.value)});
  }
  if (ascending) return;
  // The sort must be stable: equal keys then stay in text order, and the last of each run is the
  // one written last.
  std::stable_sort(out.begin(), out.end(), [](const ViewEntry& a, const ViewEntry& b) { return a.key < b.key; });
  // Of a repeated key, the value written last stays.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Skips an entry when the next has the same key. a=1, b=2, a=3 sorts to a=1, a=3, b=2; the
    // first is skipped and two entries remain. `kept` never passes i, so no unread entry is
    // overwritten.
    if (i + 1 < out.size() && out[i + 1].key == out[i].key) continue;
    out[kept++] = out[i];
  }
  out.resize(kept);
}

// Counts an object's members as written, so with repeated keys it can exceed the length of the
// list from members(). Scalars give 0.
std::size_t View::size() const {
  const auto e = ViewAccess::element(*this);
  if (e.type() == simdjson::dom::element_type::ARRAY) {
    const simdjson::dom::array items = e.get_array().value_unsafe();
    return items.size();
  }
  if (e.type() == simdjson::dom::element_type::OBJECT) {
    const simdjson::dom::object fields = e.get_object().value_unsafe();
    return fields.size();
  }
  return 0;
}

Value View::to_value() const {
  Value out;
  build_value(ViewAccess::element(*this), out, 0);  // depth was checked when the document opened
  return out;
}

namespace {

// `levels` holds one member list per depth, reused from value to value.
void write_compact(TextWriter& w, const View& v, std::vector<std::vector<ViewEntry>>& levels, std::size_t depth) {
  switch (v.kind()) {
    case View::Kind::object:
      if (levels.size() <= depth) levels.resize(depth + 1);
      // Deeper calls use only higher indexes, so this list keeps its contents while the nested
      // values are written.
      v.members(levels[depth]);
      w.begin_object();
      // Indexed: a deeper level may grow `levels` and move this list's header.
      for (std::size_t i = 0; i < levels[depth].size(); ++i) {
        const ViewEntry member = levels[depth][i];
        w.key(member.key);
        write_compact(w, member.value, levels, depth + 1);
      }
      w.end_object();
      return;
    case View::Kind::array: {
      w.begin_array();
      const simdjson::dom::array items = ViewAccess::element(v).get_array().value_unsafe();
      // Array items are walked straight from the document and need no list, though the depth still
      // goes up by one.
      for (auto item : items) write_compact(w, ViewAccess::make(item), levels, depth + 1);
      w.end_array();
      return;
    }
    case View::Kind::string: w.string(v.string()); return;
    case View::Kind::boolean: w.boolean(v.boolean()); return;
    case View::Kind::null: w.null(); return;
    case View::Kind::number_unsigned: w.unsigned_int(v.unsigned_number()); return;
    case View::Kind::number_integer: w.signed_int(v.signed_number()); return;
    case View::Kind::number_float: w.number(v.float_number()); return;
  }
}

}  // namespace

std::string View::compact_text() const {
  // Kept per thread so that later calls reuse the allocated lists. Entries from an earlier call
  // may refer to a document that is gone; members() clears a level before it is read again.
  thread_local std::vector<std::vector<ViewEntry>> levels;
  TextWriter w(Layout::compact);
  write_compact(w, *this, levels, 0);
  return w.take();
}

// Keeps the parser together with the root, because the root and the views made from it refer to
// the document inside that parser.
struct LazyDocument::Impl {
  simdjson::dom::parser parser;
  simdjson::dom::element root;

  // The last member named `key` of an object root.
  std::optional<simdjson::dom::element> find(std::string_view key) const {
    std::optional<simdjson::dom::element> found;
    if (root.type() != simdjson::dom::element_type::OBJECT) return found;
    const simdjson::dom::object members = root.get_object().value_unsafe();
    // Runs through all members without stopping at a match, so for {"a":1,"a":2} it finds 2, as
    // parse_json would. Each lookup is therefore linear in the number of root members.
    for (auto field : members)
      if (field.key == key) found = field.value;
    return found;
  }
};

LazyDocument::LazyDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting an Impl requires its complete type.
LazyDocument::~LazyDocument() = default;

namespace {

// The parser's three work areas, each a multiple of the text's length, are
// written front to back by one parse: huge pages spare most of their faults.
// The lengths are lower bounds of what allocate() reserved for `capacity`.
void advise_parser_huge_pages(simdjson::dom::parser& parser, std::size_t capacity) {
  // The largest area, the tape, takes eight bytes per byte of text, so below this length not even
  // that one reaches the minimum.
  if (capacity < k_huge_page_min_bytes / 8) return;
  // The document's areas are otherwise made by the parse itself, too late to
  // advise; when this fails the parse tries again and reports it.
  if (parser.doc.allocate(capacity) != simdjson::SUCCESS) return;
  // For a text of 3,000,000 bytes the three ranges are 24,000,000 bytes of tape, 5,000,000 of
  // strings and 12,000,000 of structural indexes.
  advise_huge_pages(parser.doc.tape.get(), capacity * sizeof(std::uint64_t));
  advise_huge_pages(parser.doc.string_buf.get(), capacity / 3 * 5);
  if (parser.implementation)
    advise_huge_pages(parser.implementation->structural_indexes.get(), capacity * sizeof(std::uint32_t));
}

}  // namespace

// Needs SIMDJSON_PADDING readable bytes after the text. A nullptr result does not mean the text is
// invalid, only that the caller should use parse_json, which gives the value or the error.
std::unique_ptr<LazyDocument> LazyDocument::open_padded(std::string_view text) {
  if (may_hold_negative_zero(text)) return nullptr;
  auto impl = std::make_unique<Impl>();
  // simdjson's own walk refuses the nesting that build_value would give up
  // on, and a little more (a non-empty container at the limit itself), which
  // parse_json then decides: no second walk of the tree is needed.
  if (impl->parser.allocate(text.size(), k_max_depth) != simdjson::SUCCESS) return nullptr;
  advise_parser_huge_pages(impl->parser, text.size());
  // The false tells simdjson not to make a padded copy of its own, which is why the padding is a
  // precondition.
  auto document = impl->parser.parse(text.data(), text.size(), false);
  if (document.error()) return nullptr;
  impl->root = document.value_unsafe();
  return std::unique_ptr<LazyDocument>(new LazyDocument(std::move(impl)));
}

std::unique_ptr<LazyDocument> LazyDocument::open(std::string_view text) {
  // This copy may die on return: simdjson's DOM keeps its strings and numbers in its own buffers
  // and does not refer back to the input.
  const simdjson::padded_string padded(text);
  return open_padded(padded);
}

std::unique_ptr<LazyDocument> LazyDocument::open(const std::string& text) {
  static_assert(simdjson::SIMDJSON_PADDING <= k_read_spare_bytes);
  // Spare capacity serves as the padding and saves a copy. The explicit string_view selects the
  // copying overload; passing `text` itself would call this function again.
  if (text.capacity() - text.size() < simdjson::SIMDJSON_PADDING) return open(std::string_view(text));
  return open_padded(text);
}

bool LazyDocument::root_is_object() const { return impl_->root.type() == simdjson::dom::element_type::OBJECT; }

// An absent key gives nullopt, while a member holding JSON null gives a null Value. A root that is
// not an object has no members to find.
std::optional<Value> LazyDocument::member(std::string_view key) const {
  const auto found = impl_->find(key);
  if (!found) return std::nullopt;
  Value out;
  // Starts at 1 because the root object already encloses this value.
  build_value(*found, out, 1);  // depth was checked when the document opened
  return out;
}

// Keeps "no such array" (nullopt, also for a member of another type) apart from an empty array
// (0).
std::optional<std::size_t> LazyDocument::array_size(std::string_view key) const {
  const auto found = impl_->find(key);
  if (!found || found->type() != simdjson::dom::element_type::ARRAY) return std::nullopt;
  const simdjson::dom::array items = found->get_array().value_unsafe();
  return items.size();
}

void LazyDocument::for_each_element(std::string_view key, const std::function<void(const View&)>& each) const {
  const auto found = impl_->find(key);
  // A missing or non-array member results in no calls, just as an empty array does.
  if (!found || found->type() != simdjson::dom::element_type::ARRAY) return;
  const simdjson::dom::array items = found->get_array().value_unsafe();
  for (auto child : items) each(ViewAccess::make(child));
}

// The views refer to this document and must be dropped before it is destroyed.
std::optional<std::vector<View>> LazyDocument::elements(std::string_view key) const {
  const auto found = impl_->find(key);
  if (!found || found->type() != simdjson::dom::element_type::ARRAY) return std::nullopt;
  std::vector<View> out;
  ViewAccess::make(*found).elements(out);
  return out;
}

std::expected<Value, ParseError> parse_json(std::string_view text) {
  // Large texts (the store, subscriptions) go through simdjson; whatever it
  // refuses or reads differently is left to the scanning parser, which also
  // words every error.
  if (auto fast = parse_json_fast(text, false)) return std::move(*fast);
  return parse_json_scanning(text);
}

std::expected<Value, ParseError> parse_json(const std::string& text) {
  // With enough spare capacity simdjson can read the string in place; otherwise parse_json_fast
  // makes the padded copy.
  const bool spare = text.capacity() - text.size() >= simdjson::SIMDJSON_PADDING;
  if (auto fast = parse_json_fast(text, spare)) return std::move(*fast);
  return parse_json_scanning(text);
}

// Without this overload a string literal would be ambiguous between the string_view and
// std::string versions. `text` must be NUL-terminated.
std::expected<Value, ParseError> parse_json(const char* text) { return parse_json(std::string_view(text)); }

std::expected<Value, ParseError> parse_json_scanning(std::string_view text) {
  Parser parser(text);
  Value out;
  if (!parser.parse_document(out, nullptr)) return std::unexpected(parser.error());
  return out;
}

// Always takes the scanning parser, since simdjson's result carries no line and column for the
// members. A root that is not an object still yields its value, with no entries.
std::expected<ObjectText, ParseError> parse_json_object_text(std::string_view text) {
  Parser parser(text);
  ObjectText out;
  if (!parser.parse_document(out.value, &out)) return std::unexpected(parser.error());
  return out;
}

}  // namespace brevanto::json
