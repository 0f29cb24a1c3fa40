/*
 * Turns the JSON text of controller replies and log frames into plain structs, or into an error
 * string. Each public decoder hands decode_text a lambda; decode_text parses with
 * parse_no_duplicates, and the lambda describes its record as a list of Field entries that
 * decode_record fills, nested records included. The setters write by reference into a local
 * record, which is returned only if nothing threw. Failures travel as DecodeError, gain the path
 * of fields on the way out, and stop at decode_text, so callers see only std::expected.
 */
#include "controller/wire.hpp"

#include <charconv>
#include <functional>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace brevanto::controller {
namespace {

// Not `json`: in a batch of this folder's files, that name is the program's own namespace.
using Json = nlohmann::json;

// Carries the message from any reader up to decode_text. decode_record catches it on the way and
// throws a longer one, so the text must stay readable when a suffix is added.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Compared with the depth the parser reports, which is 0 for the outermost value.
constexpr int k_max_depth = 128;

// Parses one JSON value and refuses a key repeated within one object, which
// the plain parser would resolve silently by keeping the last.
Json parse_no_duplicates(std::string_view text) {
  // One set of keys per object still open, innermost last. A key may therefore recur in a nested
  // or sibling object: {"a":{"a":1}} passes, while {"a":1,"a":2} is refused.
  std::vector<std::unordered_set<std::string>> open_objects;
  std::string duplicate;
  bool too_deep = false;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth > k_max_depth) too_deep = true;
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // insert reports false for a key already in the set. Only the first repeat is kept for the
        // message, and parsing goes on, so a later syntax error is reported instead of it.
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
            duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    // Returning false discards the value but does not stop the parser. The flag stays set, so
    // everything after it is discarded as well, and the checks below turn it into an error.
    return !too_deep;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::exception& e) {
    // Text that is both too deep and malformed is reported as too deep, whatever the parser
    // tripped over later.
    if (too_deep) throw DecodeError("nesting too deep");
    throw DecodeError(e.what());
  }
  if (too_deep) throw DecodeError("nesting too deep");
  if (!duplicate.empty()) throw DecodeError("duplicate field `" + duplicate + "`");
  return value;
}

// Describes a value for error messages. Scalars are quoted with their content; arrays and objects
// get only a word, so a large body is not copied into the error.
std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case Json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Marked noreturn so that the readers can end on it without returning a value.
[[noreturn]] void invalid(const Json& v, std::string_view expected) {
  throw DecodeError("invalid type: " + kind_of(v) + ", expected " + std::string(expected));
}

std::uint64_t read_u64(const Json& v) {
  // The parser stores non-negative whole numbers as unsigned and negative ones as signed. So 5
  // passes here, -1 is an invalid value, and 1.0 or a number too large for 64 bits is a float and
  // falls through to invalid type.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (v.is_number_integer()) throw DecodeError("invalid value: " + kind_of(v) + ", expected u64");
  invalid(v, "u64");
}

std::int64_t read_i64(const Json& v) {
  // is_number_integer is true for unsigned values too, hence the second test. Without it, a value
  // above the signed range would be converted before the range check below could refuse it.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // 9223372036854775807 is accepted and 9223372036854775808 is refused, not wrapped to a
    // negative number.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw DecodeError("invalid value: " + kind_of(v) + ", expected i64");
    return static_cast<std::int64_t>(u);
  }
  invalid(v, "i64");
}

std::string read_strict_text(const Json& v) {
  if (!v.is_string()) invalid(v, "a string");
  return v.get<std::string>();
}

// Shortest text that reads back to the same double, never in exponent form.
std::string float_text(double d) {
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest need over 320 characters. 400 holds both with a sign. For example, 1.5e3 gives
  // "1500".
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return Json(d).dump();
  return std::string(buf, end);
}

// Lets a field arrive as text or as a bare scalar: a port sent as 443 or as "443" ends up the
// same. null becomes empty text, while arrays and objects are refused.
std::string read_lenient_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::null: return {};
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_float: return float_text(v.get<double>());
    default: invalid(v, "a string or number");
  }
}

// Describes one member of a record. `set` holds a reference to the target, so the record must
// outlive the decode_record call that uses the list. In array input the position in the list is
// the index, so reordering entries changes how arrays are read.
struct Field {
  const char* name;
  const char* alias;  // nullptr: none
  std::function<void(const Json&)> set;
  bool required = false;
};

