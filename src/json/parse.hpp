// JSON text to a JSON value. Errors read like "expected `,` or `}` at line 3
// column 7"; a key repeated in one object keeps its last value; nesting deeper
// than k_max_depth fails instead of exhausting the stack; strings must be
// valid UTF-8. Pulls in nlohmann: include it only where text is parsed.
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/value.hpp"
#include "json/view.hpp"

namespace brevanto::json {

inline constexpr std::size_t k_max_depth = 128;

struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct ParseError {
  std::string reason;  // without position, e.g. "trailing comma"
  TextPosition at;
  // reason + " at line {line} column {column}"
  std::string message() const;
};

std::expected<Value, ParseError> parse_json(std::string_view text);
// The same; a long text whose capacity leaves k_read_spare_bytes past its end
// (a request body, a read file) is parsed where it stands, not in a copy.
std::expected<Value, ParseError> parse_json(const std::string& text);
std::expected<Value, ParseError> parse_json(const char* text);
// The same parse byte by byte, without simdjson's fast path (which hands it
// every text that it refuses).
std::expected<Value, ParseError> parse_json_scanning(std::string_view text);

// One member of a top-level object as the text gives it: in text order, with
// repeated keys kept, and where its value starts.
struct TextEntry {
  std::string key;
  Value value;
  TextPosition at;
};

struct ObjectText {
  std::vector<TextEntry> entries;
  TextPosition end;  // just past the closing brace
  bool is_object = false;
  Value value;  // the whole document (used when it is not an object)
};

// Parses a document and, when its root is an object, also lists the root's
// members as written. Small files read straight from text use it to report
// repeated keys and positions.
std::expected<ObjectText, ParseError> parse_json_object_text(std::string_view text);

// A document kept in simdjson's flat form, whose root members are built as
// values only when asked for and whose arrays can be read element by element
// as views: a reader never holds the whole tree of ordered maps. Every value
// it builds, and every view's reading, equals what parse_json gives for the
// same text.
class LazyDocument {
 public:
  // Nothing for a text that parse_json must decide (not JSON, nesting past
  // k_max_depth, a possible "-0"): such texts go through parse_json, which
  // also words the error.
  static std::unique_ptr<LazyDocument> open(std::string_view text);
  // The same, parsing the text where it stands when its capacity leaves
  // k_read_spare_bytes past its end (as read_file_limited's texts do) rather
  // than a copy of it. The document never refers to the text afterwards.
  static std::unique_ptr<LazyDocument> open(const std::string& text);
  ~LazyDocument();

  bool root_is_object() const;
  // The root member `key` (the last one where a key repeats), built as a
  // value; nothing when the root has no such member or is not an object.
  std::optional<Value> member(std::string_view key) const;
  // The length of the root member `key` when it is an array.
  std::optional<std::size_t> array_size(std::string_view key) const;
  // Hands over each element of the array member `key`, read in place.
  void for_each_element(std::string_view key, const std::function<void(const View&)>& each) const;
  // The elements of the array member `key` as views, which several threads
  // may read at once; nothing when there is no such array.
  std::optional<std::vector<View>> elements(std::string_view key) const;

 private:
  struct Impl;
  explicit LazyDocument(std::unique_ptr<Impl> impl);
  // `text` is followed by enough readable bytes for simdjson's wide loads.
  static std::unique_ptr<LazyDocument> open_padded(std::string_view text);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevanto::json
