// Codecs of the model's records. One table per record drives its reader and
// both writers (a JSON value with sorted keys for the store file, compact text
// in declaration order for command results), so each codec only states its
// fields, their kinds and defaults, and its names.
//
// Include this only from .cpp files that define codecs: it pulls in nlohmann.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "json/parse.hpp"
#include "json/read_error.hpp"
#include "json/text_writer.hpp"
#include "json/value.hpp"
#include "json/view.hpp"

namespace brevanto::json {

template <class T>
using Read = std::expected<T, ReadError>;

// One member of an object, in the order a reader visits it.
struct Entry {
  std::string_view key;
  const Value* value;
};

// An object's members in its own (ascending byte) key order.
std::vector<Entry> entries_of(const Value& object);

// Codecs read views (a parsed document read in place) as they read values.
// A codec without a reader of its own for views reads the view built as a
// value; the table-driven codecs below read views directly.
template <class C>
auto read_view(const View& v) {
  if constexpr (requires { C::read(v); }) {
    return C::read(v);
  } else {
    return C::read(v.to_value());
  }
}

// Member and element lists for reading views, borrowed from a per-thread pool
// and handed back when the read ends: once the pool holds a list for each
// level of nesting, reading a record in place allocates no list of its own.
template <class T>
class ScratchList {
 public:
  ScratchList() {
    auto& pool = free_lists();
    if (!pool.empty()) {
      list_ = std::move(pool.back());
      pool.pop_back();
    }
  }
  ~ScratchList() {
    list_.clear();
    free_lists().push_back(std::move(list_));
  }
  ScratchList(const ScratchList&) = delete;
  ScratchList& operator=(const ScratchList&) = delete;

  std::vector<T>& operator*() { return list_; }
  std::vector<T>* operator->() { return &list_; }

 private:
  static std::vector<std::vector<T>>& free_lists() {
    thread_local std::vector<std::vector<T>> pool;
    return pool;
  }
  std::vector<T> list_;
};

inline ReadError invalid_type(const View& found, std::string_view expected) {
  return invalid_type(found.to_value(), expected);
}
inline ReadError invalid_value(const View& found, std::string_view expected) {
  return invalid_value(found.to_value(), expected);
}

// ---------------------------------------------------------------------------
// Value codecs. Codec<T> reads, converts and writes one value type:
//   static Read<T> read(const Value&);
//   static Value to_value(const T&);
//   static void write(TextWriter&, const T&);

template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<bool> {
  static Read<bool> read(const Value& v) {
    if (v.is_boolean()) return v.get<bool>();
    return std::unexpected(invalid_type(v, "a boolean"));
  }
  static Read<bool> read(const View& v) {
    if (v.kind() == View::Kind::boolean) return v.boolean();
    return std::unexpected(invalid_type(v, "a boolean"));
  }
  static Value to_value(bool b) { return b; }
  static void write(TextWriter& w, bool b) { w.boolean(b); }
};

template <>
struct Codec<std::string> {
  static Read<std::string> read(const Value& v) {
    if (v.is_string()) return v.get_ref<const std::string&>();
    return std::unexpected(invalid_type(v, "a string"));
  }
  static Read<std::string> read(const View& v) {
    if (v.is_string()) return std::string(v.string());
    return std::unexpected(invalid_type(v, "a string"));
  }
  static Value to_value(const std::string& s) { return s; }
  static void write(TextWriter& w, const std::string& s) { w.string(s); }
};

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
}

// Integers: only the integer forms within range; a double (even 80.0) is a
// type error, a number out of range a value error.
template <class I>
Read<I> read_integer(const Value& v) {
  constexpr auto name = integer_name<I>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return std::unexpected(invalid_value(v, name));
    return static_cast<I>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return std::unexpected(invalid_value(v, name));
    } else {
      if (i < std::numeric_limits<I>::min() || i > std::numeric_limits<I>::max())
        return std::unexpected(invalid_value(v, name));
    }
    return static_cast<I>(i);
  }
  return std::unexpected(invalid_type(v, name));
}

template <class I>
Read<I> read_integer(const View& v) {
  constexpr auto name = integer_name<I>();
  if (v.kind() == View::Kind::number_unsigned) {
    const auto u = v.unsigned_number();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return std::unexpected(invalid_value(v, name));
    return static_cast<I>(u);
  }
  if (v.kind() == View::Kind::number_integer) {
    const auto i = v.signed_number();
    if constexpr (std::is_unsigned_v<I>) {
      return std::unexpected(invalid_value(v, name));
    } else {
      if (i < std::numeric_limits<I>::min()) return std::unexpected(invalid_value(v, name));
      return static_cast<I>(i);
    }
  }
  return std::unexpected(invalid_type(v, name));
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static Read<I> read(const Value& v) { return read_integer<I>(v); }
  static Read<I> read(const View& v) { return read_integer<I>(v); }
  static Value to_value(I n) {
    if constexpr (std::is_unsigned_v<I>) {
      return static_cast<std::uint64_t>(n);
    } else {
      if (n >= 0) return static_cast<std::uint64_t>(n);
      return static_cast<std::int64_t>(n);
    }
  }
  static void write(TextWriter& w, I n) {
    if constexpr (std::is_unsigned_v<I>) {
      w.unsigned_int(n);
    } else {
      w.signed_int(n);
    }
  }
};

