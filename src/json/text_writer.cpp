#include "json/text_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <nlohmann/json.hpp>

#include "base/parallel_runs.hpp"
#include "base/utf8.hpp"
#include "json/parse.hpp"

namespace brevanto::json {
namespace {

constexpr char k_hex[] = "0123456789abcdef";

bool needs_attention(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// Whether any of the eight bytes may need attention. The tests for a control
// byte, a quote and a backslash can also flag a byte after one that truly
// matches, never miss one, so a flagged word is read byte by byte.
bool word_needs_attention(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t control = (word - 0x20 * ones) & ~word & highs;
  return ((word & highs) | control | has_zero(word ^ ('"' * ones)) | has_zero(word ^ ('\\' * ones))) != 0;
}

// The end of the run from `i` that is copied as it is.
std::size_t plain_run_end(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  while (i + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (word_needs_attention(word)) break;
    i += 8;
  }
  while (i < n && !needs_attention(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

enum class OnInvalidUtf8 { replace, stop };

// The one escaping scan: appends the string's content without its quotes.
// A byte that does not start valid UTF-8 becomes U+FFFD, or stops the scan
// (returning false) for a caller that words such text differently.
bool append_escaped(std::string& out, std::string_view text, OnInvalidUtf8 on_invalid) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const std::size_t run = plain_run_end(text, i);
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(text, i);
      if (len == 0) {
        if (on_invalid == OnInvalidUtf8::stop) return false;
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
  return true;
}

// The bytes each ASCII byte adds in a JSON string: one for the two-character
// escapes, five for `\u00xx`.
constexpr std::array<std::uint8_t, 0x80> k_escape_extra = [] {
  std::array<std::uint8_t, 0x80> extra{};
  for (std::size_t c = 0; c < 0x20; ++c) extra[c] = 5;
  for (const char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) extra[static_cast<unsigned char>(c)] = 1;
  return extra;
}();

// The letter after the backslash of the two-character escapes; 0 for the
// bytes that take none.
constexpr std::array<char, 0x80> k_short_escape = [] {
  std::array<char, 0x80> letter{};
  letter['"'] = '"';
  letter['\\'] = '\\';
  letter['\b'] = 'b';
  letter['\t'] = 't';
  letter['\n'] = 'n';
  letter['\f'] = 'f';
  letter['\r'] = 'r';
  return letter;
}();

// Writes the escape of the ASCII byte `c` at `p`; answers the end.
inline char* write_escape(char* p, unsigned char c) {
  p[0] = '\\';
  if (const char letter = k_short_escape[c]) {
    p[1] = letter;
    return p + 2;
  }
  p[1] = 'u';
  p[2] = '0';
  p[3] = '0';
  p[4] = k_hex[c >> 4];
  p[5] = k_hex[c & 0xF];
  return p + 6;
}

// The set bits of a mask that has few.
inline std::size_t bits_set(unsigned mask) {
  std::size_t count = 0;
  for (; mask != 0; mask &= mask - 1) ++count;
  return count;
}

// A pretty configuration has a byte to escape every eight or so (quotes,
// line breaks), so the scans below look at sixteen bytes at once and find
// those bytes by their bit in a mask, instead of a branch per byte.
#if defined(__SSE2__)
constexpr std::size_t k_block = 16;

struct BlockMasks {
  unsigned escaped;       // bytes with a two-character escape, or any control byte
  unsigned long_escaped;  // control bytes written as \u00xx
  unsigned high;          // bytes of multi-byte characters
};

BlockMasks block_masks(const char* at) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const auto eq = [&](char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  const __m128i short_control =
      _mm_or_si128(_mm_or_si128(eq('\n'), eq('\t')), _mm_or_si128(_mm_or_si128(eq('\r'), eq('\b')), eq('\f')));
  const __m128i escaped = _mm_or_si128(control, _mm_or_si128(eq('"'), eq('\\')));
  return {static_cast<unsigned>(_mm_movemask_epi8(escaped)),
          static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(short_control, control))),
          static_cast<unsigned>(_mm_movemask_epi8(x))};
}
#endif

// The length of `text` escaped, quotes left out; nothing when it is not
// valid UTF-8 (append_escaped words such text).
std::optional<std::size_t> escaped_length(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t extra = 0;
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    if (i + k_block <= n) {
      const auto masks = block_masks(text.data() + i);
      if (masks.high == 0) {
        extra += bits_set(masks.escaped) + 4 * bits_set(masks.long_escaped);
        i += k_block;
        continue;
      }
    }
#endif
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      extra += k_escape_extra[c];
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return std::nullopt;
    i += len;
  }
  return n + extra;
}

// Writes `text`, valid UTF-8, escaped at `p`; answers the end. A block is
// stored whole, and the bytes after its first escape are written over after:
// it never reaches past the escaped text, since every byte takes one or more.
char* write_escaped(char* p, std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  while (i + k_block <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
    const unsigned escaped = block_masks(text.data() + i).escaped;
    if (escaped == 0) {
      p += k_block;
      i += k_block;
      continue;
    }
    const auto k = static_cast<std::size_t>(__builtin_ctz(escaped));
    p = write_escape(p + k, static_cast<unsigned char>(text[i + k]));
    i += k + 1;
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 && k_escape_extra[c] != 0)
      p = write_escape(p, c);
    else
      *p++ = static_cast<char>(c);
  }
  return p;
}

// Texts from this length on are measured first and written in one piece: a
// large one (a whole configuration as an answer) would otherwise grow the
// output step by step, each step a copy and fresh pages.
constexpr std::size_t k_measured_string = 4096;
// A text of megabytes is escaped in pieces side by side.
constexpr std::size_t k_bytes_per_escape_run = 1 << 20;
constexpr std::size_t k_most_escape_runs = 4;

// Appends a long text of valid UTF-8 as a JSON string; false, with `out`
// unchanged, when the text is not valid UTF-8.
bool append_long_valid_string(std::string& out, std::string_view text) {
  // Pieces cut where no character is split, each measured and written on a
  // run of its own at its place in the output.
  const std::size_t runs = run_count(text.size(), k_bytes_per_escape_run, k_most_escape_runs);
  std::vector<std::string_view> pieces;
  for (std::size_t run = 0, begin = 0; run < runs; ++run) {
    std::size_t end = run + 1 == runs ? text.size() : std::max(begin, text.size() * (run + 1) / runs);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    pieces.push_back(text.substr(begin, end - begin));
    begin = end;
  }
  std::vector<std::optional<std::size_t>> lengths(pieces.size());
  for_each_run(pieces.size(), pieces.size(),
               [&](std::size_t run, std::size_t, std::size_t) { lengths[run] = escaped_length(pieces[run]); });
  if (!std::all_of(lengths.begin(), lengths.end(), [](const auto& l) { return l.has_value(); })) return false;
  std::vector<std::size_t> offsets(pieces.size() + 1, 0);
  for (std::size_t i = 0; i < pieces.size(); ++i) offsets[i + 1] = offsets[i] + *lengths[i];
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + offsets.back() + 2, [&](char* data, std::size_t size) {
    data[start] = '"';
    for_each_run(pieces.size(), pieces.size(), [&](std::size_t run, std::size_t, std::size_t) {
      write_escaped(data + start + 1 + offsets[run], pieces[run]);
    });
    data[size - 1] = '"';
    return size;
  });
  return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  if (text.size() >= k_measured_string && append_long_valid_string(out, text)) return;
  out += '"';
  append_escaped(out, text, OnInvalidUtf8::replace);
  out += '"';
}

namespace {

// Walks JSON text and calls each(i) at every byte outside string literals
// (their quotes included in the literal): the one reading of strings and
// their escapes that the compact-form check and the re-indenting share.
// `each` may move i past bytes it has dealt with, and returns false to stop
// the walk. True when the walk ran to the end with every string closed.
template <class Each>
bool for_each_outside_strings(std::string_view text, Each&& each) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (!each(i)) return false;
  }
  return !in_string;
}

