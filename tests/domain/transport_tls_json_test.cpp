/*
 * Checks the JSON reading and writing of transports, TLS settings and ShadowTLS options. Small
 * helpers turn a value into its exact text, and the tests compare that text, the JSON value and
 * the value read back. The error tables push each input through the reader and then compare either
 * the error text or the text written back, so one column serves both outcomes. Together they fix
 * which fields may be absent, how the array forms count their elements and how each wrong type is
 * worded.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/node_json.hpp"
#include "json/text_writer.hpp"
#include "support/json_read.hpp"

namespace brevanto {
namespace {

using testing::parse_value;
using testing::read_error_text;

// Uses a new writer for each call, so no text carries over between cases. The two helpers below do
// the same for their types.
std::string transport_text(const Transport& t) {
  json::TextWriter w;
  serialize_transport_json(w, t);
  return w.take();
}

std::string tls_text(const TlsConfig& t) {
  json::TextWriter w;
  serialize_tls_config_json(w, t);
  return w.take();
}

std::string shadow_tls_text(const ShadowTlsOpts& o) {
  json::TextWriter w;
  serialize_shadow_tls_opts_json(w, o);
  return w.take();
}

// Pairs each variant with the one text it must produce, then goes through the JSON value and back
// to an equal transport. Variants with no fields set must write just their type tag.
TEST(TransportJson, EveryVariantRoundTripsAndWritesPresentFieldsInOrder) {
  using namespace transport;
  struct Case {
    Transport transport;
    std::string_view text;
  };
  // Absent and empty are different: an unset path gets no key, while an empty path, header map or
  // host list is written as empty. Headers come out in byte order, so "Host" precedes "User-Agent"
  // and "host" comes last, and keys that differ only in case both survive. Host lists keep their
  // order and duplicates. The xhttp extra is a string that happens to hold JSON, so its quotes are
  // escaped.
  const Case cases[] = {
      {Tcp{}, R"({"type":"tcp"})"},
      {Ws{}, R"({"type":"ws"})"},
      {Ws{.path = "/ws", .headers = {{{"User-Agent", "x"}, {"Host", "h"}, {"host", "l"}}}, .max_early_data = 4294967295u},
       R"({"type":"ws","path":"/ws","headers":{"Host":"h","User-Agent":"x","host":"l"},"max_early_data":4294967295})"},
      {Ws{.path = "", .headers = std::map<std::string, std::string>{}}, R"({"type":"ws","path":"","headers":{}})"},
      {Grpc{.service_name = "svc"}, R"({"type":"grpc","service_name":"svc"})"},
      {transport::Http{.path = "/", .host = {{"a.com", "b.com", "a.com"}}},
       R"({"type":"http","path":"/","host":["a.com","b.com","a.com"]})"},
      {transport::Http{.host = std::vector<std::string>{}}, R"({"type":"http","host":[]})"},
      {HttpUpgrade{.path = "/up", .host = "h.com"}, R"({"type":"httpupgrade","path":"/up","host":"h.com"})"},
      {Xhttp{.path = "/x", .host = "h", .mode = "packet-up", .extra = R"({"a":1})"},
       R"({"type":"xhttp","path":"/x","host":"h","mode":"packet-up","extra":"{\"a\":1}"})"},
      {TcpHttp{}, R"({"type":"tcp-http"})"},
      {TcpHttp{.method = "POST", .path = {{"/a", "/b"}}, .host = {{"h.com"}}},
       R"({"type":"tcp-http","method":"POST","path":["/a","/b"],"host":["h.com"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(transport_text(c.transport), c.text);
    const auto value = transport_to_value(c.transport);
    EXPECT_EQ(value, parse_value(c.text));
    auto back = transport_from_content(value);
    // Ends the test before the dereference below if the value could not be read back.
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, c.transport);
  }
}

TEST(TransportJson, ReadsTheTagAndFieldsWithTheirErrors) {
  // The list follows the variant index order that integer tags use: ws is 1 and tcp-http, the
  // last, is 6. Adding or moving a variant changes this text and the index rows alike.
  const std::string names = "one of `tcp`, `ws`, `grpc`, `http`, `httpupgrade`, `xhttp`, `tcp-http`";
  struct Case {
    std::string_view name, json;
    std::string error_or_written;  // the error, or the text written back
  };
  // Tags are matched with exact case, unlike the kinds of subscription sources. Keys that belong
  // to other variants are ignored whatever their type, so tcp accepts a numeric host. In the array
  // form the length leaves out the tag: ["grpc"] counts as 0 and ["grpc","s",1] as 2. Optional
  // fields still need their slot there, so an xhttp array with two of its four values is refused.
  const Case cases[] = {
      {"tcp ignores other keys", R"({"type":"tcp","path":"/x","host":5})", R"({"type":"tcp"})"},
      {"grpc drops a key it does not have", R"({"type":"grpc","path":"/p","service_name":"s"})",
       R"({"type":"grpc","service_name":"s"})"},
      {"integer tag is the index", R"({"type":1,"path":"/w"})", R"({"type":"ws","path":"/w"})"},
      {"nulls read as absent", R"({"type":"ws","path":null,"headers":null,"max_early_data":null})", R"({"type":"ws"})"},
      {"tag in capitals", R"({"type":"WS"})", "unknown variant `WS`, expected " + names},
      {"capitalised tag", R"({"type":"Ws"})", "unknown variant `Ws`, expected " + names},
      {"no tag", R"({"path":"/"})", "missing field `type`"},
      {"integer tag of the last variant", R"({"type":6,"host":["h"]})", R"({"type":"tcp-http","host":["h"]})"},
      {"tag past the last index", R"({"type":7})", "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"boolean tag", R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
      {"wrong kind", "5", "invalid type: integer `5`, expected internally tagged enum Transport"},
      {"empty array", "[]", "missing field `type`"},
      {"max_early_data too large", R"({"type":"ws","max_early_data":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"max_early_data negative", R"({"type":"ws","max_early_data":-1})", "invalid value: integer `-1`, expected u32"},
      {"max_early_data with a fraction", R"({"type":"ws","max_early_data":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {"headers not a map", R"({"type":"ws","headers":["a"]})", "invalid type: sequence, expected a map"},
      {"header value not a string", R"({"type":"ws","headers":{"a":1}})", "invalid type: integer `1`, expected a string"},
      {"http host as one string", R"({"type":"http","host":"a.com"})",
       "invalid type: string \"a.com\", expected a sequence"},
      {"httpupgrade host as a list", R"({"type":"httpupgrade","host":["a.com"]})",
       "invalid type: sequence, expected a string"},
      {"xhttp extra as an object", R"({"type":"xhttp","extra":{"a":1}})", "invalid type: map, expected a string"},
      {"array form", R"(["ws","/p",null,8])", R"({"type":"ws","path":"/p","max_early_data":8})"},
      {"array form too short", R"(["grpc"])", "invalid length 0, expected struct variant Transport::Grpc with 1 element"},
      {"array form too long", R"(["grpc","s",1])", "invalid length 2, expected 1 element in sequence"},
      {"xhttp array too short", R"(["xhttp","/p","h"])",
       "invalid length 2, expected struct variant Transport::Xhttp with 4 elements"},
      {"tcp takes nothing after the tag", R"(["tcp",1])", "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = transport_from_content(parse_value(c.json));
    // Writing a success back as text lets one comparison cover both outcomes. A row that should
    // fail but is accepted shows the text it produced in place of the error.
    EXPECT_EQ(r ? transport_text(*r) : r.error().text, c.error_or_written);
  }
}

// Only enabled is written in every row; the other fields appear when they hold a value.
TEST(TlsConfigJson, RoundTripsAndLeavesAbsentFieldsOut) {
  const TlsConfig full{.enabled = true, .server_name = "sni", .insecure = true, .alpn = {{"h2", "http/1.1"}},
                       .utls_fingerprint = "chrome", .reality_public_key = "pk", .reality_short_id = "ab"};
  struct Case {
    TlsConfig tls;
    std::string_view text;
  };
  // An insecure of false that was set explicitly is written, while an unset one is left out, so
  // the two must not be folded into a plain flag. The same goes for an empty alpn list and an
  // absent one.
  const Case cases[] = {
      {full,
       R"({"enabled":true,"server_name":"sni","insecure":true,"alpn":["h2","http/1.1"],"utls_fingerprint":"chrome","reality_public_key":"pk","reality_short_id":"ab"})"},
      {TlsConfig{}, R"({"enabled":false})"},
      {TlsConfig{.alpn = std::vector<std::string>{}}, R"({"enabled":false,"alpn":[]})"},
      {TlsConfig{.insecure = false}, R"({"enabled":false,"insecure":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tls_text(c.tls), c.text);
    const auto value = tls_config_to_value(c.tls);
    EXPECT_EQ(value, parse_value(c.text));
    auto back = tls_config_from_map(value);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, c.tls);
  }
}

// Here enabled is the one required field, and it refuses null, strings and a missing key. The
// optional fields take null as absent but do not convert types: an insecure of 1 is an error, not
// true.
TEST(TlsConfigJson, ReadsByTheRecordsRules) {
  struct Case {
    std::string_view name, json, error_or_written;
  };
  // The array form needs all seven slots, even though six may be null. So [true] is refused with
  // length 1, and an eighth element is refused as well. This is stricter than the subscription
  // arrays, which may stop after the required values.
  const Case cases[] = {
      {"unknown key dropped", R"({"enabled":false,"alpn":[],"sni":"x"})", R"({"enabled":false,"alpn":[]})"},
      {"nulls read as absent", R"({"enabled":true,"server_name":null,"insecure":null,"alpn":null})",
       R"({"enabled":true})"},
      {"no enabled", R"({"server_name":"a"})", "missing field `enabled`"},
      {"enabled null", R"({"enabled":null})", "invalid type: null, expected a boolean"},
      {"enabled as a string", R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"insecure as a number", R"({"enabled":true,"insecure":1})", "invalid type: integer `1`, expected a boolean"},
      {"alpn as one string", R"({"enabled":true,"alpn":"h2"})", "invalid type: string \"h2\", expected a sequence"},
      {"alpn with a number", R"({"enabled":true,"alpn":["h2",1]})", "invalid type: integer `1`, expected a string"},
      {"wrong kind", R"("tls")", "invalid type: string \"tls\", expected struct TlsConfig"},
      {"array form", R"([true,"sni",null,null,null,null,null])", R"({"enabled":true,"server_name":"sni"})"},
      {"array form too short", "[true]", "invalid length 1, expected struct TlsConfig with 7 elements"},
      {"array form too long", "[true,null,null,null,null,null,null,1]", "invalid length 8, expected 7 elements in sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tls_config_from_map(parse_value(c.json));
    EXPECT_EQ(r ? tls_text(*r) : r.error().text, c.error_or_written);
  }
}

// The version is checked for its range only: 0, 3 and 7 all pass because they fit in a u8, and 256
// is the first value past it. Code that uses the result cannot count on a particular version.
TEST(ShadowTlsOptsJson, ReadsAnyU8VersionAndReportsMissingFieldsInOrder) {
  struct Case {
    std::string_view name, json, error_or_written;
  };
  // Missing fields are named in record order, so {} reports host although password and version are
  // missing too. A null fingerprint is dropped when written back, but in the array form its slot
  // must still be there, which is why three elements fail and four with a trailing null pass.
  const Case cases[] = {
      {"all fields", R"({"host":"h","password":"p","version":3,"fingerprint":"chrome"})",
       R"({"host":"h","password":"p","version":3,"fingerprint":"chrome"})"},
      {"version 0", R"({"host":"h","password":"p","version":0,"fingerprint":null})",
       R"({"host":"h","password":"p","version":0})"},
      {"version 7", R"({"host":"h","password":"p","version":7})", R"({"host":"h","password":"p","version":7})"},
      {"no version", R"({"host":"h","password":"p"})", "missing field `version`"},
      {"empty object", "{}", "missing field `host`"},
      {"version too large", R"({"host":"h","password":"p","version":256})", "invalid value: integer `256`, expected u8"},
      {"version null", R"({"host":"h","password":"p","version":null})", "invalid type: null, expected u8"},
      {"wrong kind", "1", "invalid type: integer `1`, expected struct ShadowTlsOpts"},
      {"array form", R"(["h","p",2,null])", R"({"host":"h","password":"p","version":2})"},
      {"array form too short", R"(["h","p",2])", "invalid length 3, expected struct ShadowTlsOpts with 4 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = shadow_tls_opts_from_map(parse_value(c.json));
    EXPECT_EQ(r ? shadow_tls_text(*r) : r.error().text, c.error_or_written);
    // On failure the expected column holds an error message and not JSON, so it may be parsed only
    // for rows that were read.
    if (r) {
      EXPECT_EQ(shadow_tls_opts_to_value(*r), parse_value(c.error_or_written));
    }
  }
}

}  // namespace
}  // namespace brevanto