template <>
struct Codec<double> {
  static Read<double> read(const Value& v) {
    if (v.is_number()) return v.get<double>();
    return std::unexpected(invalid_type(v, "f64"));
  }
  static Read<double> read(const View& v) {
    switch (v.kind()) {
      case View::Kind::number_unsigned: return static_cast<double>(v.unsigned_number());
      case View::Kind::number_integer: return static_cast<double>(v.signed_number());
      case View::Kind::number_float: return v.float_number();
      default: return std::unexpected(invalid_type(v, "f64"));
    }
  }
  static Value to_value(double d) { return d; }
  static void write(TextWriter& w, double d) { w.number(d); }
};

template <>
struct Codec<Value> {
  static Read<Value> read(const Value& v) { return v; }
  static Read<Value> read(const View& v) { return v.to_value(); }
  static Value to_value(const Value& v) { return v; }
  static void write(TextWriter& w, const Value& v) { w.value(v); }
};

// Optional values over an inner codec: null reads as absent; an absent value
// is written as null (a field left out when absent never reaches the codec).
template <class Inner>
struct OptionalOf {
  template <class T = decltype(*Inner::read(std::declval<const Value&>()))>
  using Of = std::optional<std::remove_cvref_t<T>>;

  static auto read(const Value& v) -> Read<Of<>> {
    if (v.is_null()) return Of<>{};
    auto inner = Inner::read(v);
    if (!inner) return std::unexpected(inner.error());
    return Of<>(std::move(*inner));
  }
  static auto read(const View& v) -> Read<Of<>> {
    if (v.is_null()) return Of<>{};
    auto inner = read_view<Inner>(v);
    if (!inner) return std::unexpected(inner.error());
    return Of<>(std::move(*inner));
  }
  template <class T>
  static Value to_value(const std::optional<T>& o) {
    return o ? Value(Inner::to_value(*o)) : Value(nullptr);
  }
  template <class T>
  static void write(TextWriter& w, const std::optional<T>& o) {
    if (o) {
      Inner::write(w, *o);
    } else {
      w.null();
    }
  }
};

// Lists over an inner codec: an array, elements in list order; the first bad
// element fails the list.
template <class Inner>
struct ListOf {
  template <class T = decltype(*Inner::read(std::declval<const Value&>()))>
  using Of = std::vector<std::remove_cvref_t<T>>;

  static auto read(const Value& v) -> Read<Of<>> {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    Of<> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto element = Inner::read(item);
      if (!element) return std::unexpected(element.error());
      out.push_back(std::move(*element));
    }
    return out;
  }
  static auto read(const View& v) -> Read<Of<>> {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    ScratchList<View> items;
    v.elements(*items);
    Of<> out;
    out.reserve(items->size());
    for (const auto& item : *items) {
      auto element = read_view<Inner>(item);
      if (!element) return std::unexpected(element.error());
      out.push_back(std::move(*element));
    }
    return out;
  }
  template <class T>
  static Value to_value(const std::vector<T>& list) {
    Value arr = Value::array();
    auto& items = arr.get_ref<Value::array_t&>();
    items.reserve(list.size());
    for (const auto& item : list) items.push_back(Inner::to_value(item));
    return arr;
  }
  template <class T>
  static void write(TextWriter& w, const std::vector<T>& list) {
    w.begin_array();
    for (const auto& item : list) Inner::write(w, item);
    w.end_array();
  }
};

template <class T>
struct Codec<std::optional<T>> : OptionalOf<Codec<T>> {};

template <class T>
struct Codec<std::vector<T>> : ListOf<Codec<T>> {};

// A text set: an array in ascending byte order, each text once.
template <>
struct Codec<std::set<std::string>> {
  static Read<std::set<std::string>> read(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::set<std::string> out;
    for (const auto& item : v) {
      auto text = Codec<std::string>::read(item);
      if (!text) return std::unexpected(text.error());
      out.insert(std::move(*text));
    }
    return out;
  }
  static Read<std::set<std::string>> read(const View& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    ScratchList<View> items;
    v.elements(*items);
    std::set<std::string> out;
    for (const auto& item : *items) {
      auto text = Codec<std::string>::read(item);
      if (!text) return std::unexpected(text.error());
      out.insert(std::move(*text));
    }
    return out;
  }
  static Value to_value(const std::set<std::string>& set) {
    Value arr = Value::array();
    for (const auto& s : set) arr.push_back(s);
    return arr;
  }
  static void write(TextWriter& w, const std::set<std::string>& set) {
    w.begin_array();
    for (const auto& s : set) w.string(s);
    w.end_array();
  }
};

