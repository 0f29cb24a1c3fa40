/*
 * Checks reading and writing of node pools, proxy chains and their tagged parts as JSON. Readers
 * accept an object with named fields or an array with the values in order, and report the first
 * problem as an exact text. Writers come in two kinds, one giving text directly and one giving a
 * value tree, and the tests send both back through the readers. Stored data and error texts depend
 * on these forms, so the expected strings are compared in full.
 */
#include "domain/chain_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "support/json_read.hpp"

namespace brevanto {
namespace {

using testing::parse_value;
using testing::read_error_text;

TEST(PoolModeJson, ReadsBothVariantsInBothForms) {
  using pool_mode::Explicit;
  using pool_mode::Keyword;
  struct Case {
    std::string_view json;
    PoolMode mode;
  };
  // In the array form the tag comes first and the fields follow in order; in the object form the
  // tag may stand anywhere. Keyword lists that are left out are empty. Values are neither trimmed
  // nor freed of duplicates, and a field of the other variant is ignored even with a wrong type,
  // as "include":5 shows.
  const Case cases[] = {
      {R"({"mode":"keyword"})", Keyword{}},
      {R"(["keyword"])", Keyword{}},
      {R"(["keyword",["hk"]])", Keyword{.include = {"hk"}}},
      {R"({"exclude":["x"],"mode":"keyword","include":[" a ","a"]})", Keyword{{" a ", "a"}, {"x"}}},
      {R"(["explicit",["a","b"]])", Explicit{{"a", "b"}}},
      {R"({"mode":"explicit","node_ids":["b","a","b"],"include":5})", Explicit{{"b", "a", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto m = pool_mode_from_value(parse_value(c.json));
    ASSERT_TRUE(m.has_value()) << m.error().text;
    EXPECT_EQ(*m, c.mode);
  }
}

TEST(PoolModeJson, RefusesMalformedModes) {
  struct Case {
    std::string_view json, error;
  };
  // Array lengths in the errors do not count the tag: ["explicit",[],[]] is reported as 2. A lone
  // ["explicit"] fails where a lone ["keyword"] is accepted, because node_ids has no default. A
  // null is not taken as an empty list, and variant names must match in case.
  const Case cases[] = {
      {R"("explicit")", R"(invalid type: string "explicit", expected internally tagged enum PoolMode)"},
      {R"({"mode":"Explicit"})", "unknown variant `Explicit`, expected `explicit` or `keyword`"},
      {R"({"node_ids":[]})", "missing field `mode`"},
      {"[]", "missing field `mode`"},
      {R"({"mode":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"mode":"explicit"})", "missing field `node_ids`"},
      {R"({"mode":"explicit","node_ids":null})", "invalid type: null, expected a sequence"},
      {R"({"mode":"explicit","node_ids":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"mode":"keyword","include":"hk"})", R"(invalid type: string "hk", expected a sequence)"},
      {R"(["explicit"])", "invalid length 0, expected struct variant PoolMode::Explicit with 1 element"},
      {R"(["explicit",[],[]])", "invalid length 2, expected 1 element in sequence"},
      {R"(["keyword",[],[],[]])", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_error_text(pool_mode_from_value(parse_value(c.json))), c.error);
  }
}

TEST(ChainHopJson, ReadsHopsAndRefusesMalformedOnes) {
  // Carries both id fields; the tag decides which one is read, and writing the hop back must not
  // bring the other along.
  auto pool = chain_hop_from_value(parse_value(R"({"kind":"pool","node_id":"n","pool_id":"p"})"));
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ(*pool, ChainHop(chain_hop::Pool{"p"}));
  EXPECT_EQ(chain_hop_to_value(*pool), parse_value(R"({"kind":"pool","pool_id":"p"})"));
  EXPECT_EQ(*chain_hop_from_value(parse_value(R"(["node","n"])")), ChainHop(chain_hop::Node{"n"}));

  struct Case {
    std::string_view json, error;
  };
  // The first row is the reverse of the one above: an id of the wrong kind does not stand in for
  // the missing one.
  const Case cases[] = {
      {R"({"kind":"node","pool_id":"p"})", "missing field `node_id`"},
      {R"({"kind":"node","node_id":null})", "invalid type: null, expected a string"},
      {R"(["node"])", "invalid length 0, expected struct variant ChainHop::Node with 1 element"},
      {R"(["pool","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {"[]", "missing field `kind`"},
      {R"({"node_id":"n"})", "missing field `kind`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":"Node"})", "unknown variant `Node`, expected `node` or `pool`"},
      {R"("node")", R"(invalid type: string "node", expected internally tagged enum ChainHop)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_error_text(chain_hop_from_value(parse_value(c.json))), c.error);
  }

  // A single hop is not taken as a list of one.
  EXPECT_EQ(read_error_text(chain_hop_list_from_value(parse_value(R"({"kind":"node","node_id":"n"})"))),
            "invalid type: map, expected a sequence");
  EXPECT_TRUE(chain_hop_list_from_value(parse_value("[]"))->empty());
  // One bad hop fails the whole list, and its error is passed on without its position.
  EXPECT_EQ(read_error_text(chain_hop_list_from_value(parse_value(R"([["node","a"],{"kind":"pool"}])"))),
            "missing field `pool_id`");
}

TEST(NodePoolJson, WritesTheNestedModeInEachForm) {
  NodePool pool{.id = "pool-1", .name = "HK", .mode = pool_mode::Keyword{}};
  // The direct text keeps the fields in record order, id, name, mode, while the value tree prints
  // its keys sorted. The two texts differ, but both hold the same data.
  EXPECT_EQ(node_pool_to_json(pool), R"({"id":"pool-1","name":"HK","mode":{"mode":"keyword","include":[],"exclude":[]}})");
  EXPECT_EQ(json::to_compact_text(node_pool_to_value(pool)),
            R"({"id":"pool-1","mode":{"exclude":[],"include":[],"mode":"keyword"},"name":"HK"})");

  NodePool fixed{.id = "pool-2", .name = "Two", .mode = pool_mode::Explicit{{"a", "b"}}};
  EXPECT_EQ(node_pool_list_to_json({pool, fixed}),
            R"([{"id":"pool-1","name":"HK","mode":{"mode":"keyword","include":[],"exclude":[]}},)"
            R"({"id":"pool-2","name":"Two","mode":{"mode":"explicit","node_ids":["a","b"]}}])");
  // Reads each pool back from both forms, which shows that the order of keys does not matter to
  // the reader.
  for (const auto& p : {pool, fixed}) {
    EXPECT_EQ(*node_pool_from_value(node_pool_to_value(p)), p);
    EXPECT_EQ(*node_pool_from_value(parse_value(node_pool_to_json(p))), p);
  }
  EXPECT_EQ(node_pool_list_to_json({}), "[]");
}

TEST(ProxyChainJson, RoundTripsHopsInOrder) {
  // The leading blank in the name is deliberate: it must survive writing and reading. Node before
  // pool checks that the order of hops is kept.
  ProxyChain chain{.id = "chain-1", .name = " Relay", .hops = {chain_hop::Node{"n"}, chain_hop::Pool{"p"}}};
  EXPECT_EQ(proxy_chain_to_json(chain),
            R"({"id":"chain-1","name":" Relay","hops":[{"kind":"node","node_id":"n"},{"kind":"pool","pool_id":"p"}]})");
  EXPECT_EQ(json::to_compact_text(proxy_chain_to_value(chain)),
            R"({"hops":[{"kind":"node","node_id":"n"},{"kind":"pool","pool_id":"p"}],"id":"chain-1","name":" Relay"})");
  EXPECT_EQ(*proxy_chain_from_value(proxy_chain_to_value(chain)), chain);

  json::Value root = json::Value::object();
  value_entry_chains(root, "chains", {chain});
  // An empty list is written as [] under its key; the key is not left out.
  value_entry_pools(root, "pools", {});
  EXPECT_EQ(json::to_compact_text(root), R"({"chains":[)" + json::to_compact_text(proxy_chain_to_value(chain)) +
                                             R"(],"pools":[]})");
}

TEST(NodePoolJson, ReadsStoredRecordsOfExactlyThreeValues) {
  // Only the outer record is an array here; the mode inside is an object, so the forms can be
  // mixed at each level.
  auto seq = node_pool_from_value(parse_value(R"(["id","name",{"mode":"keyword"}])"));
  ASSERT_TRUE(seq.has_value()) << seq.error().text;
  EXPECT_EQ(*seq, (NodePool{"id", "name", pool_mode::Keyword{}}));

  struct Case {
    std::string_view name, json, error;
  };
  // Too many and too few values give differently worded errors. When several fields are missing,
  // the first in record order is named: with only mode given, that is id and not name.
  const Case cases[] = {
      {"four values", R"(["id","name",{"mode":"keyword"},1])", "invalid length 4, expected fewer elements in array"},
      {"two values", R"(["id","name"])", "invalid length 2, expected struct NodePool with 3 elements"},
      {"not a record", "7", "invalid type: integer `7`, expected struct NodePool"},
      {"first missing field in order", R"({"mode":{"mode":"keyword"}})", "missing field `id`"},
      {"bad mode", R"({"id":"a","name":"b","mode":"keyword"})",
       R"(invalid type: string "keyword", expected internally tagged enum PoolMode)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error_text(node_pool_from_value(parse_value(c.json))), c.error);
  }
  // The error of the second hop comes up unchanged through the list and the chain, though the
  // first hop was fine.
  EXPECT_EQ(read_error_text(proxy_chain_from_value(
                parse_value(R"({"id":"c","name":"n","hops":[{"kind":"node","node_id":"a"},{"kind":"x"}]})"))),
            "unknown variant `x`, expected `node` or `pool`");
  EXPECT_EQ(read_error_text(proxy_chain_from_value(parse_value(R"(["c"])"))),
            "invalid length 1, expected struct ProxyChain with 3 elements");
  // Null is refused as a wrong type and does not count as an empty chain.
  EXPECT_EQ(read_error_text(proxy_chain_from_value(parse_value("null"))),
            "invalid type: null, expected struct ProxyChain");
}

}  // namespace
}  // namespace brevanto
