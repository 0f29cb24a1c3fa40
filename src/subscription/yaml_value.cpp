/*
 * Turns YAML text into Value trees. parse_yaml_stream checks size and encoding, lets
 * read_simple_yaml try first, and otherwise hands the text to libfyaml, whose events Builder
 * assembles on a stack of open collections. Each finished node passes through complete, which
 * stores it under its anchor, if it has one, and puts it into the collection around it or makes it
 * the document's root. Plain scalars get their type from the resolve functions, which also answer
 * plain_reads_as_string. Anchors last for one document, but the node and alias totals run across
 * the whole stream.
 */
#include "subscription/yaml_value.hpp"

#include "subscription/yaml_simple_reader.hpp"

#include <libfyaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace brevanto::yaml {

Tagged::Tagged(std::string tag, Value value) : tag(std::move(tag)), value(std::make_unique<Value>(std::move(value))) {}
// Copies the value itself, so two Tagged never share one. The source must still own a value: a
// moved-from Tagged holds a null pointer and cannot be copied or compared.
Tagged::Tagged(const Tagged& other) : tag(other.tag), value(std::make_unique<Value>(*other.value)) {}
Tagged& Tagged::operator=(const Tagged& other) {
  if (this != &other) {
    tag = other.tag;
    value = std::make_unique<Value>(*other.value);
  }
  return *this;
}
// Defined here because destroying the unique_ptr needs the complete Value, which the header has
// only declared at the point where it defines Tagged.
Tagged::~Tagged() = default;
bool Tagged::operator==(const Tagged& other) const { return tag == other.tag && *value == *other.value; }

const Value& Value::untagged() const {
  const Value* v = this;
  while (const auto* tagged = v->as_tagged()) v = tagged->value.get();
  return *v;
}

// Searches from the back so that the last of repeated keys wins, which is also why apply_merges
// puts merged entries ahead of the mapping's own. Only string keys can match: a plain key 1 is an
// integer, so find("1") misses it.
const Value* Value::find(std::string_view key) const {
  const auto* mapping = as_mapping();
  if (mapping == nullptr) return nullptr;
  for (auto it = mapping->rbegin(); it != mapping->rend(); ++it) {
    const auto* text = it->key.as_string();
    if (text != nullptr && *text == key) return &it->value;
  }
  return nullptr;
}