// A text-to-text map: an object, keys ascending.
template <>
struct Codec<std::map<std::string, std::string>> {
  using Map = std::map<std::string, std::string>;
  static Read<Map> read(const Value& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    Map out;
    for (const auto& [key, item] : v.items()) {
      auto text = Codec<std::string>::read(item);
      if (!text) return std::unexpected(text.error());
      out.emplace(key, std::move(*text));
    }
    return out;
  }
  static Read<Map> read(const View& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    ScratchList<ViewEntry> members;
    v.members(*members);
    Map out;
    for (const auto& [key, item] : *members) {
      auto text = Codec<std::string>::read(item);
      if (!text) return std::unexpected(text.error());
      out.emplace_hint(out.end(), key, std::move(*text));
    }
    return out;
  }
  static Value to_value(const Map& map) {
    Value obj = Value::object();
    for (const auto& [k, s] : map) obj[k] = s;
    return obj;
  }
  static void write(TextWriter& w, const Map& map) {
    w.begin_object();
    for (const auto& [k, s] : map) {
      w.key(k);
      w.string(s);
    }
    w.end_object();
  }
};

// ---------------------------------------------------------------------------
// Records.

template <class R>
struct Field {
  std::string_view key;
  std::vector<std::string_view> aliases;
  bool required = false;     // object form: a missing key fails
  bool has_default = true;   // sequence form: may be missing once the array ends
  bool read_only = false;    // read, never written
  std::function<std::optional<ReadError>(const Value&, R&)> read;
  std::function<std::optional<ReadError>(const View&, R&)> read_view;
  std::function<bool(const R&)> is_written;  // empty: always written
  std::function<Value(const R&)> to_value;
  std::function<void(const R&, TextWriter&)> write;

  Field&& alias(std::string_view name) && {
    aliases.push_back(name);
    return std::move(*this);
  }
  // Sequence form: an optional field that may be missing at the end.
  Field&& seq_default() && {
    has_default = true;
    return std::move(*this);
  }
};

template <class C, class M>
using CodecFor = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;

template <class C, class R, class M>
Field<R> member_field(std::string_view key, M R::*member) {
  using Use = CodecFor<C, M>;
  Field<R> f;
  f.key = key;
  f.read = [member](const Value& v, R& r) -> std::optional<ReadError> {
    auto value = Use::read(v);
    if (!value) return value.error();
    r.*member = std::move(*value);
    return std::nullopt;
  };
  f.read_view = [member](const View& v, R& r) -> std::optional<ReadError> {
    // Texts, the most common fields, go straight into the record.
    if constexpr (std::is_same_v<Use, Codec<std::string>>) {
      if (v.is_string()) {
        (r.*member).assign(v.string());
        return std::nullopt;
      }
    } else if constexpr (std::is_same_v<Use, OptionalOf<Codec<std::string>>>) {
      if (v.is_string()) {
        (r.*member).emplace(v.string());
        return std::nullopt;
      }
    }
    auto value = json::read_view<Use>(v);
    if (!value) return value.error();
    r.*member = std::move(*value);
    return std::nullopt;
  };
  f.to_value = [member](const R& r) { return Use::to_value(r.*member); };
  f.write = [member](const R& r, TextWriter& w) { Use::write(w, r.*member); };
  return f;
}

// Must be present; never defaulted.
template <class C = void, class R, class M>
Field<R> required(std::string_view key, M R::*member) {
  auto f = member_field<C>(key, member);
  f.required = true;
  f.has_default = false;
  return f;
}

// Takes the record's default (its member initialiser) when missing; null is
// not missing and fails with the value type's error.
template <class C = void, class R, class M>
Field<R> defaulted(std::string_view key, M R::*member) {
  return member_field<C>(key, member);
}

// Absent for a missing key and for null; left out by both writers while absent.
// In sequence form the element must be there (null for absent) unless
// .seq_default() says otherwise. C, when given, is the codec of the inner value.
template <class C = void, class R, class M>
Field<R> optional(std::string_view key, std::optional<M> R::*member) {
  auto f = member_field<OptionalOf<CodecFor<C, M>>>(key, member);
  f.has_default = false;
  f.is_written = [member](const R& r) { return (r.*member).has_value(); };
  return f;
}