// Fills a record from an object (exact keys, unknown ones skipped) or from an
// array read positionally.
void decode_record(const Json& v, const char* record, const std::vector<Field>& fields) {
  // Marks fields by index, not by key, so a name and its alias share one mark. An object with both
  // sourceIP and source_ip passes the parser's check but is refused here as a duplicate of
  // sourceIP.
  std::vector<bool> seen(fields.size(), false);
  auto apply = [&](std::size_t i, const Json& value) {
    try {
      fields[i].set(value);
    } catch (const DecodeError& e) {
      // Each level adds its own field, innermost first. A number 5 in chains ends as "invalid
      // type: integer `5`, expected a string at field `chains` of struct RawConnection at field
      // `connections` of struct RawConnectionsBody".
      throw DecodeError(std::string(e.what()) + " at field `" + fields[i].name + "` of " + record);
    }
    seen[i] = true;
  };
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // Keys are compared exactly, case included. A key that matches no field runs through the
        // loop and is ignored, so extra members in a reply do no harm.
        if (key != fields[i].name && (fields[i].alias == nullptr || key != fields[i].alias)) continue;
        if (seen[i]) throw DecodeError("duplicate field `" + std::string(fields[i].name) + "` of " + record);
        apply(i, value);
        break;
      }
    }
  } else if (v.is_array()) {
    // Only surplus elements are an error. A shorter array fills the leading fields and leaves the
    // others at their defaults, unless one of those is required.
    if (v.size() > fields.size())
      throw DecodeError("invalid length " + std::to_string(v.size()) + ", expected " + record + " with " +
                        std::to_string(fields.size()) + " elements");
    for (std::size_t i = 0; i < v.size(); ++i) apply(i, v[i]);
  } else {
    invalid(v, record);
  }
  // Runs after both shapes, so a required field is enforced for objects and arrays alike. An
  // optional field not seen keeps the value its record started with.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i])
      throw DecodeError("missing field `" + std::string(fields[i].name) + "` of " + record);
}

Field lenient(const char* name, const char* alias, std::string& out) {
  return {name, alias, [&out](const Json& v) { out = read_lenient_text(v); }};
}

Field unsigned64(const char* name, const char* alias, std::uint64_t& out) {
  return {name, alias, [&out](const Json& v) { out = read_u64(v); }};
}

Field signed64(const char* name, std::int64_t& out) {
  return {name, nullptr, [&out](const Json& v) { out = read_i64(v); }};
}

// Every field goes through the lenient reader, so a null or numeric member does not fail the
// record. The metadata value itself must be an object or an array; null is refused.
RawMetadata decode_metadata(const Json& v) {
  RawMetadata m;
  decode_record(v, "struct RawMetadata",
                {lenient("network", nullptr, m.network), lenient("type", nullptr, m.type),
                 lenient("sourceIP", "source_ip", m.source_ip),
                 lenient("destinationIP", "destination_ip", m.destination_ip),
                 lenient("sourcePort", "source_port", m.source_port),
                 lenient("destinationPort", "destination_port", m.destination_port), lenient("host", nullptr, m.host),
                 lenient("processPath", "process_path", m.process_path), lenient("process", nullptr, m.process)});
  return m;
}

RawConnection decode_connection(const Json& v) {
  RawConnection c;
  decode_record(v, "struct RawConnection",
                {lenient("id", nullptr, c.id),
                 {"metadata", nullptr, [&c](const Json& m) { c.metadata = decode_metadata(m); }},
                 unsigned64("upload", nullptr, c.upload), unsigned64("download", nullptr, c.download),
                 lenient("start", nullptr, c.start),
                 {"chains", nullptr,
                  [&c](const Json& list) {
                    // Stricter than the text fields around it: null is not taken as an empty list,
                    // and each hop must be a string.
                    if (!list.is_array()) invalid(list, "a sequence");
                    c.chains.clear();
                    for (const auto& e : list) c.chains.push_back(read_strict_text(e));
                  }},
                 lenient("rule", nullptr, c.rule), lenient("rulePayload", "rule_payload", c.rule_payload)});
  return c;
}

