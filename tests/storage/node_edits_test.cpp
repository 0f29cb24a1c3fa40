/*
 * Checks the edits a user can make to a stored node: renaming it, marking it as a favourite and
 * saving a filled form over it. Each test builds a StoreData, runs the edit on it, then looks at
 * the returned node, the stored one and the places that refer to it by id. Much depends on whether
 * the edit changes the node's identity. A new name alone keeps the id and the measurement, while a
 * new server or port gives a new id, clears the measurement and takes the references along. The
 * long table near the end covers settings that the form does not send and that must be taken from
 * the stored node.
 */
#include "storage/node_edits.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "domain/node_id.hpp"
#include "storage/latency_writeback.hpp"
#include "support/sample_store.hpp"

namespace brevanto::storage {
namespace {

using ::brevanto::testing::expect_refused_unchanged;
using ::brevanto::testing::stored_node;

// Port 443 matches the stored HK node, so the draft keeps its id even though the name is new; port
// 8443 makes it another identity.
ManualNodeDraft trojan_draft(std::uint16_t port, std::string name = "HK edited") {
  return ManualNodeDraft{
      .protocol = "trojan", .server = "hk.example.com", .port = port, .name = name, .password = "pw"};
}

// Subscription s with the trojan node HK (measured by the controller) and US.
StoreData node_edits_fixture() {
  StoreData store;
  store.nodes = {stored_node("s", "HK", "hk.example.com"), stored_node("s", "US", "us.example.com")};
  auto& hk = store.nodes[0];
  hk.node.latency_ms = 42;
  hk.node.latency_at = 1000;
  hk.latency_method = "clash_api";
  hk.node.source = "clash";
  // An engaged but empty ServerDns is not equal to an absent one, so a test can tell whether the
  // field was carried over.
  hk.node.server_dns = ServerDns{};
  return store;
}

TEST(NodeEdits, RefusalsChangeNothing) {
  // Taken from a throwaway store. This works because the fixture gives the same ids each time it
  // is built, and the cases run on stores built later.
  const auto hk = node_edits_fixture().nodes[0].node.id;
  struct Case {
    std::string_view name;
    std::function<std::expected<ProxyNode, AppError>(StoreData&)> edit;
    std::string message;
  };
  // The two blank-name cases fix the order of the checks: the name is judged before the node is
  // looked up, so an unknown id with a blank name reports the name and not "item not found".
  // Spaces and line breaks alone count as blank.
  const Case cases[] = {
      {"blank name", [&](StoreData& s) { return store_rename_node(s, hk, " \n "); },
       "invalid proxy entry '" + hk + "': name is required"},
      {"blank name for an unknown node", [](StoreData& s) { return store_rename_node(s, "zz", " "); },
       "invalid proxy entry 'zz': name is required"},
      {"rename an unknown node", [](StoreData& s) { return store_rename_node(s, "zz", "x"); }, "item not found: zz"},
      {"update an unknown node", [](StoreData& s) { return store_update_node(s, "zz", trojan_draft(443)); },
       "item not found: zz"},
      {"form refused",
       [&](StoreData& s) {
         auto draft = trojan_draft(443);
         // The draft carries the name "HK edited", yet the expected message says 'HK': a refused
         // form is reported under the stored name.
         draft.server = "  ";
         return store_update_node(s, hk, draft);
       },
       "invalid proxy entry 'HK': server is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused_unchanged(node_edits_fixture, c.edit, c.message);
  }
}

TEST(StoreRenameNode, KeepsOneAliasUnderTheImportedName) {
  auto store = node_edits_fixture();
  // Must be taken before the first rename, while the node still has its imported name.
  const auto imported_key = node_alias_key(store.nodes[0].node);
  ASSERT_TRUE(store_rename_node(store, store.nodes[0].node.id, " Home ").has_value());
  // The second rename starts from a node already called Home. If the alias were filed under the
  // current name, this would leave a second entry behind; the map must hold one, under the
  // imported key.
  auto renamed = store_rename_node(store, store.nodes[0].node.id, "Office");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  EXPECT_EQ(renamed->name, "Office");
  EXPECT_EQ(store.nodes[0].node.name, "Office");
  EXPECT_EQ(store.node_aliases, (std::map<std::string, std::string>{{imported_key, "Office"}}));
}

// An edit works on a copy of the current version: the nodes it does not
// change stay shared with that version, which keeps its own.
TEST(NodeEdits, AnEditCopiesOnlyTheNodeItChanges) {
  StoreData before = node_edits_fixture();
  // A third node after the edited one lets the table check sharing on both sides of US.
  before.nodes.push_back(stored_node("s", "JP", "jp.example.com"));
  const auto nodes_before = before.nodes.to_vector();
  const auto hk = before.nodes[0].node.id;
  const auto us = before.nodes[1].node.id;
  struct Case {
    std::string_view name;
    std::function<bool(StoreData&)> edit;
    std::vector<bool> shared;
  };
  // The flags stand for HK, US and JP, and true means the new version still shares that element
  // with the old one. A favourite mark lives in favorite_nodes, so it copies no node. The last
  // case offers a tcp result to HK, which holds a clash_api one: the refusal must come before the
  // node is reached for change, or HK would be copied for nothing.
  const Case cases[] = {
      {"rename", [&](StoreData& s) { return store_rename_node(s, us, "Renamed").has_value(); }, {true, false, true}},
      {"favourite", [&](StoreData& s) { return store_toggle_favorite_node(s, us).has_value(); }, {true, true, true}},
      {"update",
       [&](StoreData& s) { return store_update_node(s, us, trojan_draft(8443, "US")).has_value(); },
       {true, false, true}},
      {"latency", [&](StoreData& s) { return write_node_latency(s, us, 80, 2000, "tcp"); }, {true, false, true}},
      {"a latency the node keeps",
       [&](StoreData& s) { return !write_node_latency(s, hk, 80, 2000, "tcp"); },
       {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copying the store leaves its nodes shared, so a flag that turns false afterwards is the work
    // of the edit.
    StoreData after = before;
    // The refused latency case negates its result, so true means for each case that the edit went
    // as expected.
    ASSERT_TRUE(c.edit(after));
    EXPECT_EQ(before.nodes.to_vector(), nodes_before);
    for (std::size_t i = 0; i < c.shared.size(); ++i)
      EXPECT_EQ(after.nodes.shares_element(i, before.nodes, i), c.shared[i]) << "node " << i;
  }
}

TEST(StoreUpdateNode, KeepsIdAndLatencyWhileTheIdentityStays) {
  auto store = node_edits_fixture();
  // A copy, not a reference: the update rewrites this element, and the old id is still needed for
  // the comparison afterwards.
  const auto before = store.nodes[0];
  auto saved = store_update_node(store, before.node.id, trojan_draft(443));
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(*saved, store.nodes[0].node);
  EXPECT_EQ(saved->id, before.node.id);
  EXPECT_EQ(saved->name, "HK edited");
  EXPECT_EQ(saved->latency_ms, 42u);
  EXPECT_EQ(saved->latency_at, 1000);
  // The draft sets neither source nor server DNS, so these values can only come from the stored
  // node.
  EXPECT_EQ(saved->source, "clash");
  EXPECT_EQ(saved->server_dns, ServerDns{});
  EXPECT_EQ(store.nodes[0].latency_method, "clash_api");
  EXPECT_EQ(store.nodes[0].subscription_id, "s");
}

TEST(StoreUpdateNode, ANewIdentityTakesEveryReferenceAlong) {
  auto store = node_edits_fixture();
  // Copied out, because the update replaces the id in the node while the old value is still
  // compared below.
  const auto old_id = store.nodes[0].node.id;
  store.settings.current_node_id = old_id;
  store.favorite_nodes = {old_id};
  store.pools = {NodePool{.id = "p", .name = "p", .mode = pool_mode::Explicit{{old_id}}}};
  store.chains = {ProxyChain{.id = "c", .name = "c", .hops = {chain_hop::Node{old_id}, chain_hop::Pool{"p"}}}};
  // "other" belongs to no node here. It must stay in second place, which shows that ids are
  // replaced where they stand and foreign ones are left alone.
  store.rule_sets = {RuleSet{.id = "rs", .name = "rs", .node_id = old_id, .node_ids = {old_id, "other"}}};

  auto saved = store_update_node(store, old_id, trojan_draft(8443));
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  const auto new_id = saved->id;
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(store.nodes[0].node.id, new_id);
  // Latency, time and method are cleared together, unlike in the test above where the identity
  // stays.
  EXPECT_EQ(saved->latency_ms, std::nullopt);
  EXPECT_EQ(saved->latency_at, std::nullopt);
  EXPECT_EQ(store.nodes[0].latency_method, std::nullopt);
  EXPECT_EQ(store.settings.current_node_id, new_id);
  EXPECT_EQ(store.favorite_nodes, std::set<std::string>{new_id});
  EXPECT_EQ(store.pools[0].mode, PoolMode(pool_mode::Explicit{{new_id}}));
  EXPECT_EQ(store.chains[0].hops[0], ChainHop(chain_hop::Node{new_id}));
  EXPECT_EQ(store.rule_sets[0].node_id, new_id);
  EXPECT_EQ(store.rule_sets[0].node_ids, (std::vector<std::string>{new_id, "other"}));
}

TEST(StoreUpdateNode, TakingTheIdentityOfALaterNodeKeepsIdsApartAndReferencesWithTheirNodes) {
  auto store = node_edits_fixture();
  const auto hk_id = store.nodes[0].node.id;
  const auto us_id = store.nodes[1].node.id;
  // The two references cross over on purpose. HK takes over the id of US, and US gets a fresh one.
  // Replacing ids one after the other would go wrong: the favourite would turn from the old HK id
  // into the US id, and then on into the fresh id, ending at the wrong node.
  store.settings.current_node_id = us_id;
  store.favorite_nodes = {hk_id};
  auto draft = trojan_draft(443);
  draft.server = "us.example.com";
  auto saved = store_update_node(store, hk_id, draft);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  const auto& hk = store.nodes[0].node;
  const auto& us = store.nodes[1].node;
  EXPECT_EQ(hk.name, "HK edited");
  // HK stands first in the list, so it gets the id that its new server leads to, and US, which
  // held that id until now, has to give way.
  EXPECT_EQ(hk.id, us_id);
  // Being different as whole strings is not enough: short_id_name_map finds names by the first
  // characters of an id, so the ids must already differ there.
  EXPECT_NE(hk.id.substr(0, k_node_id_prefix_length), us.id.substr(0, k_node_id_prefix_length));
  EXPECT_EQ(store.settings.current_node_id, us.id);
  EXPECT_EQ(store.favorite_nodes, std::set<std::string>{hk.id});
}

// A stored node of subscription s with the given settings.
StoredNode node_with(ProtocolConfig config, std::optional<Transport> transport = std::nullopt) {
  ProxyNode node{.name = "n", .server = "n.example.com", .port = 443, .transport = std::move(transport)};
  // The protocol has to be read before the next line moves config away.
  node.protocol = protocol_of(config);
  node.config = std::move(config);
  // Comes last because the id is derived from the fields set above, under subscription "s".
  node.id = prefixed_node_id(node, "s");
  return StoredNode{.subscription_id = "s", .node = std::move(node)};
}

TEST(StoreUpdateNode, KeepsWhatTheFormCannotShowWhileTheProtocolStays) {
  const ManualNodeDraft base{.server = "n.example.com", .port = 443};
  // Each draft starts from the same server and port as node_with, so a case differs only in its
  // protocol and in what fill sets.
  const auto draft_with = [&](std::string protocol, std::function<void(ManualNodeDraft&)> fill) {
    auto draft = base;
    draft.protocol = std::move(protocol);
    fill(draft);
    return draft;
  };
  // The lower-case "host" shows that the form's host replaces the header whatever its letter case.
  // User-Agent and the early data size are not set by the form and must outlive the edit.
  const transport::Ws stored_ws{
      .path = "/old",
      .headers = std::map<std::string, std::string>{{"host", "old.example"}, {"User-Agent", "ua"}},
      .max_early_data = 2048};
  const auto ws_form = [](ManualNodeDraft& d) {
    d.uuid = "u";
    d.network = "ws";
    d.path = "/ws";
    d.host = "new.example";
  };
  // config is the expected result. An empty transport means that the saved transport is not
  // compared for that case.
  struct Case {
    std::string_view name;
    StoredNode stored;
    ManualNodeDraft draft;
    ProtocolConfig config;
    std::optional<Transport> transport;
  };
  const Case cases[] = {
      {"hysteria auth in Base64", node_with(proto::Hysteria{.auth = "YXV0aA==", .auth_base64 = true, .up_mbps = 10}),
       draft_with("hysteria",
                  [](auto& d) {
                    // The same text as the stored auth, so it is still Base64 and auth_base64 must
                    // stay set; only up_mbps goes from 10 to 20.
                    d.password = "YXV0aA==";
                    d.up_mbps = 20;
                  }),
       proto::Hysteria{.auth = "YXV0aA==", .auth_base64 = true, .up_mbps = 20}},
      {"ssh host keys", node_with(proto::Ssh{.user = "root", .password = "old", .host_key = {"ssh-ed25519 AAAA"}}),
       draft_with("ssh",
                  [](auto& d) {
                    // A changed password must not cost the node its stored host keys.
                    d.user = "root";
                    d.password = "new";
                  }),
       proto::Ssh{.user = "root", .password = "new", .host_key = {"ssh-ed25519 AAAA"}}},
      {"tor arguments",
       node_with(proto::Tor{.executable_path = "/usr/bin/tor", .extra_args = {"--quiet"}, .data_directory = "/t"}),
       draft_with("tor", [](auto& d) { d.executable_path = "/opt/tor"; }),
       proto::Tor{.executable_path = "/opt/tor", .extra_args = {"--quiet"}, .data_directory = "/t"}},
      {"wireguard reserved bytes",
       node_with(proto::WireGuard{
           .local_address = {"10.0.0.2/32"}, .private_key = "k", .peer_public_key = "p", .reserved = {1, 2, 3}}),
       draft_with("wireguard",
                  [](auto& d) {
                    d.local_address = "10.0.0.3/32";
                    d.private_key = "k";
                    d.peer_public_key = "p";
                  }),
       proto::WireGuard{
           .local_address = {"10.0.0.3/32"}, .private_key = "k", .peer_public_key = "p", .reserved = {1, 2, 3}}},
      {"snell options",
       node_with(proto::Snell{.psk = "psk", .version = 3, .userkey = "uk", .reuse = true, .mode = "m"}),
       draft_with("snell",
                  [](auto& d) {
                    d.psk = "psk";
                    // The version goes from 3 to 4, while userkey, reuse and mode, which the draft
                    // does not set, stay as stored.
                    d.version = 4;
                  }),
       proto::Snell{.psk = "psk", .version = 4, .userkey = "uk", .reuse = true, .mode = "m"}},
      {"websocket headers besides Host and early data", node_with(proto::Vless{.uuid = "u"}, stored_ws),
       draft_with("vless", ws_form), proto::Vless{.uuid = "u"},
       transport::Ws{.path = "/ws",
                     .headers = std::map<std::string, std::string>{{"Host", "new.example"}, {"User-Agent", "ua"}},
                     .max_early_data = 2048}},
      {"xhttp mode and extra",
       node_with(proto::Vless{.uuid = "u"}, transport::Xhttp{.path = "/x", .mode = "packet-up", .extra = "{}"}),
       draft_with("vless",
                  [](auto& d) {
                    d.uuid = "u";
                    d.network = "xhttp";
                    d.path = "/y";
                  }),
       proto::Vless{.uuid = "u"}, transport::Xhttp{.path = "/y", .mode = "packet-up", .extra = "{}"}},
      {"another protocol keeps only xhttp mode and extra",
       node_with(proto::Vless{.uuid = "u"}, transport::Xhttp{.path = "/x", .mode = "packet-up", .extra = "{}"}),
       draft_with("vmess",
                  [](auto& d) {
                    // No path is sent, and the stored "/x" does not come back: a field the form
                    // has is taken from the form, even when empty. Mode and extra survive the
                    // change of protocol.
                    d.uuid = "u";
                    d.network = "xhttp";
                  }),
       proto::Vmess{.uuid = "u"}, transport::Xhttp{.mode = "packet-up", .extra = "{}"}},
      {"the HTTP look of tcp while the form says tcp",
       node_with(proto::Vmess{.uuid = "u"}, transport::TcpHttp{.path = std::vector<std::string>{"/a"}}),
       draft_with("vmess",
                  [](auto& d) {
                    // A stored TcpHttp counts as "tcp" in the form, so sending "tcp" keeps it with
                    // its path. In the next case the form names "ws", and the HTTP look gives way.
                    d.uuid = "u";
                    d.network = "tcp";
                  }),
       proto::Vmess{.uuid = "u"}, transport::TcpHttp{.path = std::vector<std::string>{"/a"}}},
      {"tcp with its HTTP look becomes the websocket the form names",
       node_with(proto::Vmess{.uuid = "u"}, transport::TcpHttp{}), draft_with("vmess", ws_form),
       proto::Vmess{.uuid = "u"}, transport::Ws{.path = "/ws", .headers = std::map<std::string, std::string>{{"Host", "new.example"}}}},
      {"another protocol drops the hidden websocket settings", node_with(proto::Vless{.uuid = "u"}, stored_ws),
       draft_with("vmess", ws_form), proto::Vmess{.uuid = "u"},
       transport::Ws{.path = "/ws", .headers = std::map<std::string, std::string>{{"Host", "new.example"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreData store;
    store.nodes = {c.stored};
    auto saved = store_update_node(store, c.stored.node.id, c.draft);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    EXPECT_EQ(saved->config, c.config);
    if (c.transport) {
      EXPECT_EQ(saved->transport, c.transport);
    }
  }
}

}  // namespace
}  // namespace brevanto::storage