// Like optional, but written as null while absent.
template <class C = void, class R, class M>
Field<R> optional_null(std::string_view key, std::optional<M> R::*member) {
  auto f = optional<C>(key, member);
  f.is_written = {};
  return f;
}

// A defaulted list that both writers leave out when it is empty.
template <class C = void, class R, class M>
Field<R> omit_empty(std::string_view key, M R::*member) {
  auto f = member_field<C>(key, member);
  f.is_written = [member](const R& r) { return !(r.*member).empty(); };
  return f;
}

// Read like a defaulted field, never written.
template <class C = void, class R, class M>
Field<R> read_only(std::string_view key, M R::*member) {
  auto f = member_field<C>(key, member);
  f.read_only = true;
  return f;
}

template <class R>
class Record {
 public:
  // `expecting` names the record in errors: "struct DnsRule", or
  // "struct variant Transport::Ws" for a union's variant.
  Record(std::string expecting, std::vector<Field<R>> fields, bool is_variant = false)
      : expecting_(std::move(expecting)), fields_(std::move(fields)), is_variant_(is_variant) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (index_.emplace(fields_[i].key, i).second) names_.emplace_back(fields_[i].key, i);
      for (auto a : fields_[i].aliases)
        if (index_.emplace(a, i).second) names_.emplace_back(a, i);
    }
    const auto n = fields_.size();
    seq_expecting_ = fmt::format("{} with {} element{}", expecting_, n, n == 1 ? "" : "s");
    for (std::size_t i = 0; i < n; ++i)
      if (!fields_[i].read_only) store_order_.push_back(i);
    std::stable_sort(store_order_.begin(), store_order_.end(),
                     [this](std::size_t a, std::size_t b) { return fields_[a].key < fields_[b].key; });
  }

  const std::string& expecting() const { return expecting_; }
  const std::string& seq_expecting() const { return seq_expecting_; }
  const std::vector<Field<R>>& fields() const { return fields_; }
  // The written fields in ascending byte order of their keys: the store
  // layout's member order, found once per record type.
  const std::vector<std::size_t>& store_order() const { return store_order_; }
  bool is_variant() const { return is_variant_; }
  // Records without an array form (the stored node) turn this off.
  bool accepts_sequence = true;

  // Index of the field a key names, or -1.
  int find(std::string_view key) const {
    // Most tables are short: a scan beats hashing the key.
    if (names_.size() <= k_scan_limit) {
      for (const auto& [name, i] : names_)
        if (name == key) return static_cast<int>(i);
      return -1;
    }
    auto it = index_.find(key);
    return it == index_.end() ? -1 : static_cast<int>(it->second);
  }

 private:
  std::string expecting_;
  std::string seq_expecting_;
  std::vector<Field<R>> fields_;
  std::vector<std::size_t> store_order_;
  static constexpr std::size_t k_scan_limit = 24;
  std::unordered_map<std::string_view, std::size_t> index_;
  std::vector<std::pair<std::string_view, std::size_t>> names_;  // first name wins, as in index_
  bool is_variant_;
};

// Reads a record from object members visited in the given order. `failed_at`
// (when given) receives the index of the member whose value failed, or the
// number of members for a missing field.
inline std::optional<ReadError> read_field_from(const auto& field, const Entry& e, auto& out) {
  return field.read(*e.value, out);
}
inline std::optional<ReadError> read_field_from(const auto& field, const ViewEntry& e, auto& out) {
  return field.read_view(e.value, out);
}
inline std::optional<ReadError> read_field_from(const auto& field, const Value& v, auto& out) {
  return field.read(v, out);
}
inline std::optional<ReadError> read_field_from(const auto& field, const View& v, auto& out) {
  return field.read_view(v, out);
}

template <class R, class E>
Read<R> read_record_members(const Record<R>& rec, std::span<const E> entries, R out = R{},
                            std::size_t* failed_at = nullptr);

template <class R>
Read<R> read_record_entries(const Record<R>& rec, std::span<const Entry> entries, R out = R{},
                            std::size_t* failed_at = nullptr) {
  return read_record_members<R, Entry>(rec, entries, std::move(out), failed_at);
}

template <class R>
Read<R> read_record_entries(const Record<R>& rec, std::span<const ViewEntry> entries, R out = R{},
                            std::size_t* failed_at = nullptr) {
  return read_record_members<R, ViewEntry>(rec, entries, std::move(out), failed_at);
}