// The one place where exceptions become error strings. The second handler covers what the JSON
// library throws outside parsing, where parse_no_duplicates has not already converted it; such a
// message carries no field path.
template <class T, class F>
std::expected<T, std::string> decode_text(std::string_view text, F&& decode) {
  try {
    return decode(parse_no_duplicates(text));
  } catch (const DecodeError& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<RawConnectionsBody, std::string> decode_connections_body(std::string_view text) {
  return decode_text<RawConnectionsBody>(text, [](const Json& v) {
    RawConnectionsBody b;
    decode_record(v, "struct RawConnectionsBody",
                  {unsigned64("downloadTotal", "download_total", b.download_total),
                   unsigned64("uploadTotal", "upload_total", b.upload_total),
                   {"connections", nullptr, [&b](const Json& list) {
                      // null leaves the list absent, which stays distinct from an empty array,
                      // decoded as a present list with no elements.
                      if (list.is_null()) return void(b.connections.reset());
                      if (!list.is_array()) invalid(list, "a sequence");
                      std::vector<RawConnection> out;
                      out.reserve(list.size());
                      // One malformed connection throws out of the loop and fails the whole body;
                      // no partial list is returned.
                      for (const auto& e : list) out.push_back(decode_connection(e));
                      b.connections = std::move(out);
                    }}});
    return b;
  });
}

std::expected<ProxyBody, std::string> decode_proxy_body(std::string_view text) {
  return decode_text<ProxyBody>(text, [](const Json& v) {
    ProxyBody b;
    decode_record(v, "struct ProxyBody", {{"now", nullptr, [&b](const Json& now) {
                                             // null means no value. Anything else must be a
                                             // string: a number is refused, not converted.
                                             if (now.is_null()) return void(b.now.reset());
                                             b.now = read_strict_text(now);
                                           }}});
    return b;
  });
}

std::expected<DelayBody, std::string> decode_delay_body(std::string_view text) {
  return decode_text<DelayBody>(text, [](const Json& v) {
    DelayBody b;
    decode_record(v, "struct DelayBody", {{"delay", nullptr,
                                           [&b](const Json& d) {
                                             const auto n = read_u64(d);
                                             // Checked before the narrowing cast, which would
                                             // otherwise wrap: 4294967295 passes, while 4294967296
                                             // would become 0.
                                             if (n > std::numeric_limits<std::uint32_t>::max())
                                               throw DecodeError("invalid value: " + kind_of(d) + ", expected u32");
                                             b.delay = static_cast<std::uint32_t>(n);
                                           },
                                           true}});
    return b;
  });
}

// The key spelling is mixed and matched exactly: Status, Answer and TTL have capitals, while name,
// type and data do not. A key written as "status" would be skipped and leave the default in place,
// since no field here is required.
std::expected<DnsQueryResponse, std::string> decode_dns_query_response(std::string_view text) {
  return decode_text<DnsQueryResponse>(text, [](const Json& v) {
    DnsQueryResponse r;
    decode_record(v, "struct Wire",
                  {signed64("Status", r.status), {"Answer", nullptr, [&r](const Json& list) {
                                                    if (list.is_null()) return void(r.answer.reset());
                                                    if (!list.is_array()) invalid(list, "a sequence");
                                                    std::vector<DnsQueryAnswer> out;
                                                    for (const auto& e : list) {
                                                      DnsQueryAnswer a;
                                                      // Decoded inside the setter for Answer, so an error
                                                      // in one answer names its own field first and then
                                                      // Answer.
                                                      decode_record(e, "struct DnsQueryAnswer",
                                                                    {{"name", nullptr,
                                                                      [&a](const Json& s) { a.name = read_strict_text(s); }},
                                                                     signed64("type", a.type), signed64("TTL", a.ttl),
                                                                     {"data", nullptr, [&a](const Json& s) {
                                                                        a.data = read_strict_text(s);
                                                                      }}});
                                                      out.push_back(std::move(a));
                                                    }
                                                    r.answer = std::move(out);
                                                  }}});
    return r;
  });
}

// Both members are required strings, so a frame with only a type fails with "missing field
// `payload` of struct LogFrame".
std::expected<LogFrame, std::string> decode_log_frame(std::string_view text) {
  return decode_text<LogFrame>(text, [](const Json& v) {
    LogFrame f;
    decode_record(v, "struct LogFrame",
                  {{"type", nullptr, [&f](const Json& s) { f.type = read_strict_text(s); }, true},
                   {"payload", nullptr, [&f](const Json& s) { f.payload = read_strict_text(s); }, true}});
    return f;
  });
}

}  // namespace brevanto::controller
