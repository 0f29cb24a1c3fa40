/*
 * Pins how loosely typed JSON fields are turned into typed values. The json_first readers take a
 * list of alternative keys and answer the first value they can use, or nothing, so an unusable
 * value never hides a good one under a later key. Other readers take a whole array or object and
 * drop the items they cannot use. The sing-box TLS and transport readers are checked at the end,
 * with their defaults, alternative spellings and refusals.
 */
#include "subscription/json_fields.hpp"

#include <gtest/gtest.h>

#include "support/json_read.hpp"

namespace brevanto::subscription {
namespace {

using testing::parse_value;
using Texts = std::vector<std::string>;

// Numbers and booleans become text, while null, arrays and empty text are passed over. A single
// space is not empty and is returned as it is. A top-level array has no keys, so "0" does not act
// as an index.
TEST(JsonFirstText, TakesTheFirstNonEmptyScalar) {
  const auto v = parse_value(R"({"tag":"","name":"n","num":7,"flag":true,"nul":null,"sp":" ","f":1.5,"arr":[1]})");
  EXPECT_EQ(json_first_text(v, {"tag", "name"}), "n");
  EXPECT_EQ(json_first_text(v, {"nul", "num"}), "7");
  EXPECT_EQ(json_first_text(v, {"flag"}), "true");
  EXPECT_EQ(json_first_text(v, {"sp"}), " ");
  EXPECT_EQ(json_first_text(v, {"f"}), "1.5");
  EXPECT_EQ(json_first_text(v, {"arr", "missing"}), std::nullopt);
  EXPECT_EQ(json_first_text(parse_value("[1]"), {"0"}), std::nullopt);
}

// The two widths differ in strictness. The 16-bit reader wants the whole text to be a number, with
// an optional plus sign, and refuses blanks, hex and 443.0. The 32-bit reader takes the leading
// digits and ignores what follows, so "100 Mbps" gives 100, but "Mbps 100" gives nothing. Values
// out of range are refused, not wrapped: 4294967295 passes and 4294967296 does not.
TEST(JsonFirstNumbers, AcceptOnlyWhatFits) {
  const auto v =
      parse_value(R"({"a":0,"b":443,"c":65535,"d":"443","e":"+443","f":65536,"g":-1,"h":443.0,"i":" 443","j":"443 ",)"
                  R"("k":"0x1bb","l":"+","m":"","n":"100 Mbps","o":"007","p":"Mbps 100","q":-5,"r":4294967296,)"
                  R"("s":4294967295,"t":"99999999999"})");
  for (std::string_view key : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(json_first_u16(v, {key}).has_value()) << key;
  EXPECT_EQ(json_first_u16(v, {"e"}), 443);
  for (std::string_view key : {"f", "g", "h", "i", "j", "k", "l", "m"})
    EXPECT_EQ(json_first_u16(v, {key}), std::nullopt) << key;
  EXPECT_EQ(json_first_u16(v, {"f", "b"}), 443);  // an unusable value lets the next key decide

  EXPECT_EQ(json_first_u32(v, {"n"}), 100u);
  EXPECT_EQ(json_first_u32(v, {"o"}), 7u);
  EXPECT_EQ(json_first_u32(v, {"s"}), 4294967295u);
  for (std::string_view key : {"p", "q", "r", "t", "h"}) EXPECT_EQ(json_first_u32(v, {key}), std::nullopt) << key;
}

// Words are matched without regard to case, and a nonzero integer, even -3, is true. An unknown
// word such as "on" gives no answer instead of false, which leaves the choice to the caller. So do
// the fraction 0.5 and 18446744073709551615, which exceeds a signed 64-bit integer.
TEST(JsonFirstBool, ReadsBooleansWordsAndIntegers) {
  const auto v = parse_value(
      R"({"a":"YES","b":"True","c":1,"d":"no","e":"0","f":0,"g":"on","h":"","i":0.5,"j":-3,"k":18446744073709551615})");
  for (std::string_view key : {"a", "b", "c", "j"}) EXPECT_EQ(json_first_bool(v, {key}), true) << key;
  for (std::string_view key : {"d", "e", "f"}) EXPECT_EQ(json_first_bool(v, {key}), false) << key;
  for (std::string_view key : {"g", "h", "i", "k"}) EXPECT_EQ(json_first_bool(v, {key}), std::nullopt) << key;
}

TEST(JsonFirstTextList, SplitsTextsAndKeepsArrayItems) {
  const auto v = parse_value(R"({"a":"h2, http/1.1;;","b":["a",null,3,""],"c":[],"d":",;\n","e":"x"})");
  // Text is split at commas and semicolons, and blanks and empty pieces go. Array items are taken
  // as they stand, so an empty text survives there while null is dropped.
  EXPECT_EQ(json_first_text_list(v, {"a"}), (Texts{"h2", "http/1.1"}));
  EXPECT_EQ(json_first_text_list(v, {"b"}), (Texts{"a", "3", ""}));
  // An empty array and a text of nothing but separators both count as unusable, so the third key
  // decides.
  EXPECT_EQ(json_first_text_list(v, {"c", "d", "e"}), (Texts{"x"}));
}

TEST(JsonWholeValueReaders, DropWhatTheyCannotUse) {
  // Bytes must be JSON integers from 0 to 255. The text "7" and the float 1.0 are dropped along
  // with 256 and -1, and the rest of the list is still used.
  EXPECT_EQ(json_reserved_bytes(parse_value(R"([0,255,256,-1,"7",1.0])")), (std::vector<std::uint8_t>{0, 255}));
  EXPECT_TRUE(json_reserved_bytes(parse_value("[]")).empty());
  EXPECT_EQ(json_header_map(parse_value(R"({"Host":"h","b":false,"c":[1],"d":null})")),
            (std::map<std::string, std::string>{{"Host", "h"}, {"b", "false"}}));
  EXPECT_EQ(json_scalar_texts(parse_value(R"(["a",{},2])")), (Texts{"a", "2"}));
}

// Without a tls object the protocol's default decides, and an explicit enabled flag overrides that
// default either way. When TLS ends up off, a present object still gives a TlsConfig, but without
// its server name, whereas an absent one gives nullopt. An empty server_name lets sni take over. A
// reality block with enabled false loses its key.
TEST(ReadSingboxTls, FollowsTheDefaultAndTheEnabledFlag) {
  struct Case {
    std::string_view outbound;
    bool on_by_default;
    std::optional<TlsConfig> tls;
  };
  const Case cases[] = {
      {"{}", false, std::nullopt},
      {"{}", true, TlsConfig{.enabled = true}},
      {R"({"tls":"yes"})", true, TlsConfig{.enabled = true}},
      {R"({"tls":{"server_name":"s"}})", false, TlsConfig{}},
      {R"({"tls":{"enabled":false,"server_name":"s"}})", true, TlsConfig{}},
      {R"({"tls":{"enabled":"1","server_name":"","sni":"s","insecure":"no","alpn":"h2,h3",)"
       R"("utls":{"enabled":false,"fingerprint":"chrome"},"reality":{"public_key":"pk","short_id":"id"}}})",
       false,
       TlsConfig{.enabled = true,
                 .server_name = "s",
                 .insecure = false,
                 .alpn = Texts{"h2", "h3"},
                 .utls_fingerprint = "chrome",
                 .reality_public_key = "pk",
                 .reality_short_id = "id"}},
      {R"({"tls":{"reality":{"enabled":false,"public_key":"pk"}}})", true, TlsConfig{.enabled = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outbound);
    EXPECT_EQ(read_singbox_tls(parse_value(c.outbound), c.on_by_default), c.tls);
  }
}

TEST(ReadSingboxTransport, ReadsEachTypeAndRefusesOthers) {
  struct Case {
    std::string_view outbound;
    // Absent when the outbound has no transport object, which differs from an object without a
    // type: that one is read as TCP.
    std::optional<Transport> transport;
  };
  // Type names ignore case and have aliases, such as WebSocket for ws and h2 for http, and keys
  // may be spelled max-early-data or serviceName. Headers that are not an object are ignored. An
  // empty host text becomes a list with one empty item, an empty array an empty list.
  const Case cases[] = {
      {"{}", std::nullopt},
      {R"({"transport":"ws"})", std::nullopt},
      {R"({"transport":{}})", transport::Tcp{}},
      {R"({"transport":{"type":"TCP"}})", transport::Tcp{}},
      {R"({"transport":{"type":"WebSocket","path":"/w","headers":"h","max-early-data":2048}})",
       transport::Ws{.path = "/w", .max_early_data = 2048}},
      {R"({"transport":{"type":"ws","headers":{"Host":"h","n":1}}})",
       transport::Ws{.headers = std::map<std::string, std::string>{{"Host", "h"}, {"n", "1"}}}},
      {R"({"transport":{"type":"grpc","serviceName":"svc"}})", transport::Grpc{.service_name = "svc"}},
      {R"({"transport":{"type":"h2","host":"","path":"/p"}})", transport::Http{.path = "/p", .host = Texts{""}}},
      {R"({"transport":{"type":"http","host":[]}})", transport::Http{.host = Texts{}}},
      {R"({"transport":{"type":"http-upgrade","host":"h","path":"/u"}})",
       transport::HttpUpgrade{.path = "/u", .host = "h"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outbound);
    const auto read = read_singbox_transport(parse_value(c.outbound));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.transport);
  }
  // Read as TCP, a transport the node does not model would carry nothing.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"transport":{"type":"QUIC","path":"/q"}})", "unsupported transport: quic"},
      {R"({"transport":{"type":"kcp"}})", "unsupported transport: kcp"},
  };
  for (const auto& [outbound, reason] : refused) {
    SCOPED_TRACE(outbound);
    const auto read = read_singbox_transport(parse_value(outbound));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), reason);
  }
}

}  // namespace
}  // namespace brevanto::subscription