// Which fields a read has met: the bits of one word for the usual record, a
// list only for a record of more than 64 fields.
class SeenFields {
 public:
  explicit SeenFields(std::size_t count) : more_(count > 64 ? count : 0) {}
  // Marks field i; false when it was already marked.
  bool mark(std::size_t i) {
    if (!more_.empty()) {
      const bool fresh = !more_[i];
      more_[i] = true;
      return fresh;
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    const bool fresh = (bits_ & bit) == 0;
    bits_ |= bit;
    return fresh;
  }
  bool has(std::size_t i) const { return more_.empty() ? ((bits_ >> i) & 1) != 0 : more_[i]; }

 private:
  std::uint64_t bits_ = 0;
  std::vector<bool> more_;
};

// read_record_members into a record the caller holds.
template <class R, class E>
std::optional<ReadError> read_record_members_into(const Record<R>& rec, std::span<const E> entries, R& out,
                                                  std::size_t* failed_at = nullptr) {
  const auto& fields = rec.fields();
  SeenFields seen(fields.size());
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const int idx = rec.find(entries[e].key);
    if (idx < 0) continue;
    if (!seen.mark(static_cast<std::size_t>(idx))) {
      if (failed_at) *failed_at = e;
      return duplicate_field(entries[e].key);
    }
    if (auto err = read_field_from(fields[idx], entries[e], out)) {
      if (failed_at) *failed_at = e;
      return err;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen.has(i) && fields[i].required) {
      if (failed_at) *failed_at = entries.size();
      return missing_field(fields[i].key);
    }
  }
  return std::nullopt;
}

template <class R, class E>
Read<R> read_record_members(const Record<R>& rec, std::span<const E> entries, R out, std::size_t* failed_at) {
  if (auto err = read_record_members_into(rec, entries, out, failed_at)) return std::unexpected(std::move(*err));
  return out;
}

