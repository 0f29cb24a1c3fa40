#include "subscription/yaml_simple_reader.hpp"

#include <iterator>
#include <vector>

namespace brevanto::yaml::detail {
namespace {

// Far below the reader's own bounds, so that text near them goes to libfyaml,
// which reports them.
constexpr std::size_t k_simple_max_depth = 64;
constexpr std::size_t k_simple_max_nodes = k_max_nodes / 2;
// YAML allows implicit keys of up to 1024 characters.
constexpr std::size_t k_simple_max_key_bytes = 1000;

bool is_indicator(char c) {
  switch (c) {
    case '-':
    case '?':
    case ':':
    case ',':
    case '[':
    case ']':
    case '{':
    case '}':
    case '#':
    case '&':
    case '*':
    case '!':
    case '|':
    case '>':
    case '\'':
    case '"':
    case '%':
    case '@':
    case '`':
      return true;
    default:
      return false;
  }
}

bool is_flow_indicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

std::string_view trim_spaces_right(std::string_view t) {
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return t;
}

// Characters whose reading differs between YAML readers or versions, or
// which YAML forbids: control characters (tabs and carriage returns too), C1
// controls with NEL, the Unicode line and paragraph separators, the byte-order
// mark and the two non-characters U+FFFE and U+FFFF. Text holding any goes to
// libfyaml whole.
bool has_only_plain_characters(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F) continue;
    if (c == '\n') continue;
    if (c < 0x80) return false;
    if (c == 0xC2 && i + 1 < n && p[i + 1] < 0xA0) return false;
    if (c == 0xE2 && i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) return false;
    if (c == 0xEF && i + 2 < n &&
        ((p[i + 1] == 0xBB && p[i + 2] == 0xBF) || (p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF))))
      return false;
  }
  return true;
}

class SimpleReader {
 public:
  explicit SimpleReader(std::string_view text) : text_(text) {}

  std::optional<Value> read() {
    if (!has_only_plain_characters(text_) || !split_lines()) return std::nullopt;
    skip_blank_lines();
    // An empty stream, or one of comments alone, is libfyaml's to tell.
    if (at_end()) return std::nullopt;
    auto root = block_node(0);
    if (!root) return std::nullopt;
    skip_blank_lines();
    if (!at_end()) return std::nullopt;
    return root;
  }

 private:
  struct Line {
    std::size_t begin;
    std::size_t end;
  };

  // Lines, refusing document markers and directives: one document without
  // them is the only shape read here.
  bool split_lines() {
    std::size_t begin = 0;
    while (begin <= text_.size()) {
      auto end = text_.find('\n', begin);
      if (end == std::string_view::npos) end = text_.size();
      const auto line = text_.substr(begin, end - begin);
      if (line.starts_with("---") || line.starts_with("...") || line.starts_with('%')) return false;
      lines_.push_back(Line{begin, end});
      begin = end + 1;
    }
    return true;
  }

  bool at_end() const { return line_ >= lines_.size(); }
  std::size_t line_end() const { return lines_[line_].end; }
  std::string_view rest() const { return text_.substr(pos_, line_end() - pos_); }
  std::size_t indent() const { return pos_ - lines_[line_].begin; }

  // To the first character of the next line with content; comment lines and
  // blank lines are skipped.
  void skip_blank_lines() {
    while (!at_end()) {
      std::size_t p = lines_[line_].begin;
      while (p < lines_[line_].end && text_[p] == ' ') ++p;
      if (p < lines_[line_].end && text_[p] != '#') {
        pos_ = p;
        return;
      }
      ++line_;
    }
  }

  void next_line() {
    ++line_;
    skip_blank_lines();
  }

  void skip_spaces() {
    while (pos_ < line_end() && text_[pos_] == ' ') ++pos_;
  }

  // Nothing but spaces up to the end of the line; then on to the next one.
  bool finish_line() {
    skip_spaces();
    if (pos_ != line_end()) return false;
    next_line();
    return true;
  }

  bool counted() { return ++nodes_ <= k_simple_max_nodes; }

  bool at_sequence_entry() const {
    const auto r = rest();
    return r.starts_with('-') && (r.size() == 1 || r[1] == ' ');
  }

  std::optional<Value> block_node(std::size_t depth) {
    if (depth > k_simple_max_depth) return std::nullopt;
    if (at_sequence_entry()) return block_sequence(indent(), depth);
    if (key_length()) return block_mapping(indent(), depth);
    auto value = inline_value(depth);
    if (!value || !finish_line()) return std::nullopt;
    return value;
  }

  // `indentless`: the value of a key in the key's own column, where libfyaml
  // refuses an entry left empty, so the reader leaves such entries to it.
  std::optional<Value> block_sequence(std::size_t column, std::size_t depth, bool indentless = false) {
    if (!counted()) return std::nullopt;
    const std::size_t first_item = pending_items_.size();
    while (true) {
      ++pos_;  // the dash
      skip_spaces();
      std::optional<Value> item;
      if (pos_ == line_end()) {
        if (indentless) return std::nullopt;
        item = nested_value(column, depth);
      } else if (at_sequence_entry()) {
        return std::nullopt;
      } else if (key_length()) {
        item = block_mapping(indent(), depth + 1);
      } else {
        item = inline_value(depth + 1);
        if (item && !finish_line()) return std::nullopt;
      }
      if (!item) return std::nullopt;
      pending_items_.push_back(std::move(*item));
      if (at_end() || indent() < column) break;
      if (indent() > column) return std::nullopt;
      if (!at_sequence_entry()) break;
    }
    return Value{take_pending(pending_items_, first_item)};
  }