namespace {

constexpr std::string_view k_core = "tag:yaml.org,2002:";

// Empty text fails, which keeps a bare sign or a bare "0x" from counting as a number.
bool all_of(std::string_view text, bool (*pred)(char)) {
  if (text.empty()) return false;
  for (char c : text)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_core_null(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

std::optional<bool> core_bool(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

// Expects text whose form was already checked, since from_chars by itself also accepts words such
// as "inf" and "nan". A leading plus is removed because from_chars rejects it.
std::optional<double> parse_double(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double d = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (end != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return t.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
  if (ec != std::errc()) return std::nullopt;
  return d;
}

// Reads decimal, 0o octal and 0x hexadecimal, the last two without a sign: "0x1F" gives 31, "010"
// gives 10, and "-0x1F" is no integer. The digits are read as an unsigned magnitude and the sign
// is applied afterwards.
std::optional<Value> core_int(std::string_view t) {
  int base = 10;
  std::string_view digits = t;
  bool negative = false;
  if (t.starts_with("0o") && all_of(t.substr(2), is_oct)) {
    base = 8;
    digits = t.substr(2);
  } else if (t.starts_with("0x") && all_of(t.substr(2), is_hex)) {
    base = 16;
    digits = t.substr(2);
  } else {
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (!all_of(digits, is_dec)) return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    // Zero is stored unsigned even when written "-0", so a signed result here is always below
    // zero.
    if (!negative || magnitude == 0) return Value{magnitude};
    // The negative range reaches one further than the positive, so -9223372036854775808 still
    // fits. Subtracting from zero in unsigned arithmetic avoids overflow in a signed negation.
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
      return Value{static_cast<std::int64_t>(0 - magnitude)};
  }
  // Beyond 64 bits the number is kept as a float, as other YAML readers do.
  if (base != 10) return std::nullopt;
  // Only decimal text gets here, since parse_double knows no 0x or 0o. 18446744073709551616, one
  // past the unsigned range, becomes a float.
  if (auto d = parse_double(t)) return Value{*d};
  return std::nullopt;
}

// Digits may stand on either side of the point, so "1.", ".5" and "1e3" pass while "." and "1e" do
// not.
bool is_core_float_form(std::string_view t) {
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < t.size() && is_dec(t[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_dec(t[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    if (!all_of(t.substr(i), is_dec)) return false;
    i = t.size();
  }
  return i == t.size();
}

std::optional<double> core_float(std::string_view t) {
  std::string_view body = t;
  bool negative = false;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") return negative ? -HUGE_VAL : HUGE_VAL;
  // The whole text is compared here, not the body, because the schema allows a sign on infinity
  // but not on NaN: "-.nan" stays a string.
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (!is_core_float_form(t)) return std::nullopt;
  return parse_double(t);
}

// A plain scalar by the core schema, unless it reads as a string. The first
// character tells which forms can apply: most texts in a subscription (names,
// hosts, ids) are strings by it alone.
std::optional<Value> resolve_plain_non_string(std::string_view t) {
  if (t.empty()) return Value{};
  switch (t.front()) {
    case '~':
    case 'n':
    case 'N':
      if (is_core_null(t)) return Value{};
      return std::nullopt;
    case 't':
    case 'T':
    case 'f':
    case 'F':
      if (auto b = core_bool(t)) return Value{*b};
      return std::nullopt;
    case '+':
    case '-':
    case '.':
      break;
    default:
      if (!is_dec(t.front())) return std::nullopt;
  }
  // Integers go first because the float form also matches bare digits: "443" would otherwise
  // become 443.0. A lone "-" fails both and is a string.
  if (auto i = core_int(t)) return std::move(*i);
  if (auto d = core_float(t)) return Value{*d};
  return std::nullopt;
}

// A plain scalar by the core schema.
Value resolve_plain(std::string&& t) {
  if (auto value = resolve_plain_non_string(t)) return std::move(*value);
  return Value{std::move(t)};
}

// A scalar under a core tag; text that does not fit the tag stays a string.
Value resolve_core_tag(std::string_view type, std::string_view t) {
  // The tag decides here, not the quoting: a quoted "5" under the int tag becomes the integer 5,
  // while "yes" under the bool tag stays a string because core_bool does not know it.
  if (type == "null" && is_core_null(t)) return Value{};
  if (type == "bool")
    if (auto b = core_bool(t)) return Value{*b};
  if (type == "int")
    if (auto i = core_int(t)) return std::move(*i);
  if (type == "float") {
    if (auto d = core_float(t)) return Value{*d};
    if (core_int(t))
      if (auto d = parse_double(t)) return Value{*d};
  }
  return Value{std::string(t)};
}

std::string token_text(fy_token* token) {
  if (token == nullptr) return {};
  std::size_t len = 0;
  const char* text = fy_token_get_text(token, &len);
  if (text == nullptr) return {};
  return std::string(text, len);
}

bool is_yaml_space(char c) { return c == ' ' || c == '\t'; }

std::string_view strip_left(std::string_view t) {
  while (!t.empty() && is_yaml_space(t.front())) t.remove_prefix(1);
  return t;
}

std::string_view strip_right(std::string_view t) {
  while (!t.empty() && is_yaml_space(t.back())) t.remove_suffix(1);
  return t;
}

void append_unescaped_single(std::string& out, std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    out.push_back(t[i]);
    if (t[i] == '\'' && i + 1 < t.size() && t[i + 1] == '\'') ++i;
  }
}

// The value of a single-quoted scalar from its source between the quotes:
// "''" is one quote, and line breaks fold (one break is a space, each empty
// line a line feed, white space around breaks dropped). Done here because
// libfyaml 0.7 loses such a scalar (and leaks its buffer) once it holds five
// escaped quotes in a row.
std::string single_quoted_value(std::string_view source) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto brk = source.find_first_of("\r\n");
    lines.push_back(source.substr(0, brk));
    if (brk == std::string_view::npos) break;
    // CR LF counts as one break. Taken as two, it would add an empty line and turn the folded
    // space into a line feed.
    const std::size_t skip = source[brk] == '\r' && brk + 1 < source.size() && source[brk + 1] == '\n' ? 2 : 1;
    source.remove_prefix(brk + skip);
  }
  std::string out;
  if (lines.size() == 1) {
    append_unescaped_single(out, lines.front());
    return out;
  }
  append_unescaped_single(out, strip_right(lines.front()));
  std::size_t empty_lines = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const bool last = i + 1 == lines.size();
    auto line = strip_left(lines[i]);
    // On the last line, spaces before the closing quote are content. That line is written even
    // when empty, so a break just before the quote still yields a space.
    if (!last) line = strip_right(line);
    if (line.empty() && !last) {
      ++empty_lines;
      continue;
    }
    if (empty_lines == 0) {
      out.push_back(' ');
    } else {
      // The empty lines replace the folding space: "a", one empty line and "b" become a and b with
      // a single line feed between them.
      out.append(empty_lines, '\n');
    }
    empty_lines = 0;
    append_unescaped_single(out, line);
  }
  return out;
}

// True when the scalar source holds nothing a reader rewrites: no line break
// (folded), no backslash in a double-quoted scalar (an escape), none of the
// Unicode breaks or the byte-order mark. The input is valid UTF-8, so the
// source, cut at character boundaries, is too.
bool reads_as_written(std::string_view source, bool double_quoted) {
  for (std::size_t i = 0; i < source.size(); ++i) {
    const auto c = static_cast<unsigned char>(source[i]);
    if (c == '\n' || c == '\r' || (double_quoted && c == '\\')) return false;
    // Only these lead bytes can start one of the sequences below, and in valid UTF-8 they never
    // occur inside a character, so other bytes need no further look.
    if (c != 0xC2 && c != 0xE2 && c != 0xEF) continue;
    const auto rest = source.substr(i);
    if (rest.starts_with("\xC2\x85") || rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9") ||
        rest.starts_with("\xEF\xBB\xBF"))
      return false;
  }
  return true;
}

// A finished node with its totals, so an alias can be checked against the caps before its copy is
// made and without walking the value.
struct Sized {
  Value value;
  std::size_t count = 1;   // nodes in the value
  std::size_t height = 1;  // levels, a scalar being one
  std::size_t bytes = 0;   // scalar text in the value
};

struct Frame {
  Value value;
  std::string anchor;
  std::string tag;
  std::size_t count = 1;
  std::size_t height = 1;
  std::size_t bytes = 0;
  // The mapping key waiting for its value; while this is empty, the next node is taken as a key.
  std::optional<Value> key;
  bool key_is_merge = false;
  std::vector<Value> merges;
};

class Builder {
 public:
  // The input must be the same text the parser was given and must outlive the Builder, because
  // source_of cuts scalars from it by the parser's offsets.
  explicit Builder(std::string_view input) : input_(input) {}

  std::expected<std::vector<Value>, std::string> run(fy_parser* parser, fy_diag* diag) {
    while (fy_event* event = fy_parser_parse(parser)) {
      auto handled = handle(*event);
      fy_parser_event_free(parser, event);
      if (!handled) return std::unexpected(handled.error());
    }
    // fy_parser_parse returns null both at the end of the stream and on an error, so the two are
    // told apart here.
    if (fy_parser_get_stream_error(parser)) return std::unexpected(diag_message(diag));
    return std::move(documents_);
  }

 private:
  std::expected<void, std::string> handle(const fy_event& event) {
    switch (event.type) {
      case FYET_DOCUMENT_START:
        // Anchors must not reach into the next document. The node and alias totals are left alone,
        // which makes their caps hold for the whole stream.
        anchors_.clear();
        root_.reset();
        return {};
      case FYET_DOCUMENT_END:
        documents_.push_back(root_ ? std::move(*root_) : Value{});
        root_.reset();
        anchors_.clear();
        return {};
      case FYET_SCALAR: {
        const auto& s = event.scalar;
        const auto style = fy_token_scalar_style(s.value);
        std::string text = scalar_text(s.value, style);
        const bool plain = style == FYSS_PLAIN;
        const std::string tag = token_text(s.tag);
        // Only an untagged plain << merges; a quoted one is an ordinary key.
        const bool merge_key = plain && tag.empty() && text == "<<";
        const std::size_t bytes = text.size();
        Value value = scalar_value(std::move(text), plain, tag);
        if (auto counted = count(1); !counted) return counted;
        return complete(Sized{std::move(value), 1, 1, bytes}, token_text(s.anchor), merge_key);
      }
      case FYET_ALIAS: {
        const auto name = token_text(event.alias.anchor);
        // An anchor is stored only once its node is complete, so an alias inside that node cannot
        // reach it and no cycle can arise.
        const auto it = anchors_.find(name);
        if (it == anchors_.end()) return std::unexpected(fmt::format("unknown anchor {}", name));
        const Sized& target = it->second;
        // Tests the depth the copy would reach. Under 127 open collections, a list of scalars has
        // height 2, gives 128 and passes; height 3 gives 129 and fails.
        if (frames_.size() + target.height - 1 > k_max_depth)
          return std::unexpected(fmt::format("nesting deeper than {} levels", k_max_depth));
        // A list of ten scalars counts 11 nodes, so ten aliases to it add 110. Nested aliases
        // multiply in this way, so the caps are checked before anything is copied.
        alias_nodes_ += target.count;
        if (alias_nodes_ > k_max_alias_nodes)
          return std::unexpected(fmt::format("aliases expand to more than {} nodes", k_max_alias_nodes));
        // Few nodes can still hold long texts: copies are bounded by size too.
        alias_bytes_ += target.bytes;
        if (alias_bytes_ > k_max_alias_bytes)
          return std::unexpected(fmt::format("aliases expand to more than {} bytes", k_max_alias_bytes));
        if (auto counted = count(target.count); !counted) return counted;
        return complete(Sized{target.value, target.count, target.height, target.bytes}, {}, false);
      }
      case FYET_SEQUENCE_START:
        return open(Value{Sequence{}}, event.sequence_start.anchor, event.sequence_start.tag);
      case FYET_MAPPING_START:
        return open(Value{Mapping{}}, event.mapping_start.anchor, event.mapping_start.tag);
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END:
        return close();
      default:
        return {};
    }
  }

  // A scalar's source between its quotes (if any), as the input holds it.
  std::optional<std::string_view> source_of(fy_token* token) const {
    const fy_mark* start = fy_token_start_mark(token);
    const fy_mark* end = fy_token_end_mark(token);
    if (start == nullptr || end == nullptr || start->input_pos > end->input_pos || end->input_pos > input_.size())
      return std::nullopt;
    return input_.substr(start->input_pos, end->input_pos - start->input_pos);
  }

  // A one-line plain scalar, and a double-quoted one without escapes, is its
  // source as written: taken straight from the input, it skips libfyaml's
  // copy, which costs more than the rest of reading a large subscription.
  std::string scalar_text(fy_token* token, fy_scalar_style style) const {
    if (style == FYSS_SINGLE_QUOTED) {
      auto text = single_quoted_value(source_of(token).value_or(std::string_view()));
      if (!is_valid_utf8(text)) text = to_valid_utf8(text);
      return text;
    }
    if (style == FYSS_PLAIN || style == FYSS_DOUBLE_QUOTED) {
      const auto source = source_of(token);
      // Text that needs folding or unescaping, and empty text, goes on to libfyaml below.
      if (source && !source->empty() && reads_as_written(*source, style == FYSS_DOUBLE_QUOTED))
        return std::string(*source);
    }
    auto text = token_text(token);
    if (!is_valid_utf8(text)) text = to_valid_utf8(text);
    return text;
  }

  // An untagged scalar is typed only if plain, so a quoted "443" stays a string, and the lone !
  // tag forces a string. A tag that is neither this nor one of the five core scalar types wraps
  // the value in Tagged.
  static Value scalar_value(std::string&& text, bool plain, const std::string& tag) {
    if (tag.empty()) return plain ? resolve_plain(std::move(text)) : Value{std::move(text)};
    if (tag == "!") return Value{std::move(text)};
    if (tag.starts_with(k_core)) {
      const auto type = std::string_view(tag).substr(k_core.size());
      if (type == "str" || type == "null" || type == "bool" || type == "int" || type == "float")
        return resolve_core_tag(type, text);
    }
    return Value{Tagged(tag, plain ? resolve_plain(std::move(text)) : Value{std::move(text)})};
  }

  // The total only grows: copies for anchors and aliases add their nodes again, and nothing is
  // given back when anchors are cleared.
  std::expected<void, std::string> count(std::size_t n) {
    nodes_ += n;
    if (nodes_ > k_max_nodes) return std::unexpected(fmt::format("more than {} nodes", k_max_nodes));
    return {};
  }

  std::expected<void, std::string> open(Value value, fy_token* anchor, fy_token* tag) {
    // The 128th level is allowed and the 129th refused. The cap also bounds the recursion in
    // copying, comparing and destroying a Value.
    if (frames_.size() >= k_max_depth)
      return std::unexpected(fmt::format("nesting deeper than {} levels", k_max_depth));
    if (auto counted = count(1); !counted) return counted;
    Frame frame{.value = std::move(value), .anchor = token_text(anchor), .tag = token_text(tag)};
    frames_.push_back(std::move(frame));
    return {};
  }

  std::expected<void, std::string> close() {
    // Popped before complete runs, so that complete finds the enclosing collection on top of the
    // stack.
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    // Merging waits until the mapping ends, because its own keys may come after the merge key and
    // must still win.
    if (auto* mapping = std::get_if<Mapping>(&frame.value.data); mapping != nullptr && !frame.merges.empty())
      apply_merges(*mapping, frame.merges);
    Value value = std::move(frame.value);
    const auto& tag = frame.tag;
    // The lone ! and the core tags for sequences and mappings add nothing to the value; other tags
    // wrap it. Wrapping comes after merging, which needs the bare mapping.
    if (!tag.empty() && tag != "!" && tag != std::string(k_core) + "seq" && tag != std::string(k_core) + "map")
      value = Value{Tagged(tag, std::move(value))};
    return complete(Sized{std::move(value), frame.count, frame.height, frame.bytes}, frame.anchor, false);
  }

  // Keys of the mapping itself win over merged ones, and an earlier merged
  // mapping over a later one.
  static void apply_merges(Mapping& mapping, std::vector<Value>& merges) {
    std::unordered_set<std::string> seen;
    std::vector<const Value*> collection_keys;
    // The letter in front keeps types apart: the string "1" gives s1 and the integer 1 gives u1.
    // Floats, collections and tagged values get no id, so they are never dropped as repeats.
    const auto key_id = [](const Value& key) -> std::optional<std::string> {
      if (const auto* s = key.as_string()) return "s" + *s;
      if (const auto* u = key.as_uint()) return fmt::format("u{}", *u);
      if (const auto* i = key.as_int()) return fmt::format("i{}", *i);
      if (const auto* b = key.as_bool()) return *b ? "t" : "f";
      if (key.is_null()) return "n";
      return std::nullopt;
    };
    for (const auto& [key, value] : mapping)
      if (auto id = key_id(key)) seen.insert(std::move(*id));
    Mapping merged;
    const auto take = [&](Mapping& source) {
      for (auto& entry : source) {
        auto id = key_id(entry.key);
        if (id && !seen.insert(std::move(*id)).second) continue;
        merged.push_back(std::move(entry));
      }
    };
    for (auto& merge : merges) {
      if (auto* source = std::get_if<Mapping>(&merge.data)) {
        take(*source);
      } else if (auto* list = std::get_if<Sequence>(&merge.data)) {
        for (auto& item : *list)
          if (auto* m = std::get_if<Mapping>(&item.data)) take(*m);
      }
    }
    // With {a: 1, b: 2} merged into {b: 3}, b is already in seen, so take keeps only a, and the
    // result is a: 1, b: 3.
    merged.insert(merged.end(), std::make_move_iterator(mapping.begin()), std::make_move_iterator(mapping.end()));
    mapping = std::move(merged);
  }

  // A merge key whose value fails this test is kept as an ordinary << entry. An empty list, a list
  // with even one item that is not a mapping, and a tagged mapping all fail.
  static bool is_mergeable(const Value& value) {
    if (value.as_mapping() != nullptr) return true;
    const auto* list = value.as_sequence();
    if (list == nullptr || list->empty()) return false;
    for (const auto& item : *list)
      if (item.as_mapping() == nullptr) return false;
    return true;
  }

  // Places a finished scalar, alias copy or closed collection. Inside a mapping, nodes alternate
  // between key and value, and parent.key tells which is due.
  std::expected<void, std::string> complete(Sized node, const std::string& anchor, bool merge_key) {
    if (!anchor.empty()) {
      // The anchor keeps a copy of its node, which counts like any other.
      if (auto counted = count(node.count); !counted) return counted;
      // Copied before the node is moved away below. A reused name replaces the earlier anchor for
      // the aliases that follow.
      anchors_.insert_or_assign(anchor, node);
    }
    if (frames_.empty()) {
      root_ = std::move(node.value);
      return {};
    }
    Frame& parent = frames_.back();
    parent.count += node.count;
    parent.bytes += node.bytes;
    parent.height = std::max(parent.height, node.height + 1);
    if (auto* list = std::get_if<Sequence>(&parent.value.data)) {
      list->push_back(std::move(node.value));
      return {};
    }
    auto& mapping = std::get<Mapping>(parent.value.data);
    if (!parent.key) {
      parent.key = std::move(node.value);
      parent.key_is_merge = merge_key;
      return {};
    }
    if (parent.key_is_merge && is_mergeable(node.value)) {
      parent.merges.push_back(std::move(node.value));
    } else {
      mapping.emplace_back(std::move(*parent.key), std::move(node.value));
    }
    // Moving out of an optional leaves it engaged, so without the reset the next key would be
    // taken as a value.
    parent.key.reset();
    parent.key_is_merge = false;
    return {};
  }

  static std::string diag_message(fy_diag* diag) {
    void* iter = nullptr;
    if (fy_diag_error* error = fy_diag_errors_iterate(diag, &iter)) {
      std::string message = error->msg != nullptr ? error->msg : "invalid YAML";
      if (!is_valid_utf8(message)) message = to_valid_utf8(message);
      return fmt::format("{} at line {} column {}", message, error->line, error->column);
    }
    return "invalid YAML";
  }

  std::string_view input_;
  std::vector<Frame> frames_;
  std::optional<Value> root_;
  std::vector<Value> documents_;
  std::unordered_map<std::string, Sized> anchors_;
  std::size_t nodes_ = 0;
  std::size_t alias_nodes_ = 0;
  std::size_t alias_bytes_ = 0;
};

}  // namespace

namespace detail {

Value resolve_plain_scalar(std::string&& text) { return resolve_plain(std::move(text)); }

std::expected<std::vector<Value>, std::string> read_with_libfyaml(std::string_view text) {
  if (text.empty()) return std::vector<Value>{};
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  // With no stream and an output function that does nothing, messages are not printed; they are
  // collected for diag_message instead.
  diag_cfg.fp = nullptr;
  diag_cfg.output_fn = [](fy_diag*, void*, const char*, std::size_t) {};
  diag_cfg.colorize = false;
  // Declared before the parser so that it is destroyed after it, since the parser is configured
  // with a pointer to it.
  std::unique_ptr<fy_diag, decltype(&fy_diag_destroy)> diag(fy_diag_create(&diag_cfg), fy_diag_destroy);
  if (!diag) return std::unexpected("YAML reader unavailable");
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, decltype(&fy_parser_destroy)> parser(fy_parser_create(&cfg), fy_parser_destroy);
  if (!parser) return std::unexpected("YAML reader unavailable");
  if (fy_parser_set_string(parser.get(), text.data(), text.size()) != 0)
    return std::unexpected("YAML reader unavailable");
  return Builder(text).run(parser.get(), diag.get());
}

}  // namespace detail

std::expected<std::vector<Value>, std::string> parse_yaml_stream(std::string_view text) {
  // Size is checked first, so the UTF-8 scan never runs over oversized text. Valid UTF-8 is in
  // turn what reads_as_written depends on.
  if (text.size() > k_max_text_bytes)
    return std::unexpected(fmt::format("YAML text too large ({} bytes, max {})", text.size(), k_max_text_bytes));
  if (!is_valid_utf8(text)) return std::unexpected("YAML text is not valid UTF-8");
  if (text.empty()) return std::vector<Value>{};
  // No result from the simple reader is not an error: libfyaml then reads the whole text from the
  // start.
  if (auto documents = detail::read_simple_yaml(text)) return std::move(*documents);
  return detail::read_with_libfyaml(text);
}

bool plain_reads_as_string(std::string_view text) { return !resolve_plain_non_string(text); }

// Reads the whole stream, so an error in a later document fails the call even though only the
// first document is returned.
std::expected<Value, std::string> parse_yaml(std::string_view text) {
  auto documents = parse_yaml_stream(text);
  if (!documents) return std::unexpected(documents.error());
  if (documents->empty()) return Value{};
  return std::move(documents->front());
}

}  // namespace brevanto::yaml