// Whether `text` is one value in to_compact_text's form as far as layout goes:
// no white space outside strings, brackets balanced, strings closed.
bool is_compact_form(std::string_view text) {
  if (text.empty()) return false;
  int depth = 0;
  const bool walked = for_each_outside_strings(text, [&](std::size_t& i) {
    switch (text[i]) {
      case '{':
      case '[': ++depth; return true;
      case '}':
      case ']': return --depth >= 0;
      case ' ':
      case '\t':
      case '\n':
      case '\r': return false;
      default: return true;
    }
  });
  return walked && depth == 0;
}

// nlohmann's own escaping, for the rare text that is not valid UTF-8: the store
// file must keep the replacement it has always written.
void append_store_string(std::string& out, std::string_view text) {
  // A pasted list's text, megabytes long, is written by the scan the
  // answers use: the same bytes for valid UTF-8.
  if (text.size() >= k_measured_string && append_long_valid_string(out, text)) return;
  const std::size_t start = out.size();
  out += '"';
  if (append_escaped(out, text, OnInvalidUtf8::stop)) {
    out += '"';
    return;
  }
  out.resize(start);
  out += Value(std::string(text)).dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace

void TextWriter::newline(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void TextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (frames_.empty()) return;
  auto& f = frames_.back();
  if (f.has_items) {
    if (layout_ == Layout::store && f.object) members_.back().end = out_.size();
    out_ += ',';
  }
  f.has_items = true;
  if (layout_ == Layout::store) newline(frames_.size());
}

void TextWriter::begin_object() {
  before_value();
  out_ += '{';
  frames_.push_back({false, true, members_.size(), keys_.size()});
}

void TextWriter::end_object() { close('}'); }

void TextWriter::begin_array() {
  before_value();
  out_ += '[';
  frames_.push_back({false, false, members_.size(), keys_.size()});
}

void TextWriter::end_array() { close(']'); }

void TextWriter::close(char bracket) {
  const Frame f = frames_.back();
  if (layout_ == Layout::store && f.has_items) {
    if (f.object) {
      members_.back().end = out_.size();
      sort_members();
      members_.resize(f.first_member);
      keys_.resize(f.keys_at);
    }
    frames_.pop_back();
    newline(frames_.size());
  } else {
    frames_.pop_back();
  }
  out_ += bracket;
}

// Members are written in the order the caller gives them; the object's text is
// then rearranged into key order. Every member shares one separator (",", a
// line break and the same indentation), so only the members move.
void TextWriter::sort_members() {
  const std::size_t first = frames_.back().first_member;
  const std::size_t n = members_.size() - first;
  if (n < 2) return;
  auto key_of = [this](const Member& m) { return std::string_view(keys_).substr(m.key_at, m.key_size); };
  const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(first);
  const auto less = [&](const Member& a, const Member& b) { return key_of(a) < key_of(b); };
  if (std::is_sorted(begin, members_.end(), less)) return;
  // Moving members would move the places of text kept elsewhere.
  if (frames_.back().holds_elsewhere) throw std::logic_error("members written out of key order around text kept elsewhere");

  const std::size_t base = members_[first].begin;
  const std::size_t stop = members_.back().end;
  scratch_.assign(out_, base, stop - base);
  const std::string_view separator(scratch_.data() + (members_[first].end - base),
                                   members_[first + 1].begin - members_[first].end);
  std::stable_sort(begin, members_.end(), less);
  std::size_t at = base;
  for (std::size_t i = first; i < members_.size(); ++i) {
    const auto& m = members_[i];
    const std::size_t size = m.end - m.begin;
    out_.replace(at, size, scratch_, m.begin - base, size);
    at += size;
    if (i + 1 < members_.size()) {
      out_.replace(at, separator.size(), separator);
      at += separator.size();
    }
  }
}

TextWriter TextWriter::continued_array() const {
  TextWriter continued(layout_);
  // Only the depth and "an element came before" matter to the elements'
  // text; the frames around them are never closed in the continuation.
  continued.frames_.assign(frames_.size(), Frame{true, false, 0, 0});
  return continued;
}

void TextWriter::append_elements(const TextWriter& continued) { append_element_text(continued.out_); }

void TextWriter::append_element_text(std::string_view text) {
  if (text.empty()) return;
  // The first element of the array has no separator before it.
  if (!frames_.back().has_items && text.front() == ',') text.remove_prefix(1);
  out_ += text;
  frames_.back().has_items = true;
}

char* TextWriter::extend_elements(std::size_t bytes) {
  const std::size_t at = out_.size();
  // Not zeroed first: the caller overwrites every byte.
  out_.resize_and_overwrite(at + bytes, [](char*, std::size_t n) { return n; });
  frames_.back().has_items = true;
  return out_.data() + at;
}

std::size_t TextWriter::elements_elsewhere() {
  frames_.back().has_items = true;
  for (auto& frame : frames_) frame.holds_elsewhere = true;
  return out_.size();
}

void TextWriter::key(std::string_view key) {
  before_value();
  if (layout_ == Layout::store) {
    members_.push_back({keys_.size(), key.size(), out_.size(), 0});
    keys_ += key;
    append_store_string(out_, key);
    out_ += ": ";
  } else {
    append_json_string(out_, key);
    out_ += ':';
  }
  after_key_ = true;
}

void TextWriter::string(std::string_view text) {
  before_value();
  if (layout_ == Layout::store) {
    append_store_string(out_, text);
  } else {
    append_json_string(out_, text);
  }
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
  if (layout_ == Layout::store) {
    pretty_value(v);
    return;
  }
  before_value();
  out_ += to_compact_text(v);
}

void TextWriter::pretty_value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        pretty_value(it.value());
      }
      end_object();
      return;
    case Value::value_t::array:
      begin_array();
      for (const auto& item : v) pretty_value(item);
      end_array();
      return;
    case Value::value_t::string: string(v.get_ref<const std::string&>()); return;
    default:
      before_value();
      out_ += v.dump(-1, ' ', false, Value::error_handler_t::replace);
      return;
  }
}