  // The value of a key or an entry that ends its line: a block node indented
  // past `column` on the lines below, or null.
  std::optional<Value> nested_value(std::size_t column, std::size_t depth) {
    next_line();
    if (!at_end() && indent() > column) return block_node(depth + 1);
    if (!counted()) return std::nullopt;
    return Value{};
  }

  std::optional<Value> block_mapping(std::size_t column, std::size_t depth) {
    if (depth > k_simple_max_depth || !counted()) return std::nullopt;
    const std::size_t first_entry = pending_entries_.size();
    while (true) {
      auto key = read_key();
      if (!key) return std::nullopt;
      skip_spaces();
      std::optional<Value> value;
      if (pos_ == line_end()) {
        next_line();
        if (!at_end() && indent() == column && at_sequence_entry()) {
          value = block_sequence(column, depth + 1, true);
        } else if (!at_end() && indent() > column) {
          value = block_node(depth + 1);
        } else if (counted()) {
          value = Value{};
        }
      } else if (at_sequence_entry()) {
        return std::nullopt;
      } else {
        value = inline_value(depth + 1);
        if (value && !finish_line()) return std::nullopt;
      }
      if (!value) return std::nullopt;
      pending_entries_.emplace_back(std::move(*key), std::move(*value));
      if (at_end() || indent() < column) break;
      if (indent() > column || !key_length()) return std::nullopt;
    }
    return Value{take_pending(pending_entries_, first_entry)};
  }

  // When the line goes on with an implicit key followed by ": " (or ":" at
  // the end of the line), the key's length in bytes.
  std::optional<std::size_t> key_length() const {
    const auto r = rest();
    if (r.empty()) return std::nullopt;
    std::size_t length = 0;
    if (r.front() == '"' || r.front() == '\'') {
      const auto close = quoted_length(r);
      if (!close) return std::nullopt;
      length = *close;
    } else {
      if (is_indicator(r.front())) return std::nullopt;
      for (; length < r.size(); ++length) {
        const char c = r[length];
        if (c == ':' && (length + 1 == r.size() || r[length + 1] == ' ')) break;
        if (c == '#' && r[length - 1] == ' ') return std::nullopt;
      }
    }
    if (length >= r.size() || r[length] != ':' || (length + 1 < r.size() && r[length + 1] != ' '))
      return std::nullopt;
    if (length > k_simple_max_key_bytes) return std::nullopt;
    return length;
  }

  // The key and its ": ", leaving the position after the colon.
  std::optional<Value> read_key() {
    const auto length = key_length();
    if (!length) return std::nullopt;
    std::optional<Value> key;
    const auto r = rest();
    if (r.front() == '"' || r.front() == '\'') {
      key = quoted(r.substr(0, *length));
    } else {
      const auto text = trim_spaces_right(r.substr(0, *length));
      // Merge keys are libfyaml's to apply.
      if (text == "<<") return std::nullopt;
      key = resolve_plain_scalar(std::string(text));
    }
    if (!key || !counted()) return std::nullopt;
    pos_ += *length + 1;
    return key;
  }

  // The length of a quoted scalar at the start of `r`, quotes included, when
  // it closes on this line and holds no escape.
  static std::optional<std::size_t> quoted_length(std::string_view r) {
    const char quote = r.front();
    for (std::size_t i = 1; i < r.size(); ++i) {
      if (quote == '"' && r[i] == '\\') return std::nullopt;
      if (r[i] != quote) continue;
      if (quote == '\'' && i + 1 < r.size() && r[i + 1] == '\'') {
        ++i;
        continue;
      }
      return i + 1;
    }
    return std::nullopt;
  }

