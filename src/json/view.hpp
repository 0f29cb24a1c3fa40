// A look at one value of a document that simdjson parsed, read in place: no
// tree of values is built. The codecs read records straight from views; what
// a view reads equals what the same text parsed into a Value reads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace brevanto::json {

struct ViewEntry;

class View {
 public:
  // Numbers as a Value holds them: a whole number that is not negative is
  // unsigned, a negative one signed, anything else floating.
  enum class Kind { null, boolean, number_unsigned, number_integer, number_float, string, array, object };

  Kind kind() const;
  bool is_null() const { return kind() == Kind::null; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  bool boolean() const;
  std::uint64_t unsigned_number() const;
  std::int64_t signed_number() const;
  double float_number() const;
  std::string_view string() const;

  // The elements of an array, in order.
  void elements(std::vector<View>& out) const;
  // The members of an object as a Value would hold them: ascending byte
  // order of the keys, the last value where a key repeats.
  void members(std::vector<ViewEntry>& out) const;
  std::size_t size() const;  // elements or members as written

  // The same value built as a Value.
  Value to_value() const;
  // What to_compact_text gives for to_value(), written without building it.
  std::string compact_text() const;

 private:
  friend class LazyDocument;
  friend struct ViewAccess;
  alignas(8) unsigned char element_[16];
};

struct ViewEntry {
  std::string_view key;
  View value;
};

}  // namespace brevanto::json
