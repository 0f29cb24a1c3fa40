// The record machinery, exercised with small records shaped like the model's
// (a DNS-rule-like record, a transport-like union, a unit enumeration).
#include "json/codec.hpp"

#include <gtest/gtest.h>

#include "support/json_read.hpp"

namespace brevanto::json {
namespace {

using testing::parse_value;
using testing::read_error_text;

enum class Matcher { Domain, DomainSuffix, DomainKeyword };
// Kind has two names where Matcher has three because the unknown-name message words its list by
// count: "`dns` or `hosts`" for two, "one of" and a comma-separated list for three.
enum class Kind { Dns, Hosts };

// The address of this function is the template argument that ties MatcherCodec to these names. The
// table is built on the first call and shared afterwards. The order of the pairs is the order in
// which an unknown-variant message lists the names.
const Enum<Matcher>& matcher_enum() {
  static const Enum<Matcher> e({{"domain", Matcher::Domain},
                                {"domain_suffix", Matcher::DomainSuffix},
                                {"domain_keyword", Matcher::DomainKeyword}});
  return e;
}
const Enum<Kind>& kind_enum() {
  static const Enum<Kind> e({{"dns", Kind::Dns}, {"hosts", Kind::Hosts}});
  return e;
}
using MatcherCodec = EnumCodec<Matcher, &matcher_enum>;

// The initializers show up in written output: a Rule given only id, payload and action is written
// with enabled true and matcher "domain_suffix". The tests use designated initializers, which C++
// requires in member order, so reordering the members breaks them.
struct Rule {
  std::string id;
  bool enabled = true;
  Matcher matcher = Matcher::DomainSuffix;
  std::string payload;
  std::string action;
  std::optional<std::string> note;
  std::optional<std::uint16_t> port;
  std::vector<std::string> tags;
};

// A field's position here sets its place in written text, which missing required field is reported
// first, and its index in the array form (id is 0, payload 3, tags 7). Moving or adding a field
// therefore changes expected messages such as "invalid length 3" and "with 8 elements".
const Record<Rule>& rule_record() {
  static const Record<Rule> r("struct Rule",
                              {
                                  required("id", &Rule::id),
                                  defaulted("enabled", &Rule::enabled),
                                  defaulted<MatcherCodec>("matcher", &Rule::matcher),
                                  required("payload", &Rule::payload),
                                  required("action", &Rule::action),
                                  optional("note", &Rule::note).seq_default(),
                                  optional_null("port", &Rule::port).seq_default(),
                                  omit_empty("tags", &Rule::tags).alias("labels"),
                              });
  return r;
}

struct Tcp {};
struct Ws {
  std::string path;
  std::optional<std::string> host;
};
using Transport = std::variant<Tcp, Ws>;

// Length errors quote this name and count the two fields. Unlike Rule's note, host has no
// seq_default(), so the array form has to supply it, if only as null, while the object form may
// leave it out.
const Record<Ws>& ws_record() {
  static const Record<Ws> r("struct variant Transport::Ws", {required("path", &Ws::path), optional("host", &Ws::host)},
                            true);
  return r;
}
// Variant order matters: tcp is index 0 and ws is index 1 when integer tags are allowed, and an
// unknown tag is answered with the names in the same order.
const Union<Transport>& transport_union() {
  static const Union<Transport> u("Transport", "kind",
                                  {unit_variant<Transport, Tcp>("tcp"), struct_variant<Transport, Ws>("ws", ws_record())});
  return u;
}

TEST(RecordCodec, WritesValueWithSortedKeysAndTextInDeclarationOrder) {
  // Leaving note, port and tags unset shows how absence is written for each kind of field: the
  // optional note and the empty tags vanish, while port, declared with optional_null, stays as
  // null.
  Rule r{.id = "r1", .payload = "example.com", .action = "remote"};
  EXPECT_EQ(to_compact_text(record_to_value(rule_record(), r)),
            R"({"action":"remote","enabled":true,"id":"r1","matcher":"domain_suffix","payload":"example.com","port":null})");
  EXPECT_EQ(record_to_json(rule_record(), r),
            R"({"id":"r1","enabled":true,"matcher":"domain_suffix","payload":"example.com","action":"remote","port":null})");
  // The members are assigned in a different order from the record's: tags is set before port but
  // still comes out after it, because the record decides the order.
  r.note = "n";
  r.tags = {"t"};
  r.port = 8;
  EXPECT_EQ(record_to_json(rule_record(), r),
            R"({"id":"r1","enabled":true,"matcher":"domain_suffix","payload":"example.com","action":"remote","note":"n","port":8,"tags":["t"]})");
}

TEST(RecordCodec, RoundTripsThroughBothForms) {
  // Every field gets something other than its initial value, so a field lost on the way back would
  // change the text. Rule has no equality operator, which is why the records are compared by what
  // they write.
  Rule r{.id = "x", .enabled = false, .matcher = Matcher::Domain, .payload = "a", .action = "b", .note = "c",
         .port = 1, .tags = {"u", "v"}};
  auto back = read_record(rule_record(), record_to_value(rule_record(), r));
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(record_to_json(rule_record(), *back), record_to_json(rule_record(), r));
  auto from_text = read_record(rule_record(), parse_value(record_to_json(rule_record(), r)));
  ASSERT_TRUE(from_text.has_value());
  EXPECT_EQ(record_to_json(rule_record(), *from_text), record_to_json(rule_record(), r));
}

TEST(RecordCodec, ReadsObjectsByTheRules) {
  struct Case {
    std::string_view name, json, error;
  };
  // Two cases depend on order. A parsed value holds its keys sorted, so in {"id":1,"action":2} the
  // action is converted first and its 2 is reported, not the 1 of id. Missing fields are looked
  // for only after the entries present have been converted, so {"enabled":1} complains about the
  // boolean although id is absent too.
  const Case cases[] = {
      {"unknown key of any kind is skipped", R"({"id":"a","payload":"p","action":"x","zzz":[{"deep":1}]})", ""},
      {"missing optional and null read the same", R"({"id":"a","payload":"p","action":"x","note":null})", ""},
      {"null for a defaulted boolean fails", R"({"id":"a","payload":"p","action":"x","enabled":null})",
       "invalid type: null, expected a boolean"},
      {"first missing required field in declaration order", R"({"action":"x"})", "missing field `id`"},
      {"conversion errors come before missing fields", R"({"enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {"errors follow key order", R"({"id":1,"action":2})", "invalid type: integer `2`, expected a string"},
      {"a field under two keys is a duplicate", R"({"id":"a","payload":"p","action":"x","tags":[],"labels":[]})",
       "duplicate field `tags`"},
      {"other kinds name the record", "5", "invalid type: integer `5`, expected struct Rule"},
      {"string found", R"("abc")", "invalid type: string \"abc\", expected struct Rule"},
  };
  for (const auto& c : cases) {
    // The cases share the same assertions, so the trace is what tells a reader which one failed.
    SCOPED_TRACE(c.name);
    auto r = read_record(rule_record(), parse_value(c.json));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text;
    } else {
      EXPECT_EQ(read_error_text(r), c.error);
    }
  }
}

// The first words of the message separate two failures: "invalid value" is an integer that does
// not fit the type, "invalid type" is something that is not an integer at all. 80.0 falls in the
// second group, since a fraction part makes it floating point even when it is whole.
TEST(RecordCodec, ReadsIntegersOnlyInRangeAndInIntegerForm) {
  struct Case {
    std::string_view port, error;
  };
  const Case cases[] = {
      {"65535", ""},
      {"65536", "invalid value: integer `65536`, expected u16"},
      {"-1", "invalid value: integer `-1`, expected u16"},
      {"80.0", "invalid type: floating point `80.0`, expected u16"},
      {"1.5", "invalid type: floating point `1.5`, expected u16"},
      {R"("80")", "invalid type: string \"80\", expected u16"},
      {"true", "invalid type: boolean `true`, expected u16"},
      {"[]", "invalid type: sequence, expected u16"},
      {"{}", "invalid type: map, expected u16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // The port is pasted in as raw JSON, so a case can supply any kind of value, including a
    // quoted string or a container.
    auto r = read_record(rule_record(), parse_value(std::string(R"({"id":"a","payload":"p","action":"x","port":)") +
                                                    std::string(c.port) + "}"));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value());
      // The number is fixed because 65535 is the one accepted case; another accepted port would
      // need its own expected result.
      EXPECT_EQ(r->port, 65535);
    } else {
      EXPECT_EQ(read_error_text(r), c.error);
    }
  }
  // This is 2^63, one more than an i64 can hold but still within an unsigned 64-bit integer, so
  // the message can quote it exactly. The checks below sit just outside their ranges in the same
  // way: 256 for u8, -2147483649 for i32, and -1, which must not wrap around to 4294967295 for
  // u32.
  EXPECT_EQ(read_error_text(read_integer<std::int64_t>(parse_value("9223372036854775808"))),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(*read_integer<std::int64_t>(parse_value("-5")), -5);
  EXPECT_EQ(read_error_text(read_integer<std::uint32_t>(parse_value("-1"))),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_error_text(read_integer<std::uint8_t>(parse_value("256"))),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_error_text(read_integer<std::int32_t>(parse_value("-2147483649"))),
            "invalid value: integer `-2147483649`, expected i32");
}

TEST(RecordCodec, ReadsTheSequenceForm) {
  struct Case {
    std::string_view name, json, error;
  };
  // The length in the error is the index at which reading stopped. For ["a"], enabled and matcher
  // at 1 and 2 fall back to defaults, and payload at 3 has none, hence "invalid length 3". With
  // too many elements the whole array length is reported instead: nine given for eight fields.
  const Case cases[] = {
      {"all required given, defaults between", R"(["a", true, "domain", "p", "x"])", ""},
      {"stops before a field without default", R"(["a"])", "invalid length 3, expected struct Rule with 8 elements"},
      {"optional fields with a default may be missing", R"(["a", true, "domain", "p", "x", null])", ""},
      {"too many elements", R"(["a", true, "domain", "p", "x", null, null, [], 1])",
       "invalid length 9, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_record(rule_record(), parse_value(c.json));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text;
    } else {
      EXPECT_EQ(read_error_text(r), c.error);
    }
  }
}

TEST(EnumCodec, ReadsNamesAndSingleKeyObjects) {
  struct Case {
    std::string_view json, error;
  };
  // A name may stand alone or be the single key of an object, whose value must then be null; even
  // an empty object is refused there. Names are matched by exact case, so "Domain" is unknown.
  const Case cases[] = {
      {R"("domain")", ""},
      {R"({"domain": null})", ""},
      {R"({"domain": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"domain": {}})", "invalid type: map, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"domain": null, "x": null})", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"("Domain")", "unknown variant `Domain`, expected one of `domain`, `domain_suffix`, `domain_keyword`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = matcher_enum().read(parse_value(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(*r, Matcher::Domain);
    } else {
      EXPECT_EQ(read_error_text(r), c.error);
    }
  }
  EXPECT_EQ(read_error_text(kind_enum().from_name("x")), "unknown variant `x`, expected `dns` or `hosts`");
  // Built with one pair to reach the third wording, where a single name is listed without "or" or
  // "one of". The temporary lives until the end of the full expression, so the result can still be
  // read.
  EXPECT_EQ(read_error_text(Enum<Kind>({{"dns", Kind::Dns}}).from_name("x")), "unknown variant `x`, expected `dns`");
}

TEST(UnionCodec, ReadsTaggedObjectsAndArrays) {
  struct Case {
    std::string_view name, json, error;
  };
  // In the array form the tag is not counted: ["ws","/p"] has length 1 and ["ws","/p",null,4] has
  // length 3. An empty array is reported as a missing tag, not as a length error. The entries
  // beside a tcp tag are not converted, so a path of 1 passes there.
  const Case cases[] = {
      {"extra keys are ignored", R"({"kind":"ws","path":"/p","other":[1]})", ""},
      {"array form: tag then fields", R"(["ws","/p","h"])", ""},
      {"array form needs optional fields without default", R"(["ws","/p"])",
       "invalid length 1, expected struct variant Transport::Ws with 2 elements"},
      {"empty array", "[]", "missing field `kind`"},
      {"object without tag", R"({"path":"/p"})", "missing field `kind`"},
      {"numeric tag", R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
      {"unknown tag", R"({"kind":"grpc"})", "unknown variant `grpc`, expected `tcp` or `ws`"},
      {"plain string", R"("ws")", "invalid type: string \"ws\", expected internally tagged enum Transport"},
      {"unit variant ignores object entries", R"({"kind":"tcp","path":1})", ""},
      {"unit variant takes no array elements", R"(["tcp", 1])", "invalid length 1, expected 0 elements in sequence"},
      {"struct variant array too short", R"(["ws"])",
       "invalid length 0, expected struct variant Transport::Ws with 2 elements"},
      {"struct variant array too long", R"(["ws","/p",null,4])", "invalid length 3, expected 2 elements in sequence"},
      {"variant field missing", R"({"kind":"ws"})", "missing field `path`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = transport_union().read(parse_value(c.json));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text;
    } else {
      EXPECT_EQ(read_error_text(r), c.error);
    }
  }
}

TEST(UnionCodec, WritesTagFirstInTextAndSortedInValues) {
  Transport t = Ws{.path = "/p", .host = "h"};
  TextWriter w;
  transport_union().write(w, t);
  EXPECT_EQ(w.text(), R"({"kind":"ws","path":"/p","host":"h"})");
  // The tag gets no special place in a value: keys are sorted, so kind lands between host and
  // path.
  EXPECT_EQ(to_compact_text(transport_union().to_value(t)), R"({"host":"h","kind":"ws","path":"/p"})");
  TextWriter u;
  transport_union().write(u, Transport(Tcp{}));
  EXPECT_EQ(u.text(), R"({"kind":"tcp"})");
}

TEST(UnionCodec, AcceptsVariantIndexWhereAllowed) {
  // A separate union is needed because integer_tags is a member of the object: transport_union()
  // returns a shared const one, and the numeric tag case above relies on it refusing integers.
  Union<Transport> u("Transport", "kind",
                     {unit_variant<Transport, Tcp>("tcp"), struct_variant<Transport, Ws>("ws", ws_record())});
  u.integer_tags = true;
  EXPECT_EQ(u.read(parse_value(R"({"kind":1,"path":"/"})"))->index(), 1u);
  // With two variants, 2 is the first index out of range. A negative number is not treated as an
  // index at all and gets the identifier message instead.
  EXPECT_EQ(read_error_text(u.read(parse_value(R"({"kind":2})"))),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(read_error_text(u.read(parse_value(R"({"kind":-1})"))),
            "invalid type: integer `-1`, expected variant identifier");
}

// Works from text because a parsed value has already merged repeated keys and lost their
// positions. A repeated unknown key is still accepted.
TEST(ReadRecordText, ReportsRepeatedKeysAndPositions) {
  struct Case {
    std::string_view name, text, error;
  };
  const Case cases[] = {
      {"repeated field", "{\"id\":\"a\",\n\"id\":\"b\"}", "duplicate field `id` at line 2 column 6"},
      {"repeated unknown key is fine", R"({"z":1,"z":2,"id":"a","payload":"p","action":"x"})", ""},
      {"missing field at the end", R"({"id":"a"})", "missing field `payload` at line 1 column 10"},
      {"parse error", R"({"id":)", "EOF while parsing a value at line 1 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_record_text(rule_record(), c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      // Asking for the error of a successful read is not valid, so an unexpected success is turned
      // into a marker text that fails the comparison readably.
      EXPECT_EQ(r.has_value() ? "<no error>" : r.error(), c.error);
    }
  }
}

// The ".0" on 1e20 keeps a whole floating-point number from looking like an integer in a message.
// Strings are escaped again, so the decoded line break appears as \n and the message stays on one
// line.
TEST(DescribeFound, RendersEachKind) {
  EXPECT_EQ(describe_found(parse_value("null")), "null");
  EXPECT_EQ(describe_found(parse_value("false")), "boolean `false`");
  EXPECT_EQ(describe_found(parse_value("42")), "integer `42`");
  EXPECT_EQ(describe_found(parse_value("-1")), "integer `-1`");
  EXPECT_EQ(describe_found(parse_value("1e20")), "floating point `100000000000000000000.0`");
  EXPECT_EQ(describe_found(parse_value("0.1")), "floating point `0.1`");
  EXPECT_EQ(describe_found(parse_value(R"("a\"b\\c\n")")), R"(string "a\"b\\c\n")");
}

}  // namespace
}  // namespace brevanto::json