  static Value quoted(std::string_view source) {
    const auto inner = source.substr(1, source.size() - 2);
    if (source.front() == '"') return Value{std::string(inner)};
    std::string text;
    text.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
      text.push_back(inner[i]);
      if (inner[i] == '\'') ++i;
    }
    return Value{std::move(text)};
  }

  // The quoted scalar at the position, when it closes on this line and holds
  // no escape.
  std::optional<Value> take_quoted() {
    const auto r = rest();
    const auto length = quoted_length(r);
    if (!length) return std::nullopt;
    pos_ += *length;
    return quoted(r.substr(0, *length));
  }

  // A scalar or a flow collection that starts at the position and ends on
  // this line.
  std::optional<Value> inline_value(std::size_t depth) {
    if (depth > k_simple_max_depth || !counted()) return std::nullopt;
    const auto r = rest();
    const char first = r.front();
    if (first == '[' || first == '{') return flow_collection(depth);
    if (first == '"' || first == '\'') return take_quoted();
    if (!plain_may_start(r)) return std::nullopt;
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (r[i] == ':' && (i + 1 == r.size() || r[i + 1] == ' ')) return std::nullopt;
      if (r[i] == '#' && r[i - 1] == ' ') return std::nullopt;
    }
    pos_ = line_end();
    return resolve_plain_scalar(std::string(trim_spaces_right(r)));
  }

  // A plain scalar may start with "-" followed by text ("-1"); other
  // indicators are left to libfyaml.
  static bool plain_may_start(std::string_view r) {
    if (!is_indicator(r.front())) return true;
    return r.front() == '-' && r.size() > 1 && r[1] != ' ' && !is_flow_indicator(r[1]);
  }

  std::optional<Value> flow_collection(std::size_t depth) {
    if (depth > k_simple_max_depth) return std::nullopt;
    const bool mapping = text_[pos_] == '{';
    const char close = mapping ? '}' : ']';
    ++pos_;
    skip_spaces();
    if (pos_ < line_end() && text_[pos_] == close) {
      ++pos_;
      return mapping ? Value{Mapping{}} : Value{Sequence{}};
    }
    const std::size_t first_entry = pending_entries_.size();
    const std::size_t first_item = pending_items_.size();
    while (true) {
      if (mapping) {
        // A collection as a key is libfyaml's to read.
        if (pos_ < line_end() && (text_[pos_] == '[' || text_[pos_] == '{')) return std::nullopt;
        auto key = flow_scalar(depth + 1);
        if (!key) return std::nullopt;
        if (!rest().starts_with(": ")) return std::nullopt;
        pos_ += 2;
        skip_spaces();
        auto value = flow_item(depth + 1);
        if (!value) return std::nullopt;
        pending_entries_.emplace_back(std::move(*key), std::move(*value));
      } else {
        auto item = flow_item(depth + 1);
        if (!item) return std::nullopt;
        pending_items_.push_back(std::move(*item));
      }
      skip_spaces();
      if (pos_ >= line_end()) return std::nullopt;
      if (text_[pos_] == close) {
        ++pos_;
        break;
      }
      if (text_[pos_] != ',') return std::nullopt;
      ++pos_;
      skip_spaces();
      if (pos_ >= line_end() || text_[pos_] == close || text_[pos_] == ',') return std::nullopt;
    }
    return mapping ? Value{take_pending(pending_entries_, first_entry)}
                   : Value{take_pending(pending_items_, first_item)};
  }

  std::optional<Value> flow_item(std::size_t depth) {
    if (pos_ >= line_end()) return std::nullopt;
    const char first = text_[pos_];
    if (first == '[' || first == '{') {
      if (!counted()) return std::nullopt;
      return flow_collection(depth);
    }
    return flow_scalar(depth);
  }

  // A quoted or plain scalar inside a flow collection. Plain ones end before
  // a flow indicator or ": "; any other colon is left to libfyaml.
  std::optional<Value> flow_scalar(std::size_t depth) {
    if (depth > k_simple_max_depth || !counted()) return std::nullopt;
    const auto r = rest();
    if (r.empty()) return std::nullopt;
    if (r.front() == '"' || r.front() == '\'') return take_quoted();
    if (!plain_may_start(r)) return std::nullopt;
    std::size_t i = 0;
    for (; i < r.size(); ++i) {
      const char c = r[i];
      if (is_flow_indicator(c)) break;
      if (c == ':') {
        if (i + 1 < r.size() && r[i + 1] == ' ') break;
        return std::nullopt;
      }
      if (c == '#' && r[i - 1] == ' ') return std::nullopt;
    }
    if (i == r.size()) return std::nullopt;  // a flow collection that goes on past the line
    const auto text = trim_spaces_right(r.substr(0, i));
    if (text.empty() || text == "<<") return std::nullopt;
    pos_ += i;
    return resolve_plain_scalar(std::string(text));
  }

  // A collection's items wait on one stack shared by every collection being
  // read, above those of the collections around it, and are moved into a
  // list of their exact size once the collection ends. Grown an item at a
  // time, each entry's mapping of about ten keys was copied four times and
  // left room for sixteen: two fifths of a Clash file's fresh pages.
  template <class Item>
  static std::vector<Item> take_pending(std::vector<Item>& pending, std::size_t first) {
    std::vector<Item> out(std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(first)),
                          std::make_move_iterator(pending.end()));
    pending.resize(first);
    return out;
  }

  std::string_view text_;
  std::vector<Line> lines_;
  std::size_t line_ = 0;
  std::size_t pos_ = 0;
  std::size_t nodes_ = 0;
  std::vector<MappingEntry> pending_entries_;
  std::vector<Value> pending_items_;
};

}  // namespace

std::optional<std::vector<Value>> read_simple_yaml(std::string_view text) {
  auto root = SimpleReader(text).read();
  if (!root) return std::nullopt;
  std::vector<Value> documents;
  documents.push_back(std::move(*root));
  return documents;
}

}  // namespace brevanto::yaml::detail
