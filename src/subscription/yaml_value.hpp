// YAML documents as plain values, read over libfyaml. Plain scalars are
// resolved by the YAML 1.2 core schema (null, booleans, integers, floats,
// strings), so readers can tell `port: 443` from `port: "443"`. Merge keys
// ("<<: *base") are applied as mihomo applies them. Reading is bounded: a size
// cap before parsing, a nesting cap, a node cap and a cap on what aliases may
// copy, so that hostile text fails with a message instead of exhausting memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brevanto::yaml {

inline constexpr std::size_t k_max_text_bytes = 16 * 1024 * 1024;
inline constexpr std::size_t k_max_depth = 128;
inline constexpr std::size_t k_max_nodes = 4'000'000;        // in all documents, alias copies included
inline constexpr std::size_t k_max_alias_nodes = 1'000'000;  // nodes copied in through aliases
inline constexpr std::size_t k_max_alias_bytes = 16 * 1024 * 1024;  // scalar text copied in through aliases

struct Value;
struct MappingEntry;
using Sequence = std::vector<Value>;
using Mapping = std::vector<MappingEntry>;  // in document order; a repeated key is kept

// A value under an explicit tag other than the core schema's own.
struct Tagged {
  std::string tag;  // as resolved: "!custom", "tag:example.com,2024:x"
  std::unique_ptr<Value> value;

  Tagged(std::string tag, Value value);
  Tagged(const Tagged& other);
  Tagged(Tagged&&) noexcept = default;
  Tagged& operator=(const Tagged& other);
  Tagged& operator=(Tagged&&) noexcept = default;
  ~Tagged();
  bool operator==(const Tagged& other) const;
};

struct Null {
  bool operator==(const Null&) const = default;
};

struct Value {
  // A non-negative integer is held as unsigned, a negative one as signed; an
  // integer beyond 64 bits becomes a float.
  std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Sequence, Mapping, Tagged> data;

  bool is_null() const { return std::holds_alternative<Null>(data); }
  const bool* as_bool() const { return std::get_if<bool>(&data); }
  const std::uint64_t* as_uint() const { return std::get_if<std::uint64_t>(&data); }
  const std::int64_t* as_int() const { return std::get_if<std::int64_t>(&data); }
  const double* as_float() const { return std::get_if<double>(&data); }
  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const Sequence* as_sequence() const { return std::get_if<Sequence>(&data); }
  const Mapping* as_mapping() const { return std::get_if<Mapping>(&data); }
  const Tagged* as_tagged() const { return std::get_if<Tagged>(&data); }

  // The value with every tag around it removed.
  const Value& untagged() const;
  // In a mapping: the value of the text key `key` (exact comparison; the last
  // of repeated keys), or nullptr. Tags around this value are not looked through.
  const Value* find(std::string_view key) const;

  bool operator==(const Value&) const = default;
};

struct MappingEntry {
  Value key;
  Value value;

  bool operator==(const MappingEntry&) const = default;
};

// Every document of a YAML stream, in order; an empty document is null.
// Errors read "{reason} at line {L} column {C}" where the parser knows the
// place. Text that is not UTF-8 is refused.
std::expected<std::vector<Value>, std::string> parse_yaml_stream(std::string_view text);

// The first document (null for an empty stream).
std::expected<Value, std::string> parse_yaml(std::string_view text);

// True when `text`, written as a plain scalar, reads back as that same string
// under the core schema (not as null, a boolean or a number).
bool plain_reads_as_string(std::string_view text);

}  // namespace brevanto::yaml
