/*
 * Pins the JSON form of ProtocolConfig, a tagged union whose `protocol` entry selects the variant.
 * Configs are written through a text writer and a value writer that must agree, and read back by
 * protocol_config_from_content from either an object or an array that starts with the tag. The
 * tables cover the exact output, the choice of variant, the kind and range of each field, the
 * defaults and omissions, and the exact error messages. Those messages also fix the order of
 * checks: the tag first, then the values present, then the missing fields. A last test covers the
 * normalising of packet encoding names, which reading does not do.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/node_json.hpp"
#include "json/text_writer.hpp"
#include "support/json_read.hpp"
#include "support/sample_nodes.hpp"

namespace brevanto {
namespace {

using testing::parse_value;
using testing::read_error_text;

// Gives the text form of one config. Each call uses a fresh writer, so the result holds that
// config alone and can be compared with a whole literal.
std::string config_text(const ProtocolConfig& c) {
  json::TextWriter w;
  serialize_protocol_config_json(w, c);
  return w.take();
}

TEST(ProtocolConfigJson, EveryVariantRoundTripsThroughValueAndText) {
  auto configs = testing::full_configs();
  const auto minimal = testing::minimal_configs();
  // Appending the minimal configs to the full ones lets a single loop check both sets.
  configs.insert(configs.end(), minimal.begin(), minimal.end());
  for (const auto& c : configs) {
    const auto text = config_text(c);
    SCOPED_TRACE(text);
    const auto value = protocol_config_to_value(c);
    // Both writers carry the same entries.
    EXPECT_EQ(parse_value(text), value);
    // The tag has to be the first entry of the text. Comparing parsed values would not show a
    // change of order, so the text itself is checked.
    EXPECT_TRUE(text.starts_with(R"({"protocol":")"));
    auto from_value = protocol_config_from_content(value);
    // ASSERT leaves the test on failure, which keeps the dereference below from touching a result
    // that holds no config.
    ASSERT_TRUE(from_value.has_value()) << from_value.error().text;
    EXPECT_EQ(*from_value, c);
    auto from_text = protocol_config_from_content(parse_value(text));
    ASSERT_TRUE(from_text.has_value()) << from_text.error().text;
    EXPECT_EQ(*from_text, c);
  }
}

// Fields not named in an initializer keep their member defaults, so each row shows what the writer
// does with a default as well as with a value that was set.
TEST(ProtocolConfigJson, WritesEntriesInDeclarationOrderWithTheirOmissions) {
  using namespace proto;
  struct Case {
    ProtocolConfig config;
    std::string_view text;
  };
  // Plain fields are written even at their default: vmess gets alter_id 0 and security auto, and
  // naive gets quic false. Optionals are left out only when absent, so an empty flow, an mtu of 0
  // and a snell reuse of false all appear. Empty lists differ by variant: wireguard writes
  // local_address and reserved as [], while ssh drops an empty host_key, and tor writes no
  // extra_args.
  const Case cases[] = {
      {Unknown{}, R"({"protocol":"unknown"})"},
      {Vmess{.uuid = "u"}, R"({"protocol":"vmess","uuid":"u","alter_id":0,"security":"auto"})"},
      {Vless{.uuid = "u", .flow = ""}, R"({"protocol":"vless","uuid":"u","flow":"","packet_encoding":"xudp"})"},
      {Shadowsocks{.method = "m", .password = "p"}, R"({"protocol":"shadowsocks","method":"m","password":"p"})"},
      {Tuic{.uuid = "u", .password = "p", .congestion_control = "bbr"},
       R"({"protocol":"tuic","uuid":"u","password":"p","congestion_control":"bbr","zero_rtt_handshake":false})"},
      {Masque{.private_key = "a", .public_key = "b", .mtu = 1280},
       R"({"protocol":"masque","private_key":"a","public_key":"b","mtu":1280})"},
      {Hysteria{.auth = ""}, R"({"protocol":"hysteria","auth":"","auth_base64":false})"},
      {Naive{.username = "u", .password = "p"}, R"({"protocol":"naive","username":"u","password":"p","quic":false})"},
      {Socks5{}, R"({"protocol":"socks5"})"},
      {Http{.path = ""}, R"({"protocol":"http","path":""})"},
      {Ssh{.user = "u"}, R"({"protocol":"ssh","user":"u"})"},
      {Tor{.executable_path = "t"}, R"({"protocol":"tor","executable_path":"t"})"},
      {WireGuard{.private_key = "a", .peer_public_key = "b", .mtu = 0},
       R"({"protocol":"wireguard","local_address":[],"private_key":"a","peer_public_key":"b","reserved":[],"mtu":0})"},
      {Snell{.psk = "k", .version = 3, .reuse = false}, R"({"protocol":"snell","psk":"k","version":3,"reuse":false})"},
      {ShadowTls{.version = 0}, R"({"protocol":"shadowtls","version":0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_text(c.config), c.text);
  }
}

TEST(ProtocolConfigJson, ChoosesTheVariantByTagWithTheUnionsErrors) {
  // The names stand in index order, starting at 0, so their order also gives the meaning of an
  // integer tag. Adding or moving a variant changes this text and the numbers in the table below.
  const std::string all_tags =
      "one of `unknown`, `shadowsocks`, `vmess`, `vless`, `trojan`, `hysteria2`, `tuic`, `socks5`, `http`, "
      "`hysteria`, `shadowtls`, `ssh`, `naive`, `tor`, `wireguard`, `anytls`, `snell`, `masque`";
  struct Case {
    std::string_view name, json;
    // Owns its text, unlike the views beside it, because several messages are joined with all_tags
    // at run time and a view of such a temporary would dangle.
    std::string error;
    Protocol protocol = Protocol::Unknown;  // of the variant read, when it succeeds
  };
  // A tag may be an exact name or an index: with unknown at 0, index 2 is vmess and 17 is masque,
  // so 18 is the first one out of range. A negative integer or the double 2.0 is refused as the
  // wrong type, not as a bad index. The tag is settled before any field is looked at, so `nope` is
  // reported although alter_id is wrong too.
  const Case cases[] = {
      {"unknown ignores every other entry", R"({"protocol":"unknown","uuid":1,"raw":{"a":[1]}})", "<ok>"},
      {"array of the tag alone", R"(["unknown"])", "<ok>"},
      {"unknown takes nothing after the tag", R"(["unknown", 1])", "invalid length 1, expected 0 elements in sequence"},
      {"tag in other capitals", R"({"protocol":"VMess","uuid":"u"})", "unknown variant `VMess`, expected " + all_tags},
      {"abbreviated tag", R"({"protocol":"ss"})", "unknown variant `ss`, expected " + all_tags},
      {"empty tag", R"({"protocol":""})", "unknown variant ``, expected " + all_tags},
      {"integer tag is the index", R"({"protocol":2,"uuid":"u"})", "<ok>", Protocol::Vmess},
      {"index 0", R"({"protocol":0})", "<ok>"},
      {"index past the last", R"({"protocol":18})", "invalid value: integer `18`, expected variant index 0 <= i < 18"},
      {"negative tag", R"({"protocol":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {"whole double tag", R"({"protocol":2.0})", "invalid type: floating point `2.0`, expected variant identifier"},
      {"null tag", R"({"protocol":null})", "invalid type: null, expected variant identifier"},
      {"no tag", R"({"uuid":"u"})", "missing field `protocol`"},
      {"empty object", "{}", "missing field `protocol`"},
      {"tag key in capitals", R"({"Protocol":"vmess"})", "missing field `protocol`"},
      {"empty array", "[]", "missing field `protocol`"},
      {"other kinds", R"("vmess")", "invalid type: string \"vmess\", expected internally tagged enum ProtocolConfig"},
      {"null", "null", "invalid type: null, expected internally tagged enum ProtocolConfig"},
      {"bad tag before bad fields", R"({"protocol":"nope","alter_id":"x"})", "unknown variant `nope`, expected " + all_tags},
      {"last variant by name", R"({"protocol":"masque","private_key":"a","public_key":"b"})", "<ok>", Protocol::Masque},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = protocol_config_from_content(parse_value(c.json));
    // For a successful read read_error_text gives "<ok>", so one column can hold both outcomes.
    EXPECT_EQ(read_error_text(r), c.error);
    // There is a variant to inspect only after a successful read; the rows that expect an error
    // leave the protocol column at its default.
    if (r) {
      EXPECT_EQ(protocol_of(*r), c.protocol);
    }
  }
}

// Separates two kinds of refusal: "invalid type" for a JSON value of the wrong kind, and "invalid
// value" for an integer outside the range of the field.
TEST(ProtocolConfigJson, ReadsVariantFieldsByTheirKinds) {
  struct Case {
    std::string_view name, json, error;
  };
  // The ranges are tried at their edges: 65535 fits u16 and 65536 does not, 255 fits u8 and 256
  // does not. Nothing is converted, so "10", 3.0 and a 1 given for a boolean are all refused. Null
  // counts as absent only for optionals such as down_mbps; a field that merely has a default, such
  // as alter_id or quic, rejects it. Missing fields are reported in declaration order, and only
  // after the entries present have been read: tuic with a bad zero_rtt_handshake and no uuid
  // reports the boolean.
  const Case cases[] = {
      {"alter_id at the top of u16", R"({"protocol":"vmess","uuid":"u","alter_id":65535})", "<ok>"},
      {"alter_id too large", R"({"protocol":"vmess","uuid":"u","alter_id":65536})",
       "invalid value: integer `65536`, expected u16"},
      {"alter_id negative", R"({"protocol":"vmess","uuid":"u","alter_id":-1})",
       "invalid value: integer `-1`, expected u16"},
      {"alter_id as a string", R"({"protocol":"vmess","uuid":"u","alter_id":"0"})",
       "invalid type: string \"0\", expected u16"},
      {"alter_id with a fraction", R"({"protocol":"vmess","uuid":"u","alter_id":1.5})",
       "invalid type: floating point `1.5`, expected u16"},
      {"alter_id null is not absent", R"({"protocol":"vmess","uuid":"u","alter_id":null})",
       "invalid type: null, expected u16"},
      {"shadowsocks reports method first", R"({"protocol":"shadowsocks"})", "missing field `method`"},
      {"shadowsocks without password", R"({"protocol":"shadowsocks","method":"m"})", "missing field `password`"},
      {"bad shadow_tls inside shadowsocks", R"({"protocol":"shadowsocks","method":"m","password":"p","shadow_tls":{}})",
       "missing field `host`"},
      {"keys of other variants are skipped", R"({"protocol":"trojan","password":"p","uuid":[],"method":{},"alterId":1})",
       "<ok>"},
      {"null text is not absent", R"({"protocol":"hysteria","auth":null})", "invalid type: null, expected a string"},
      {"u32 at its top", R"({"protocol":"hysteria2","password":"p","up_mbps":4294967295,"down_mbps":null})", "<ok>"},
      {"u32 too large", R"({"protocol":"hysteria2","password":"p","up_mbps":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 negative", R"({"protocol":"masque","private_key":"a","public_key":"b","mtu":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"u32 as digits", R"({"protocol":"hysteria2","password":"p","up_mbps":"10"})",
       "invalid type: string \"10\", expected u32"},
      {"boolean as a string", R"({"protocol":"naive","username":"u","password":"p","quic":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"boolean as a number", R"({"protocol":"naive","username":"u","password":"p","quic":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"defaulted boolean null", R"({"protocol":"naive","username":"u","password":"p","quic":null})",
       "invalid type: null, expected a boolean"},
      {"naive reports username first", R"({"protocol":"naive"})", "missing field `username`"},
      {"naive without password", R"({"protocol":"naive","username":"u"})", "missing field `password`"},
      {"tuic without both", R"({"protocol":"tuic"})", "missing field `uuid`"},
      {"masque without both", R"({"protocol":"masque"})", "missing field `private_key`"},
      {"value errors come before missing fields", R"({"protocol":"tuic","zero_rtt_handshake":0})",
       "invalid type: integer `0`, expected a boolean"},
      {"shadowtls without version", R"({"protocol":"shadowtls","password":"p"})", "missing field `version`"},
      {"u8 at its top", R"({"protocol":"shadowtls","version":255})", "<ok>"},
      {"u8 too large", R"({"protocol":"shadowtls","version":256})", "invalid value: integer `256`, expected u8"},
      {"u8 negative", R"({"protocol":"snell","psk":"k","version":-1})", "invalid value: integer `-1`, expected u8"},
      {"u8 whole double", R"({"protocol":"shadowtls","version":3.0})", "invalid type: floating point `3.0`, expected u8"},
      {"u8 as a string", R"({"protocol":"shadowtls","version":"3"})", "invalid type: string \"3\", expected u8"},
      {"snell reports psk first", R"({"protocol":"snell"})", "missing field `psk`"},
      {"snell reuse as a number", R"({"protocol":"snell","psk":"k","version":1,"reuse":0})",
       "invalid type: integer `0`, expected a boolean"},
      {"ssh host_key null", R"({"protocol":"ssh","user":"u","host_key":null})",
       "invalid type: null, expected a sequence"},
      {"tor without executable_path", R"({"protocol":"tor","extra_args":["a"]})", "missing field `executable_path`"},
      {"wireguard reports local_address first", R"({"protocol":"wireguard","peer_public_key":"b"})",
       "missing field `local_address`"},
      {"reserved as text", R"({"protocol":"wireguard","local_address":[],"private_key":"a","peer_public_key":"b","reserved":"AAAA"})",
       "invalid type: string \"AAAA\", expected a sequence"},
      {"reserved byte too large", R"({"protocol":"wireguard","local_address":[],"private_key":"a","peer_public_key":"b","reserved":[1,256]})",
       "invalid value: integer `256`, expected u8"},
      {"local_address as one string", R"({"protocol":"wireguard","local_address":"10.0.0.1","private_key":"a","peer_public_key":"b"})",
       "invalid type: string \"10.0.0.1\", expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error_text(protocol_config_from_content(parse_value(c.json))), c.error);
  }
}

// Reads a config and writes it again, so the expected column shows what the reader stored. It need
// not equal the input: nulls and unknown keys vanish, and defaults appear.
TEST(ProtocolConfigJson, MissingAndNullOptionalsReadAbsentAndDefaultsBecomeExplicit) {
  struct Case {
    std::string_view name, json, written;
  };
  // A missing alter_id comes back as 0, while a null flow comes back as no key at all. Empty
  // strings count as present, so hysteria2 keeps obfs as "". Keys match by exact case, which is
  // why `Reuse` is skipped and reuse stays absent. PacketAddr is stored as read, although
  // normalize_packet_encoding would turn it into xudp.
  const Case cases[] = {
      {"vmess defaults", R"({"protocol":"vmess","uuid":"u"})",
       R"({"protocol":"vmess","uuid":"u","alter_id":0,"security":"auto"})"},
      {"vless flow null, packet encoding default", R"({"protocol":"vless","uuid":"u","flow":null})",
       R"({"protocol":"vless","uuid":"u","packet_encoding":"xudp"})"},
      {"vless packet encoding held as read", R"({"protocol":"vless","uuid":"u","packet_encoding":"PacketAddr"})",
       R"({"protocol":"vless","uuid":"u","packet_encoding":"PacketAddr"})"},
      {"shadowsocks nulls", R"({"protocol":"shadowsocks","method":"m","password":"p","plugin":null,"plugin_opts":null,"shadow_tls":null})",
       R"({"protocol":"shadowsocks","method":"m","password":"p"})"},
      {"masque does not know tuic's congestion key", R"({"protocol":"masque","private_key":"a","public_key":"b","congestion_control":"bbr"})",
       R"({"protocol":"masque","private_key":"a","public_key":"b"})"},
      {"tuic 0-RTT defaults to false", R"({"protocol":"tuic","uuid":"u","password":"p"})",
       R"({"protocol":"tuic","uuid":"u","password":"p","zero_rtt_handshake":false})"},
      {"hysteria2 null bandwidth", R"({"protocol":"hysteria2","password":"","up_mbps":null,"obfs":""})",
       R"({"protocol":"hysteria2","password":"","obfs":""})"},
      {"socks5 tag alone", R"({"protocol":"socks5","username":null})", R"({"protocol":"socks5"})"},
      {"ssh empty host_key left out", R"({"protocol":"ssh","user":"u","host_key":[]})", R"({"protocol":"ssh","user":"u"})"},
      {"wireguard empty lists kept", R"({"protocol":"wireguard","local_address":[],"private_key":"a","peer_public_key":"b","mtu":null})",
       R"({"protocol":"wireguard","local_address":[],"private_key":"a","peer_public_key":"b","reserved":[]})"},
      {"key differing in case is skipped", R"({"protocol":"snell","psk":"k","version":1,"Reuse":true})",
       R"({"protocol":"snell","psk":"k","version":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = protocol_config_from_content(parse_value(c.json));
    // Without this stop a refused input would lead to dereferencing an empty result in the next
    // line.
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(config_text(*r), c.written);
  }
}

// In the array form the tag comes first and the fields follow by position, in declaration order.
// The lengths in the messages leave out the tag.
TEST(ProtocolConfigJson, ReadsTheArrayForm) {
  struct Case {
    std::string_view name, json, error;
  };
  // A field with a default may be left off, but an optional one needs a place, even if only a
  // null. So vmess may end after uuid, while vless must still give flow. A missing defaulted field
  // still counts as a position: ["hysteria","a"] has one field, auth_base64 takes its default as
  // the second, and up_mbps then fails with length 2. Too few elements name the struct variant in
  // the message; too many say "in sequence" and give the full length, such as 6 for tuic's 5.
  const Case cases[] = {
      {"vmess may stop after uuid", R"(["vmess","u"])", "<ok>"},
      {"vmess may stop after alter_id", R"(["vmess","u",3])", "<ok>"},
      {"vless needs flow, even as null", R"(["vless","u"])",
       "invalid length 1, expected struct variant ProtocolConfig::Vless with 3 elements"},
      {"vless may stop after flow", R"(["vless","u",null])", "<ok>"},
      {"shadowsocks needs all five", R"(["shadowsocks","m","p"])",
       "invalid length 2, expected struct variant ProtocolConfig::Shadowsocks with 5 elements"},
      {"trojan with one too many", R"(["trojan","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {"anytls needs its password", R"(["anytls"])",
       "invalid length 0, expected struct variant ProtocolConfig::AnyTls with 1 element"},
      {"naive may leave off quic", R"(["naive","u","p"])", "<ok>"},
      {"tuic may leave off 0-RTT", R"(["tuic","u","p",null,null])", "<ok>"},
      {"tuic with six", R"(["tuic","u","p",null,null,false,1])", "invalid length 6, expected 5 elements in sequence"},
      {"hysteria stops at up_mbps", R"(["hysteria","a"])",
       "invalid length 2, expected struct variant ProtocolConfig::Hysteria with 5 elements"},
      {"masque needs all seven", R"(["masque","a","b",null,null,null,null])",
       "invalid length 6, expected struct variant ProtocolConfig::Masque with 7 elements"},
      {"ssh may leave off host_key", R"(["ssh","u",null,null,null])", "<ok>"},
      {"socks5 with three", R"(["socks5",null,null,null])", "invalid length 3, expected 2 elements in sequence"},
      {"tor skips extra_args then needs data_directory", R"(["tor","/usr/bin/tor"])",
       "invalid length 2, expected struct variant ProtocolConfig::Tor with 3 elements"},
      {"wireguard of five", R"(["wireguard",[],"a","b",null,[]])",
       "invalid length 5, expected struct variant ProtocolConfig::WireGuard with 6 elements"},
      {"element of the wrong kind", R"(["trojan",5])", "invalid type: integer `5`, expected a string"},
      {"integer tag", R"([4,"pw"])", "<ok>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error_text(protocol_config_from_content(parse_value(c.json))), c.error);
  }
  // The table shows only that the short form is accepted. This compares the config itself, so the
  // fields left off must hold the same defaults as a freshly built Vmess.
  auto vmess = protocol_config_from_content(parse_value(R"(["vmess","u"])"));
  ASSERT_TRUE(vmess.has_value());
  EXPECT_EQ(*vmess, ProtocolConfig(proto::Vmess{.uuid = "u"}));
  // Index 4 is trojan, counting from unknown at 0, so the integer tag must select the same variant
  // as the name would.
  auto trojan = protocol_config_from_content(parse_value(R"([4,"pw"])"));
  ASSERT_TRUE(trojan.has_value());
  EXPECT_EQ(*trojan, ProtocolConfig(proto::Trojan{.password = "pw"}));
}

TEST(NormalizePacketEncoding, KeepsTheTwoKnownNamesAndOtherwiseGivesXudp) {
  struct Case {
    std::string_view in, out;
  };
  // The comparison is exact, with no trimming or case folding: PacketAddr and " xudp" are both
  // unknown names and fall back to xudp, as does the empty string.
  const Case cases[] = {
      {"packetaddr", "packetaddr"}, {"xudp", "xudp"}, {"PacketAddr", "xudp"},
      {" xudp", "xudp"},            {"", "xudp"},     {"none", "xudp"},
  };
  // The input is streamed into the message because this loop sets no trace to tell the rows apart.
  for (const auto& c : cases) EXPECT_EQ(normalize_packet_encoding(c.in), c.out) << c.in;
  EXPECT_EQ(default_packet_encoding(), "xudp");
}

}  // namespace
}  // namespace brevanto
