/*
 * Checks the JSON form of a node draft in both directions. full_draft sets the fields and
 * k_full_keys lists their keys, and the field ids, the written order and the array form are all
 * held to that one table. The remaining tests cover what the writer leaves out, what the readers
 * tolerate and the exact error text for a bad value. The readers take a parsed value, so JSON text
 * goes through parse_value first.
 */
#include "domain/node_draft_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "support/json_read.hpp"

namespace brevanto {
namespace {

using testing::parse_value;
using testing::read_error_text;

// Every field present, in declaration order, so that each key and each
// member meet in one place.
ManualNodeDraft full_draft() {
  ManualNodeDraft d;
  d.protocol = "vless";
  d.server = "example.com";
  d.port = 443;
  d.name = "n";
  d.password = "pw";
  d.uuid = "u";
  d.method = "aes-128-gcm";
  d.plugin = "shadow-tls";
  d.plugin_opts = "host=a;password=b;version=3";
  // Zero here, like the false values below, is a present value. A writer that tested for truth
  // instead of presence would lose it, and the round trip would fail.
  d.alter_id = 0;
  d.security = "auto";
  d.flow = "xtls-rprx-vision";
  d.packet_encoding = "xudp";
  d.username = "user";
  d.path = "/ws";
  d.up_mbps = 100;
  // This is the largest u32, and version below is 255, the largest u8, so the round trip also
  // covers the top of both ranges.
  d.down_mbps = 4294967295u;
  d.obfs = "salamander";
  d.obfs_password = "op";
  d.congestion_control = "bbr";
  d.udp_relay_mode = "native";
  d.zero_rtt_handshake = false;
  d.psk = "psk";
  d.version = 255;
  d.user = "root";
  d.private_key = "pk";
  d.private_key_passphrase = "pp";
  d.peer_public_key = "ppk";
  d.local_address = "10.0.0.2/32,fd00::2/128";
  d.pre_shared_key = "psk2";
  d.mtu = 1420;
  d.quic = true;
  d.executable_path = "/usr/bin/tor";
  d.tls = true;
  d.sni = "sni.example";
  d.insecure = false;
  d.alpn = "h2,http/1.1";
  d.fingerprint = "chrome";
  d.reality_public_key = "rpk";
  d.reality_short_id = "sid";
  d.network = "ws";
  d.host = "h";
  d.service_name = "svc";
  d.udp = true;
  d.public_key = "pub";
  d.ip = "172.16.0.2";
  d.ipv6 = "fd01::2";
  return d;
}

// Order matters: the index of a key is its field id, its place in the written text and its place
// in the array form. A new draft field needs its key at the matching position here and a value in
// full_draft.
constexpr std::string_view k_full_keys[] = {
    "protocol",     "server",          "port",          "name",          "password",
    "uuid",         "method",          "plugin",        "pluginOpts",    "alterId",
    "security",     "flow",            "packetEncoding", "username",     "path",
    "upMbps",       "downMbps",        "obfs",          "obfsPassword",  "congestionControl",
    "udpRelayMode", "zeroRttHandshake", "psk",          "version",       "user",
    "privateKey",   "privateKeyPassphrase", "peerPublicKey", "localAddress", "preSharedKey",
    "mtu",          "quic",            "executablePath", "tls",          "sni",
    "insecure",     "alpn",            "fingerprint",   "realityPublicKey", "realityShortId",
    "network",      "host",            "serviceName",   "udp",           "publicKey",
    "ip",           "ipv6",
};

TEST(ManualNodeDraftJson, FieldIdsFollowDeclarationOrderExactly) {
  // A wrong number of keys stops the build, while the right number in the wrong order is caught by
  // the loop.
  static_assert(std::size(k_full_keys) == k_manual_node_draft_field_count);
  for (std::size_t i = 0; i < std::size(k_full_keys); ++i) EXPECT_EQ(manual_node_draft_field_id(k_full_keys[i]), i);
  // Lookup is by exact JSON key. The C++ member name alter_id is not a key, since the key is
  // alterId, and a change of case or a trailing blank also gives nullopt.
  for (auto key : {"Port", "alter_id", "plugin_opts", "PROTOCOL", "port ", ""}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(manual_node_draft_field_id(key), std::nullopt);
  }
}

TEST(ManualNodeDraftJson, FullDraftRoundTripsThroughTextValueAndArray) {
  const auto draft = full_draft();
  const auto text = node_draft_to_json(draft);
  const auto parsed = parse_value(text);

  std::vector<std::string> keys;
  auto object = json::parse_json_object_text(text);
  ASSERT_TRUE(object.has_value());
  // The keys are collected as a list in text order, so a key in the wrong place fails just as a
  // missing one does.
  for (const auto& e : object->entries) keys.push_back(e.key);
  EXPECT_EQ(keys, std::vector<std::string>(std::begin(k_full_keys), std::end(k_full_keys)));

  EXPECT_EQ(node_draft_to_value(draft), parsed);
  EXPECT_EQ(manual_node_draft_from_value(parsed), draft);

  json::Value array = json::Value::array();
  // The array form carries no keys and each element belongs to the field at its position, so the
  // values have to be pushed in k_full_keys order.
  for (auto key : k_full_keys) array.push_back(parsed.at(std::string(key)));
  EXPECT_EQ(deserialize_manual_node_draft_seq(array), draft);
}

TEST(ManualNodeDraftJson, WritesOnlyPresentFieldsAfterTheFirstThree) {
  ManualNodeDraft vless;
  vless.protocol = "vless";
  vless.server = "a.example";
  vless.port = 443;
  vless.name = "hk";
  vless.uuid = "id";
  vless.flow = "xtls-rprx-vision";
  vless.tls = true;
  vless.sni = "s";
  vless.fingerprint = "chrome";

  ManualNodeDraft zeros;  // zero and false are values, not absences
  zeros.alter_id = 0;
  zeros.mtu = 0;
  zeros.version = 0;
  zeros.up_mbps = 0;
  zeros.down_mbps = 0;
  zeros.tls = false;
  zeros.zero_rtt_handshake = false;
  zeros.quic = false;
  zeros.insecure = false;
  zeros.udp = false;

  ManualNodeDraft udp_only;
  udp_only.protocol = "trojan";
  udp_only.server = "b";
  udp_only.port = 1;
  udp_only.udp = true;

  // An empty name is present and gets written, unlike an absent one. The protocol keeps its blanks
  // and capitals, as the writer does not normalise it.
  ManualNodeDraft empty_texts;
  empty_texts.name = "";
  empty_texts.protocol = " VLess ";

  struct Case {
    std::string_view name;
    ManualNodeDraft draft;
    std::string_view text;
  };
  // Texts are compared byte for byte, which also fixes the key order. Declaration order decides,
  // not the order of assignment: zeros sets mtu before version, yet version is written first.
  const Case cases[] = {
      {"empty form", {}, R"({"protocol":"","server":"","port":0})"},
      {"vless with tls",
       vless,
       R"({"protocol":"vless","server":"a.example","port":443,"name":"hk","uuid":"id","flow":"xtls-rprx-vision",)"
       R"("tls":true,"sni":"s","fingerprint":"chrome"})"},
      {"zeros and falses",
       zeros,
       R"({"protocol":"","server":"","port":0,"alterId":0,"upMbps":0,"downMbps":0,"zeroRttHandshake":false,)"
       R"("version":0,"mtu":0,"quic":false,"tls":false,"insecure":false,"udp":false})"},
      {"udp only", udp_only, R"({"protocol":"trojan","server":"b","port":1,"udp":true})"},
      {"texts kept as sent", empty_texts, R"({"protocol":" VLess ","server":"","port":0,"name":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(node_draft_to_json(c.draft), c.text);
    // Reading the text back shows that a skipped field returns as absent and a written zero as a
    // present zero.
    EXPECT_EQ(manual_node_draft_from_value(parse_value(c.text)), c.draft);
  }
}

TEST(ManualNodeDraftJson, ReadsMissingNullAndUnknownKeysLeniently) {
  ManualNodeDraft named_empty;
  named_empty.name = "";
  ManualNodeDraft three;
  three.protocol = "ss";
  three.server = "h";
  three.port = 443;
  // 65535 is the largest u16 and must be accepted; the next test has 65536 refused.
  ManualNodeDraft edges;
  edges.port = 65535;
  edges.alter_id = 65535;

  struct Case {
    std::string_view json;
    ManualNodeDraft draft;
  };
  // Null means absent for the optional name, tls and mtu, whereas the next test refuses it for
  // server and port. A short array leaves the later fields absent. "Port" and "alter_id" count as
  // unknown keys, so their values are dropped and port stays 0.
  const Case cases[] = {
      {"{}", {}},
      {"[]", {}},
      {R"({"name":null,"tls":null,"mtu":null})", {}},
      {R"({"name":""})", named_empty},
      {R"({"Port":443,"alter_id":5,"extra":{"deep":[1,{"x":null}]},"list":[true]})", {}},
      {R"(["ss","h",443])", three},
      {R"(["ss","h",443,null,null])", three},
      {R"({"port":65535,"alterId":65535})", edges},
      {R"({"port":0})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto d = manual_node_draft_from_value(parse_value(c.json));
    // The assertion leaves the whole test, not just this case, because *d below may not be read
    // without a value.
    ASSERT_TRUE(d.has_value()) << d.error().text;
    EXPECT_EQ(*d, c.draft);
  }
}

TEST(ManualNodeDraftJson, RefusesBadValuesWithTheReaderTexts) {
  // Three values and the nulls for i = 3 to 47 make 48 elements, one more than the 47 fields.
  std::string long_array = R"(["a","b",1)";
  for (int i = 3; i < 48; ++i) long_array += ",null";
  long_array += "]";
  // Five values and 43 nulls make 48 again, but index 4, the password, is a number. The expected
  // error names that number and not the length, so elements are read before the surplus one is
  // reported.
  std::string long_array_bad_password = R"(["a","b",1,null,5)";
  for (int i = 5; i < 48; ++i) long_array_bad_password += ",null";
  long_array_bad_password += "]";

  struct Case {
    std::string_view json, error;
  };
  // A wrong kind of value gives "invalid type", while an integer outside the field's range gives
  // "invalid value". A number written with a fraction or an exponent counts as floating point even
  // when whole, so 443.0 and 4.43e2 are both refused and both shown as `443.0`.
  const Case cases[] = {
      {R"("vless")", R"(invalid type: string "vless", expected struct ManualNodeDraft)"},
      {"null", "invalid type: null, expected struct ManualNodeDraft"},
      {"7", "invalid type: integer `7`, expected struct ManualNodeDraft"},
      {R"({"server":null})", "invalid type: null, expected a string"},
      {R"({"protocol":1})", "invalid type: integer `1`, expected a string"},
      {R"({"port":null})", "invalid type: null, expected u16"},
      {R"({"port":"443"})", R"(invalid type: string "443", expected u16)"},
      {R"({"port":443.0})", "invalid type: floating point `443.0`, expected u16"},
      {R"({"port":4.43e2})", "invalid type: floating point `443.0`, expected u16"},
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"tls":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"udp":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"sni":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"version":256})", "invalid value: integer `256`, expected u8"},
      {R"({"mtu":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"upMbps":"10"})", R"(invalid type: string "10", expected u32)"},
      {R"({"alterId":[]})", "invalid type: sequence, expected u16"},
      {R"({"downMbps":{}})", "invalid type: map, expected u32"},
      {long_array, "invalid length 48, expected fewer elements in array"},
      {long_array_bad_password, "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_error_text(manual_node_draft_from_value(parse_value(c.json))), c.error);
  }
}

TEST(ManualNodeDraftJson, EachFormReaderTakesOnlyItsForm) {
  // manual_node_draft_from_value takes objects and arrays alike, but these two readers each refuse
  // the other's container.
  EXPECT_EQ(read_error_text(deserialize_manual_node_draft_map(parse_value("[]"))),
            "invalid type: sequence, expected struct ManualNodeDraft");
  EXPECT_EQ(read_error_text(deserialize_manual_node_draft_seq(parse_value("{}"))),
            "invalid type: map, expected struct ManualNodeDraft");

  // The result has two layers: the outer one tells whether reading succeeded, the inner one
  // whether there is a draft. Null is a success without a draft here, though the plain reader
  // refuses it. Both layers have to be checked before the draft is used.
  auto none = optional_manual_node_draft_from_value(parse_value("null"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
  auto some = optional_manual_node_draft_from_value(parse_value(R"({"port":1})"));
  ASSERT_TRUE(some.has_value() && some->has_value());
  EXPECT_EQ((*some)->port, 1);
  EXPECT_EQ(read_error_text(optional_manual_node_draft_from_value(parse_value("true"))),
            "invalid type: boolean `true`, expected struct ManualNodeDraft");
}

}  // namespace
}  // namespace brevanto