// Reads a record from its array form: the field values in declaration order.
template <class R, class Item>
Read<R> read_record_seq(const Record<R>& rec, std::span<const Item> items, R out = R{}) {
  const auto& fields = rec.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i >= items.size()) {
      if (!fields[i].has_default) return std::unexpected(invalid_length(i, rec.seq_expecting()));
      continue;
    }
    if (auto err = read_field_from(fields[i], items[i], out)) return std::unexpected(std::move(*err));
  }
  if (items.size() > fields.size()) {
    if (rec.is_variant()) {
      const auto n = fields.size();
      return std::unexpected(
          invalid_length(items.size(), fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s")));
    }
    return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
  }
  return out;
}

inline std::span<const Value> array_items(const Value& v) {
  const auto& arr = v.get_ref<const Value::array_t&>();
  return {arr.data(), arr.size()};
}

template <class R>
Read<R> read_record(const Record<R>& rec, const Value& v) {
  if (v.is_object()) {
    auto entries = entries_of(v);
    return read_record_entries(rec, entries);
  }
  if (v.is_array() && rec.accepts_sequence) return read_record_seq(rec, array_items(v));
  return std::unexpected(invalid_type(v, rec.expecting()));
}

template <class R>
Read<R> read_record(const Record<R>& rec, const View& v) {
  if (v.is_object()) {
    ScratchList<ViewEntry> entries;
    v.members(*entries);
    return read_record_entries(rec, std::span<const ViewEntry>(*entries));
  }
  if (v.is_array() && rec.accepts_sequence) {
    ScratchList<View> items;
    v.elements(*items);
    return read_record_seq(rec, std::span<const View>(*items));
  }
  return std::unexpected(invalid_type(v, rec.expecting()));
}

template <class R>
void record_fields_to_value(const Record<R>& rec, const R& r, Value& object) {
  auto& obj = object.get_ref<Value::object_t&>();
  for (const auto& f : rec.fields()) {
    if (!is_field_written(f, r)) continue;
    obj.insert_or_assign(std::string(f.key), f.to_value(r));
  }
}

template <class R>
Value record_to_value(const Record<R>& rec, const R& r) {
  Value obj = Value::object();
  record_fields_to_value(rec, r, obj);
  return obj;
}

template <class R>
bool is_field_written(const Field<R>& f, const R& r) {
  return !f.read_only && (!f.is_written || f.is_written(r));
}

// Writes the record's members in key order with members of the caller's
// merged in at their places (a union's tag, a stored node's own keys): the
// store layout then never has to reorder the object. `keys` ascend;
// write_extra(i) writes the i-th member, key and value, or nothing when it is
// absent.
template <class R, class WriteExtra>
void write_record_fields_in_key_order(const Record<R>& rec, const R& r, TextWriter& w,
                                      std::span<const std::string_view> keys, WriteExtra&& write_extra) {
  std::size_t next = 0;
  for (const std::size_t i : rec.store_order()) {
    const auto& f = rec.fields()[i];
    while (next < keys.size() && keys[next] < f.key) write_extra(next++);
    if (f.is_written && !f.is_written(r)) continue;
    w.key(f.key);
    f.write(r, w);
  }
  while (next < keys.size()) write_extra(next++);
}

// Writes the record's members into an object the caller has opened: in
// declaration order for compact text, in key order for the store layout.
template <class R>
void write_record_fields(const Record<R>& rec, const R& r, TextWriter& w) {
  if (w.layout() == Layout::store) {
    write_record_fields_in_key_order(rec, r, w, {}, [](std::size_t) {});
    return;
  }
  for (const auto& f : rec.fields()) {
    if (!is_field_written(f, r)) continue;
    w.key(f.key);
    f.write(r, w);
  }
}

template <class R>
void write_record(const Record<R>& rec, const R& r, TextWriter& w) {
  w.begin_object();
  write_record_fields(rec, r, w);
  w.end_object();
}

template <class R>
std::string record_to_json(const Record<R>& rec, const R& r) {
  TextWriter w;
  write_record(rec, r, w);
  return w.take();
}

// A Codec for a record type whose table `Desc()` returns.
template <class R, const Record<R>& (*Desc)()>
struct RecordCodec {
  static Read<R> read(const Value& v) { return read_record(Desc(), v); }
  static Read<R> read(const View& v) { return read_record(Desc(), v); }
  static Value to_value(const R& r) { return record_to_value(Desc(), r); }
  static void write(TextWriter& w, const R& r) { write_record(Desc(), r, w); }
};

// Reads a record straight from JSON text: members in text order, a repeated
// key fails with "duplicate field", and every error ends with its position.
template <class R>
std::expected<R, std::string> read_record_text(const Record<R>& rec, std::string_view text) {
  auto parsed = parse_json_object_text(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  auto with_position = [](const ReadError& e, TextPosition at) {
    return fmt::format("{} at line {} column {}", e.text, at.line, at.column);
  };
  if (!parsed->is_object) {
    auto r = read_record(rec, parsed->value);
    if (!r) return std::unexpected(with_position(r.error(), parsed->end));
    return std::move(*r);
  }
  std::vector<Entry> entries;
  entries.reserve(parsed->entries.size());
  for (const auto& e : parsed->entries) entries.push_back({e.key, &e.value});
  std::size_t failed_at = 0;
  auto r = read_record_entries(rec, entries, R{}, &failed_at);
  if (!r) {
    const auto at = failed_at < parsed->entries.size() ? parsed->entries[failed_at].at : parsed->end;
    return std::unexpected(with_position(r.error(), at));
  }
  return std::move(*r);
}

// ---------------------------------------------------------------------------
// Unit enumerations.

template <class E>
class Enum {
 public:
  // Accepted names in declared order (aliases where the enumeration lists
  // them); the first name of a value is the one written.
  Enum(std::vector<std::pair<std::string_view, E>> names) : names_(std::move(names)) {
    for (const auto& [n, e] : names_) list_.push_back(n);
  }

  Read<E> from_name(std::string_view text) const {
    for (const auto& [n, e] : names_)
      if (n == text) return e;
    return std::unexpected(unknown_variant(text, list_));
  }

  std::string_view name(E value) const {
    for (const auto& [n, e] : names_)
      if (e == value) return n;
    return {};
  }

  // A name, or an object whose single key is the name and whose value is null
  // (or, where `unit_accepts_empty_object`, an empty object).
  Read<E> read(const Value& v) const {
    if (v.is_string()) return from_name(v.get_ref<const std::string&>());
    if (v.is_object()) {
      if (v.size() != 1) return std::unexpected(invalid_value_text("map", "map with a single key"));
      auto it = v.begin();
      auto e = from_name(it.key());
      if (!e) return e;
      const Value& inner = it.value();
      if (!(inner.is_null() || (unit_accepts_empty_object && inner.is_object() && inner.empty())))
        return std::unexpected(invalid_type(inner, "unit"));
      return e;
    }
    return std::unexpected(invalid_type(v, "string or map"));
  }

  Read<E> read(const View& v) const {
    if (v.is_string()) return from_name(v.string());
    if (v.is_object()) {
      ScratchList<ViewEntry> members;
      v.members(*members);
      if (members->size() != 1) return std::unexpected(invalid_value_text("map", "map with a single key"));
      auto e = from_name((*members)[0].key);
      if (!e) return e;
      const View& inner = (*members)[0].value;
      if (!(inner.is_null() || (unit_accepts_empty_object && inner.is_object() && inner.size() == 0)))
        return std::unexpected(invalid_type(inner, "unit"));
      return e;
    }
    return std::unexpected(invalid_type(v, "string or map"));
  }

  const std::vector<std::string_view>& names() const { return list_; }
  bool unit_accepts_empty_object = false;

 private:
  std::vector<std::pair<std::string_view, E>> names_;
  std::vector<std::string_view> list_;
};

template <class E, const Enum<E>& (*Desc)()>
struct EnumCodec {
  static Read<E> read(const Value& v) { return Desc().read(v); }
  static Read<E> read(const View& v) { return Desc().read(v); }
  static Value to_value(E e) { return std::string(Desc().name(e)); }
  static void write(TextWriter& w, E e) { w.string(Desc().name(e)); }
};

// ---------------------------------------------------------------------------
// Tagged unions: the tag key beside the variant's fields in one object, or an
// array whose first element is the tag.

// A union's tag as a member of its object: the tag key and the variant's name.
struct TagMember {
  std::string_view key;
  std::string_view name;
};

inline void write_tag(TextWriter& w, const TagMember& tag) {
  w.key(tag.key);
  w.string(tag.name);
}

template <class U>
struct UnionVariant {
  std::string_view name;
  std::function<Read<U>(std::span<const Entry>)> from_entries;
  std::function<Read<U>(std::span<const Value>)> from_seq;
  std::function<Read<U>(std::span<const ViewEntry>)> from_view_entries;
  std::function<Read<U>(std::span<const View>)> from_view_seq;
  std::function<void(const U&, Value&)> fields_to_value;
  // The variant's members with the tag: first in compact text, at its key's
  // place in the store layout.
  std::function<void(const U&, TextWriter&, const TagMember&)> write_fields;
};

// A variant with fields, read and written by its record table. U is a
// std::variant that has Alt among its alternatives.
template <class U, class Alt>
UnionVariant<U> struct_variant(std::string_view name, const Record<Alt>& rec) {
  const Record<Alt>* r = &rec;
  return {
      name,
      [r](std::span<const Entry> entries) -> Read<U> {
        auto alt = read_record_entries(*r, entries);
        if (!alt) return std::unexpected(alt.error());
        return U(std::in_place_type<Alt>, std::move(*alt));
      },
      [r](std::span<const Value> items) -> Read<U> {
        auto alt = read_record_seq(*r, items);
        if (!alt) return std::unexpected(alt.error());
        return U(std::in_place_type<Alt>, std::move(*alt));
      },
      [r](std::span<const ViewEntry> entries) -> Read<U> {
        auto alt = read_record_entries(*r, entries);
        if (!alt) return std::unexpected(alt.error());
        return U(std::in_place_type<Alt>, std::move(*alt));
      },
      [r](std::span<const View> items) -> Read<U> {
        auto alt = read_record_seq(*r, items);
        if (!alt) return std::unexpected(alt.error());
        return U(std::in_place_type<Alt>, std::move(*alt));
      },
      [r](const U& u, Value& obj) { record_fields_to_value(*r, std::get<Alt>(u), obj); },
      [r](const U& u, TextWriter& w, const TagMember& tag) {
        const auto& alt = std::get<Alt>(u);
        if (w.layout() == Layout::store) {
          const std::string_view keys[] = {tag.key};
          write_record_fields_in_key_order(*r, alt, w, keys, [&](std::size_t) { write_tag(w, tag); });
        } else {
          write_tag(w, tag);
          write_record_fields(*r, alt, w);
        }
      },
  };
}

// A variant without fields: object entries beside the tag are ignored; the
// array form allows nothing after the tag.
template <class U, class Alt>
UnionVariant<U> unit_variant(std::string_view name) {
  return {
      name,
      [](std::span<const Entry>) -> Read<U> { return U(std::in_place_type<Alt>); },
      [](std::span<const Value> items) -> Read<U> {
        if (!items.empty()) return std::unexpected(invalid_length(items.size(), "0 elements in sequence"));
        return U(std::in_place_type<Alt>);
      },
      [](std::span<const ViewEntry>) -> Read<U> { return U(std::in_place_type<Alt>); },
      [](std::span<const View> items) -> Read<U> {
        if (!items.empty()) return std::unexpected(invalid_length(items.size(), "0 elements in sequence"));
        return U(std::in_place_type<Alt>);
      },
      [](const U&, Value&) {},
      [](const U&, TextWriter& w, const TagMember& tag) { write_tag(w, tag); },
  };
}

template <class U>
class Union {
 public:
  // `variants` follow the alternatives of U in order.
  Union(std::string union_name, std::string_view tag, std::vector<UnionVariant<U>> variants)
      : expecting_("internally tagged enum " + union_name), tag_(tag), variants_(std::move(variants)) {
    for (const auto& v : variants_) names_.push_back(v.name);
  }

  // The tag may also be a variant's index (0 <= i < count).
  bool integer_tags = false;

  Read<U> read(const Value& v) const {
    if (v.is_object()) {
      auto entries = entries_of(v);
      return read_entries(entries);
    }
    if (v.is_array()) {
      auto items = array_items(v);
      if (items.empty()) return std::unexpected(missing_field(tag_));
      auto index = read_tag(items[0]);
      if (!index) return std::unexpected(index.error());
      return variants_[*index].from_seq(items.subspan(1));
    }
    return std::unexpected(invalid_type(v, expecting_));
  }

  Read<U> read(const View& v) const {
    if (v.is_object()) {
      ScratchList<ViewEntry> entries;
      v.members(*entries);
      return read_entries(std::span<const ViewEntry>(*entries));
    }
    if (v.is_array()) {
      ScratchList<View> items;
      v.elements(*items);
      if (items->empty()) return std::unexpected(missing_field(tag_));
      auto index = read_tag((*items)[0]);
      if (!index) return std::unexpected(index.error());
      return variants_[*index].from_view_seq(std::span<const View>(*items).subspan(1));
    }
    return std::unexpected(invalid_type(v, expecting_));
  }

  Read<U> read_entries(std::span<const ViewEntry> entries) const {
    std::optional<std::size_t> index;
    ScratchList<ViewEntry> rest;
    rest->reserve(entries.size());
    for (const auto& e : entries) {
      if (e.key == tag_) {
        if (index) return std::unexpected(duplicate_field(tag_));
        auto i = read_tag(e.value);
        if (!i) return std::unexpected(i.error());
        index = *i;
      } else {
        rest->push_back(e);
      }
    }
    if (!index) return std::unexpected(missing_field(tag_));
    return variants_[*index].from_view_entries(*rest);
  }

  Read<std::size_t> read_tag(const View& t) const {
    if (t.is_string()) {
      const auto text = t.string();
      for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == text) return i;
      return std::unexpected(unknown_variant(text, names_));
    }
    // A parsed document holds non-negative integers in the unsigned form.
    if (integer_tags && t.kind() == View::Kind::number_unsigned) {
      const auto i = t.unsigned_number();
      if (i < variants_.size()) return static_cast<std::size_t>(i);
      return std::unexpected(invalid_value(t, fmt::format("variant index 0 <= i < {}", variants_.size())));
    }
    return std::unexpected(invalid_type(t, "variant identifier"));
  }

  Read<U> read_entries(std::span<const Entry> entries) const {
    std::optional<std::size_t> index;
    std::vector<Entry> rest;
    rest.reserve(entries.size());
    for (const auto& e : entries) {
      if (e.key == tag_) {
        if (index) return std::unexpected(duplicate_field(tag_));
        auto i = read_tag(*e.value);
        if (!i) return std::unexpected(i.error());
        index = *i;
      } else {
        rest.push_back(e);
      }
    }
    if (!index) return std::unexpected(missing_field(tag_));
    return variants_[*index].from_entries(rest);
  }

  Read<std::size_t> read_tag(const Value& t) const {
    if (t.is_string()) {
      const auto& text = t.get_ref<const std::string&>();
      for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == text) return i;
      return std::unexpected(unknown_variant(text, names_));
    }
    // Values built in code hold non-negative integers in the signed form too.
    if (integer_tags && t.is_number_integer() && (t.is_number_unsigned() || t.get<std::int64_t>() >= 0)) {
      const auto i = t.get<std::uint64_t>();
      if (i < variants_.size()) return static_cast<std::size_t>(i);
      return std::unexpected(invalid_value(t, fmt::format("variant index 0 <= i < {}", variants_.size())));
    }
    return std::unexpected(invalid_type(t, "variant identifier"));
  }

  std::string_view tag_name(const U& u) const { return variants_[u.index()].name; }

  Value to_value(const U& u) const {
    Value obj = Value::object();
    obj[std::string(tag_)] = std::string(tag_name(u));
    variants_[u.index()].fields_to_value(u, obj);
    return obj;
  }

  // Tag first, then the variant's fields in declaration order (compact);
  // every member in key order (store layout).
  void write(TextWriter& w, const U& u) const {
    w.begin_object();
    variants_[u.index()].write_fields(u, w, TagMember{tag_, tag_name(u)});
    w.end_object();
  }

  const std::string& expecting() const { return expecting_; }
  const std::vector<std::string_view>& names() const { return names_; }

 private:
  std::string expecting_;
  std::string_view tag_;
  std::vector<UnionVariant<U>> variants_;
  std::vector<std::string_view> names_;
};

template <class U, const Union<U>& (*Desc)()>
struct UnionCodec {
  static Read<U> read(const Value& v) { return Desc().read(v); }
  static Read<U> read(const View& v) { return Desc().read(v); }
  static Value to_value(const U& u) { return Desc().to_value(u); }
  static void write(TextWriter& w, const U& u) { Desc().write(w, u); }
};

}  // namespace brevanto::json
