/*
 * Checks how nodes, stored nodes and their DNS settings are written to JSON and read back. There
 * is a writer that streams text through json::TextWriter and one that builds a json::Value, and
 * the tests hold both to the same content. Round trips use the shared sample nodes. For errors,
 * stored_with supplies a valid stored node with a few members altered, so that the expected text
 * can be traced to the change. The readers are strict about types and required members, but drop
 * unknown keys and take a null optional as absent.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/node_json.hpp"
#include "domain/server_dns_json.hpp"
#include "json/text_writer.hpp"
#include "support/json_read.hpp"
#include "support/sample_nodes.hpp"

namespace brevanto {
namespace {

using testing::parse_value;
using testing::read_error_text;

// Lists the keys in the order the text has them. A text that does not parse gives an empty list,
// so a broken writer shows up as a failed comparison with the expected keys.
std::vector<std::string> keys_in_text_order(std::string_view object_text) {
  std::vector<std::string> keys;
  auto parsed = json::parse_json_object_text(object_text);
  if (parsed) {
    for (const auto& e : parsed->entries) keys.push_back(e.key);
  }
  return keys;
}

// A valid stored node with members set to the given JSON texts; an empty
// text removes the member.
json::Value stored_with(std::initializer_list<std::pair<std::string_view, std::string_view>> changes = {}) {
  // The base has no optional members. A later test relies on this when it reads nulls in their
  // place and expects to write exactly this object again.
  auto base = parse_value(
      R"({"subscription_id":"s","id":"i","name":"n","protocol":"trojan","server":"h","port":443,)"
      R"("config":{"protocol":"trojan","password":"p"}})");
  for (const auto& [key, text] : changes) {
    // Empty text is free to mean removal because it is not a valid JSON value. A case that wants
    // an empty string passes two quotes.
    if (text.empty()) {
      base.erase(std::string(key));
    } else {
      base[std::string(key)] = parse_value(text);
    }
  }
  return base;
}

TEST(ProxyNodeJson, TextWritersListKeysInDeclarationOrderAndOmitAbsentFields) {
  EXPECT_EQ(proxy_node_to_json(testing::minimal_node()),
            R"({"id":"id","name":"n","protocol":"trojan","server":"s","port":1,"config":{"protocol":"trojan","password":"pw"}})");
  // Only the keys are compared here; the values of the full node are covered by the round trips
  // below.
  EXPECT_EQ(keys_in_text_order(proxy_node_to_json(testing::full_node())),
            (std::vector<std::string>{"id", "name", "protocol", "server", "port", "tls", "transport", "udp", "config",
                                      "source", "raw", "latency_ms", "latency_at", "server_dns"}));

  // The fields writer goes inside the caller's own object.
  json::TextWriter w;
  w.begin_object();
  w.key("row");
  w.unsigned_int(1);
  // This call adds members but no braces, so the caller must have an object open and must close it
  // afterwards. Other members may stand on either side, as row and favorite do here.
  serialize_proxy_node_fields_json(w, testing::minimal_node());
  w.key("favorite");
  w.boolean(true);
  w.end_object();
  EXPECT_EQ(w.text(),
            R"({"row":1,"id":"id","name":"n","protocol":"trojan","server":"s","port":1,"config":{"protocol":"trojan","password":"pw"},"favorite":true})");
}

TEST(ProxyNodeJson, BothWritersCarryTheSameEntries) {
  for (const auto& node : {testing::full_node(), testing::minimal_node()}) {
    json::Value object = json::Value::object();
    // Like the fields writer for text, this adds members to an object that the caller has made.
    // Parsing the text form and comparing it with that object shows a field that one writer has
    // and the other lacks.
    proxy_node_fields_to_value(object, node);
    EXPECT_EQ(parse_value(proxy_node_to_json(node)), object);
  }
}

TEST(StoredNodeJson, RoundTripsEveryProtocolThroughValueAndText) {
  std::vector<StoredNode> nodes;
  for (const auto& config : testing::full_configs()) {
    auto node = testing::full_node();
    node.config = config;
    // The node stores its protocol apart from its config, so it has to be set again whenever the
    // config is replaced. The reader would not notice a mismatch.
    node.protocol = protocol_of(config);
    nodes.push_back({.subscription_id = "sub", .node = node, .latency_method = "tcp"});
  }
  // The minimal node has no latency method and none of the optional members, so absence has to
  // survive the round trip as well.
  nodes.push_back({.subscription_id = "", .node = testing::minimal_node()});
  nodes.push_back({.subscription_id = "sub", .node = ProxyNode{}});  // empty texts are values like any other
  for (const auto& stored : nodes) {
    const auto value = serialize_stored_node_value(stored);
    auto from_value = deserialize_stored_node(value);
    ASSERT_TRUE(from_value.has_value()) << from_value.error().text;
    EXPECT_EQ(*from_value, stored);

    json::TextWriter w;
    serialize_stored_node_json(w, stored);
    // Both written forms go through the same reader. When each returns an equal node, neither
    // writer has lost or changed a field.
    auto from_text = deserialize_stored_node(parse_value(w.text()));
    ASSERT_TRUE(from_text.has_value()) << from_text.error().text;
    EXPECT_EQ(*from_text, stored);
  }
}

TEST(StoredNodeJson, StoreFormListsKeysInByteOrder) {
  StoredNode stored{.subscription_id = "sub", .node = testing::full_node(), .latency_method = "clash_api"};
  json::Value root = json::Value::object();
  value_entry_nodes(root, "nodes", std::span<const StoredNode>(&stored, 1));
  ASSERT_EQ(root["nodes"].size(), 1u);
  // The store form is sorted by key, unlike the text form, which follows declaration order and
  // starts a node with id. Byte order puts latency_method before latency_ms, because "e" is below
  // "s". The two members that belong to the stored node, subscription_id and latency_method, are
  // sorted in among those of the node.
  EXPECT_EQ(keys_in_text_order(json::to_pretty_text(root["nodes"][0])),
            (std::vector<std::string>{"config", "id", "latency_at", "latency_method", "latency_ms", "name", "port",
                                      "protocol", "raw", "server", "server_dns", "source", "subscription_id", "tls",
                                      "transport", "udp"}));
}

TEST(StoredNodeJson, ReportsTheFirstErrorInKeyOrder) {
  // An unknown protocol name is answered with the full list of names in this order, so adding or
  // moving a protocol changes the error text.
  const std::string protocols =
      "one of `shadowsocks`, `vmess`, `vless`, `trojan`, `hysteria2`, `tuic`, `socks5`, `http`, `hysteria`, "
      "`shadowtls`, `ssh`, `naive`, `tor`, `wireguard`, `anytls`, `snell`, `masque`, `unknown`";
  struct Case {
    std::string_view name;
    json::Value value;
    std::string error;
  };
  // Three rules decide which error wins. A wrong or missing subscription_id is reported before
  // anything in the node, even beside port -1. Within the node, present members are read in byte
  // order of their keys, so a bad config beats a bad id. Missing members are reported after that,
  // in declaration order: port -1 beats a missing name, and with both id and config gone, id is
  // named.
  const Case cases[] = {
      {"valid base", stored_with(), "<ok>"},
      {"not an object", parse_value("[]"), "invalid type: sequence, expected struct StoredNode"},
      {"no config", stored_with({{"config", ""}}), "missing field `config`"},
      {"no id and no config", stored_with({{"id", ""}, {"config", ""}}), "missing field `id`"},
      {"port as a whole double", stored_with({{"port", "443.0"}}), "invalid type: floating point `443.0`, expected u16"},
      {"port too large", stored_with({{"port", "65536"}}), "invalid value: integer `65536`, expected u16"},
      {"port negative", stored_with({{"port", "-1"}}), "invalid value: integer `-1`, expected u16"},
      {"port as a string", stored_with({{"port", R"("443")"}}), "invalid type: string \"443\", expected u16"},
      {"bad port before bad udp", stored_with({{"port", "-1"}, {"udp", R"("yes")"}}),
       "invalid value: integer `-1`, expected u16"},
      {"bad port before missing name", stored_with({{"port", "-1"}, {"name", ""}}),
       "invalid value: integer `-1`, expected u16"},
      {"subscription_id before the node", stored_with({{"subscription_id", "5"}, {"port", "-1"}}),
       "invalid type: integer `5`, expected a string"},
      {"missing subscription_id before the node", stored_with({{"subscription_id", ""}, {"port", "-1"}}),
       "missing field `subscription_id`"},
      {"subscription_id null", stored_with({{"subscription_id", "null"}}), "invalid type: null, expected a string"},
      {"bad latency_method", stored_with({{"latency_method", "1"}}), "invalid type: integer `1`, expected a string"},
      {"protocol by name in capitals", stored_with({{"protocol", R"("VLESS")"}}),
       "unknown variant `VLESS`, expected " + protocols},
      {"protocol map of two keys", stored_with({{"protocol", R"({"vless":null,"vmess":null})"}}),
       "invalid value: map, expected map with a single key"},
      {"protocol empty map", stored_with({{"protocol", "{}"}}), "invalid value: map, expected map with a single key"},
      {"protocol as a number", stored_with({{"protocol", "2"}}), "invalid type: integer `2`, expected string or map"},
      {"protocol map with a value", stored_with({{"protocol", R"({"vless":1})"}}),
       "invalid type: integer `1`, expected unit"},
      {"latency_ms negative", stored_with({{"latency_ms", "-1"}}), "invalid value: integer `-1`, expected u32"},
      {"latency_at too large", stored_with({{"latency_at", "9223372036854775808"}}),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"bad server_dns", stored_with({{"server_dns", R"({"host":"1.1.1.1"})"}}), "missing field `nameservers`"},
      {"bad tls", stored_with({{"tls", R"({"enabled":"yes"})"}}), "invalid type: string \"yes\", expected a boolean"},
      {"bad transport", stored_with({{"transport", R"({"type":"quic"})"}}),
       "unknown variant `quic`, expected one of `tcp`, `ws`, `grpc`, `http`, `httpupgrade`, `xhttp`, `tcp-http`"},
      {"config is the lowest key", stored_with({{"config", R"({"protocol":"trojan"})"}, {"id", "5"}}),
       "missing field `password`"},
      // Inside the node, values are buffered content: a null is a unit value.
      {"id null", stored_with({{"id", "null"}}), "invalid type: unit value, expected a string"},
      {"tls enabled null", stored_with({{"tls", R"({"enabled":null})"}}), "invalid type: unit value, expected a boolean"},
      {"null text in config", stored_with({{"config", R"({"protocol":"trojan","password":null})"}}),
       "invalid type: unit value, expected a string"},
      {"null in a nested list", stored_with({{"tls", R"({"enabled":true,"alpn":["h2",null]})"}}),
       "invalid type: unit value, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // read_error_text gives "<ok>" when reading succeeds. The first row uses this to show that the
    // unaltered base is valid, so an error in another row comes from its change. A null
    // subscription_id is reported as "null" and not as "unit value", since that member is read
    // outside the node's buffered content.
    EXPECT_EQ(read_error_text(deserialize_stored_node(c.value)), c.error);
  }
}

TEST(StoredNodeJson, ReadsNullOptionalsAsAbsentAndDropsUnknownKeys) {
  auto value = stored_with({{"udp", "null"},
                            {"tls", "null"},
                            {"transport", "null"},
                            {"source", "null"},
                            {"raw", "null"},
                            {"latency_ms", "null"},
                            {"latency_at", "null"},
                            {"server_dns", "null"},
                            {"latency_method", "null"},
                            {"ID", R"("differs only in case")"},
                            {"extra", R"({"deep":[1,2]})"}});
  auto read = deserialize_stored_node(value);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  // Keys are matched by exact case, so "ID" is an unknown key and does not replace the value of
  // "id".
  EXPECT_EQ(read->node.id, "i");
  // Writing the node again gives the bare base: absent optionals are not written as null, and
  // unknown members are gone for good once a node has been read and stored.
  EXPECT_EQ(serialize_stored_node_value(*read), stored_with());
}

TEST(StoredNodeJson, KeepsFieldValuesAsRead) {
  struct Case {
    std::string_view name;
    json::Value value;
  };
  // Nothing is corrected or cross-checked on reading. A node marked vmess with a vless config
  // comes back just so, and code that needs the two to agree has to check that itself. latency_at
  // is signed, so -5 is kept, while latency_ms is unsigned and refuses -1 in the error table
  // above.
  const Case cases[] = {
      {"protocol and config may disagree",
       stored_with({{"protocol", R"("vmess")"},
                    {"config", R"({"protocol":"vless","uuid":"u","packet_encoding":"xudp"})"}})},
      {"negative latency_at", stored_with({{"latency_at", "-5"}})},
      {"empty texts", stored_with({{"id", R"("")"}, {"name", R"("")"}, {"server", R"("")"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = deserialize_stored_node(c.value);
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(serialize_stored_node_value(*read), c.value);
  }
  // The single-key object form of the protocol reads like its name.
  for (const char* form : {R"("vless")", R"({"vless":null})", R"({"vless":{}})"}) {
    // In the object form the key names the protocol and the value must carry no data. Null and an
    // empty object both pass, whereas the error table refuses {"vless":1}.
    auto p = protocol_from_content(parse_value(form));
    ASSERT_TRUE(p.has_value()) << form;
    EXPECT_EQ(*p, Protocol::Vless);
  }
}

TEST(ProxyNodeJson, ReadsANodeObjectOnItsOwn) {
  auto value = parse_value(proxy_node_to_json(testing::full_node()));
  auto node = proxy_node_from_value(value);
  ASSERT_TRUE(node.has_value()) << node.error().text;
  EXPECT_EQ(*node, testing::full_node());
  // The rest of the node stays valid, so the missing server is the only error there can be. No
  // subscription_id is asked for, as this reader takes the node without its stored wrapper.
  value.erase("server");
  EXPECT_EQ(read_error_text(proxy_node_from_value(value)), "missing field `server`");
}

TEST(ServerDnsJson, ReadsObjectAndArrayFormsAndWritesHostOnlyWhenPresent) {
  struct Case {
    // The last text is the expected error when reading fails and the expected written form when it
    // succeeds. A row that goes the wrong way still fails, because an error text never equals the
    // JSON text.
    std::string_view name, json, error_or_written;
  };
  // In the array form index 0 holds the nameservers and index 1 the host. The host may be left
  // out, so one element is enough, but zero or three are refused. Whatever form was read, the
  // written one is an object with nameservers first, even when the input began with host.
  const Case cases[] = {
      {"nameservers only", R"({"nameservers":["1.1.1.1"]})", R"({"nameservers":["1.1.1.1"]})"},
      {"host null", R"({"nameservers":[],"host":null,"other":1})", R"({"nameservers":[]})"},
      {"with host", R"({"host":"1.2.3.4","nameservers":["a","b"]})", R"({"nameservers":["a","b"],"host":"1.2.3.4"})"},
      {"no nameservers", R"({"host":"1.2.3.4"})", "missing field `nameservers`"},
      {"nameservers as a string", R"({"nameservers":"1.1.1.1"})", "invalid type: string \"1.1.1.1\", expected a sequence"},
      {"host not a string", R"({"nameservers":[],"host":1})", "invalid type: integer `1`, expected a string"},
      {"array of one", R"([["a"]])", R"({"nameservers":["a"]})"},
      {"array of two", R"([["a"],"h"])", R"({"nameservers":["a"],"host":"h"})"},
      {"empty array", "[]", "invalid length 0, expected struct ServerDns with 2 elements"},
      {"array of three", R"([[],null,1])", "invalid length 3, expected struct ServerDns with 2 elements"},
      {"wrong kind", R"("1.1.1.1")", "invalid type: string \"1.1.1.1\", expected struct ServerDns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = deserialize_server_dns(parse_value(c.json));
    if (!r) {
      EXPECT_EQ(r.error().text, c.error_or_written);
      continue;
    }
    json::TextWriter w;
    serialize_server_dns_json(w, *r);
    EXPECT_EQ(w.text(), c.error_or_written);
    // The value writer is held to the same expectation, parsed first, so a host that is absent has
    // to be left out here too and not set to null.
    EXPECT_EQ(server_dns_to_value(*r), parse_value(c.error_or_written));
  }
}

}  // namespace
}  // namespace brevanto