void TextWriter::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
}

bool TextWriter::compact_value(std::string_view compact_text) {
  if (layout_ == Layout::compact && is_compact_form(compact_text)) {
    raw(compact_text);
    return true;
  }
  if (layout_ == Layout::store && is_compact_form(compact_text)) {
    pretty_raw(compact_text);
    return true;
  }
  auto parsed = parse_json(compact_text);
  if (!parsed) return false;
  value(*parsed);
  return true;
}

// Re-indents compact text: a line break after every opening bracket and comma,
// ": " after keys, empty containers kept on one line.
void TextWriter::pretty_raw(std::string_view text) {
  before_value();
  std::size_t depth = frames_.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  auto flush = [&](std::size_t i) {
    out_.append(text.data() + run, i - run);
    run = i + 1;
  };
  for_each_outside_strings(text, [&](std::size_t& i) {
    const char c = text[i];
    switch (c) {
      case '{':
      case '[':
        flush(i);
        out_ += c;
        if (i + 1 < text.size() && (text[i + 1] == '}' || text[i + 1] == ']')) {
          out_ += text[i + 1];
          ++i;
          run = i + 1;
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        flush(i);
        newline(--depth);
        out_ += c;
        break;
      case ',':
        flush(i);
        out_ += ',';
        newline(depth);
        break;
      case ':':
        flush(i);
        out_ += ": ";
        break;
      default: break;
    }
    return true;
  });
  flush(text.size());
}

std::string to_compact_text(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

std::string to_pretty_text(const Value& v) { return v.dump(2, ' ', false, Value::error_handler_t::replace); }

}  // namespace brevanto::json
