// JSON text, written directly. The compact layout serves command results,
// which list a record's keys in their declaration order (a JSON value, with
// sorted keys, cannot keep it). The store layout writes store.json's form
// without building a value first: keys of every object in ascending byte
// order, two-space indentation, one member per line, ": " after each key.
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

enum class Layout { compact, store };

class TextWriter {
 public:
  explicit TextWriter(Layout layout = Layout::compact) : layout_(layout) { out_.reserve(128); }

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
  // JSON text that is already complete (a nested writer's output), as is.
  void raw(std::string_view json_text);
  // A value kept as its compact text (to_compact_text's output), laid out as
  // the writer's own values are. Text in another form is parsed first; text
  // that does not parse is left out. Returns whether it was written.
  bool compact_value(std::string_view compact_text);
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  Layout layout() const { return layout_; }

  // Elements written elsewhere for the array this writer has open: a writer
  // from continued_array(), appended by append_elements, gives the text the
  // same elements written here would (after at least one element of ours).
  TextWriter continued_array() const;
  void append_elements(const TextWriter& continued);
  // The same for a piece of such a writer's text: whole elements, each with
  // the separator before it.
  void append_element_text(std::string_view continued_text);
  // Room for `bytes` more of such text after an element of ours, for the
  // caller to fill (side by side, say) before writing anything else; every
  // byte of it must be filled.
  char* extend_elements(std::size_t bytes);
  // Such text the caller keeps elsewhere, after an element of ours: answers
  // the place in this writer's text where it belongs, and the writer goes
  // on as if it stood there. Members of the objects around it can then no
  // longer be reordered: they must be written in key order (the writer
  // throws std::logic_error where they are not when it closes one).
  std::size_t elements_elsewhere();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void close(char bracket);
  void newline(std::size_t depth);
  void pretty_value(const Value& v);
  void pretty_raw(std::string_view compact);
  void sort_members();

  // An object member written in the store layout: its key (kept in keys_) and
  // the span of "key": value in out_.
  struct Member {
    std::size_t key_at, key_size, begin, end;
  };
  struct Frame {
    bool has_items = false;
    bool object = false;
    std::size_t first_member = 0;  // index into members_
    std::size_t keys_at = 0;       // size of keys_ when the frame opened
    bool holds_elsewhere = false;  // text kept elsewhere belongs inside it
  };

  Layout layout_;
  std::string out_;
  std::vector<Frame> frames_;  // one per open container
  bool after_key_ = false;
  std::vector<Member> members_;
  std::string keys_;
  std::string scratch_;
};

// Compact text of a value (keys in the value's own, sorted, order).
std::string to_compact_text(const Value& v);
// The store file's layout: two-space indentation, one member per line, ": ".
std::string to_pretty_text(const Value& v);

}  // namespace brevanto::json
