/*
 * Writes a Value as YAML flow text on a single line. FlowWriter walks the value recursively and
 * appends to one buffer, checking the size limit after each value, so write_flow returns either
 * the complete text or nothing. A string goes out plain only if can_be_plain accepts it, which
 * ends by asking the reader's own scalar rules through plain_reads_as_text; otherwise
 * append_double_quoted escapes it.
 */
#include "subscription/yaml_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "subscription/text_util.hpp"

namespace brevanto::yaml {
namespace {

// Keys longer than this are written as explicit keys: YAML limits implicit
// keys to 1024 characters.
constexpr std::size_t k_max_implicit_key = 1000;

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Plain only where no reader can take the text for anything else: ASCII
// letters, digits and a few marks that mean nothing inside flow style, a safe
// first character, no space at either end, and a string to every reader.
bool can_be_plain(std::string_view text) {
  // Empty text would read back as null. The length cap keeps a plain text within the limit for
  // implicit keys.
  if (text.empty() || text.size() > k_max_implicit_key) return false;
  const char first = text.front();
  if (!is_alnum(first) && first != '/' && first != '_' && first != '.') return false;
  if (text.starts_with("..")) return false;  // "..." alone ends a document
  if (text.back() == ' ') return false;
  for (char c : text) {
    if (is_alnum(c) || c == ' ') continue;
    switch (c) {
      case '-':
      case '_':
      case '.':
      case '/':
      case '@':
      case '+':
      case '=':
      case '~':
      case '(':
      case ')':
        continue;
      default:
        return false;
    }
  }
  // The characters alone do not settle it: the string "1.20" passes the loop but would read back
  // as a float, so it is quoted.
  return plain_reads_as_text(text);
}

bool is_local_tag_char(char c) {
  return is_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == '%';
}

bool is_uri_char(char c) {
  if (is_alnum(c)) return true;
  static constexpr std::string_view k_marks = "-;/?:@&=+$,_.!~*'()[]#";
  return k_marks.find(c) != std::string_view::npos;
}

// A simple local tag such as !custom is written as it stands. Others take the verbatim form, where
// bytes outside the URI set are percent-encoded: "a>b" becomes !<a%3Eb>, so the mark inside cannot
// end the tag early.
void append_tag(std::string& out, std::string_view tag) {
  bool local = tag.size() > 1 && tag.front() == '!';
  for (std::size_t i = 1; local && i < tag.size(); ++i) local = is_local_tag_char(tag[i]);
  if (local) {
    out += tag;
    return;
  }
  out += "!<";
  for (char c : tag) {
    if (is_uri_char(c)) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  out.push_back('>');
}

class FlowWriter {
 public:
  explicit FlowWriter(std::size_t max_bytes) : max_bytes_(max_bytes) { out_.reserve(std::min<std::size_t>(max_bytes, 256)); }

  bool write(const Value& value) {
    if (const auto* tagged = value.as_tagged()) {
      append_tag(out_, tagged->tag);
      out_.push_back(' ');
      // A YAML node carries one tag, so only the outermost of nested tags is written.
      return write(tagged->value->untagged());
    }
    if (value.is_null()) {
      out_ += "null";
    } else if (const auto* b = value.as_bool()) {
      out_ += *b ? "true" : "false";
    } else if (const auto* u = value.as_uint()) {
      fmt::format_to(std::back_inserter(out_), "{}", *u);
    } else if (const auto* i = value.as_int()) {
      fmt::format_to(std::back_inserter(out_), "{}", *i);
    } else if (const auto* d = value.as_float()) {
      append_float(*d);
    } else if (const auto* s = value.as_string()) {
      if (can_be_plain(*s)) {
        out_ += *s;
      } else {
        append_double_quoted(out_, *s);
      }
    } else if (const auto* items = value.as_sequence()) {
      out_.push_back('[');
      for (std::size_t k = 0; k < items->size(); ++k) {
        if (k > 0) out_ += ", ";
        if (!write((*items)[k])) return false;
      }
      out_.push_back(']');
    } else if (const auto* mapping = value.as_mapping()) {
      out_.push_back('{');
      for (std::size_t k = 0; k < mapping->size(); ++k) {
        if (k > 0) out_ += ", ";
        if (!write_entry((*mapping)[k])) return false;
      }
      out_.push_back('}');
    }
    // The limit is inclusive and checked after appending, so the buffer may pass it for a moment.
    // The false result then travels up through each open collection and ends the walk.
    return out_.size() <= max_bytes_;
  }

  std::string take() { return std::move(out_); }

 private:
  // The key is written first and measured as output, after escaping: 300 control bytes take 1202
  // characters and need the explicit form. The question mark is then inserted in front, so a key
  // [a] with value 1 becomes "? [a] : 1".
  bool write_entry(const MappingEntry& entry) {
    const std::size_t start = out_.size();
    const bool simple_key =
        entry.key.as_sequence() == nullptr && entry.key.as_mapping() == nullptr && entry.key.as_tagged() == nullptr;
    if (!write(entry.key)) return false;
    if (!simple_key || out_.size() - start > k_max_implicit_key) {
      out_.insert(start, "? ");
      out_ += " : ";
    } else {
      out_ += ": ";
    }
    return write(entry.value);
  }

  void append_float(double d) {
    if (std::isnan(d)) {
      out_ += ".nan";
      return;
    }
    if (std::isinf(d)) {
      out_ += d > 0 ? ".inf" : "-.inf";
      return;
    }
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    // to_chars gives the shortest text that reads back as the same double, which can lack both
    // point and exponent: 5.0 comes out as "5" and is completed to "5.0" below.
    out_ += text;
    // "1" would read back as an integer.
    if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  }

  std::size_t max_bytes_;
  std::string out_;
};

}  // namespace

bool plain_reads_as_text(std::string_view text) {
  // The YAML 1.1 words for booleans, for readers that still honour them.
  if (text.size() <= 3) {
    static constexpr std::string_view k_yaml11_words[] = {"y", "n", "yes", "no", "on", "off"};
    // Compared in lower case, so "No" and "NO" are caught as well as "no".
    const auto lower = ascii_lower(text);
    for (const auto word : k_yaml11_words)
      if (lower == word) return false;
  }
  return plain_reads_as_string(text);
}

// The raw text must not point into out, which may reallocate while it grows. The repaired copy
// lives to the end of the function because text may view it.
void append_double_quoted(std::string& out, std::string_view raw) {
  std::string repaired;
  if (!is_valid_utf8(raw)) repaired = to_valid_utf8(raw);
  const std::string_view text = repaired.empty() ? raw : std::string_view(repaired);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
      continue;
    }
    // Line breaks and the byte-order mark outside ASCII are escaped, so the
    // text stays one line whatever reader takes it, and a mark inside the
    // text stays in it.
    const auto rest = text.substr(i);
    if (rest.starts_with("\xC2\x85")) {
      out += "\\N";
      // The loop's own step covers one byte, so a two-byte sequence skips one more here and the
      // three-byte ones below skip two.
      ++i;
    } else if (rest.starts_with("\xE2\x80\xA8")) {
      out += "\\L";
      i += 2;
    } else if (rest.starts_with("\xE2\x80\xA9")) {
      out += "\\P";
      i += 2;
    } else if (rest.starts_with("\xEF\xBB\xBF")) {
      out += "\\uFEFF";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

// On overflow the partial text is discarded with the writer, so a caller never sees a cut-off
// value.
std::optional<std::string> write_flow(const Value& value, std::size_t max_bytes) {
  FlowWriter writer(max_bytes);
  if (!writer.write(value)) return std::nullopt;
  return writer.take();
}

}  // namespace brevanto::yaml
