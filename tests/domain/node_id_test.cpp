// Expected ids were computed apart from this code, with sha256sum over the
// identity texts shown beside them.
#include "domain/node_id.hpp"

#include <gtest/gtest.h>

#include "support/sample_nodes.hpp"

namespace brevanto {
namespace {

// Server, port and password are fixed, so nodes from this helper all get k_trojan_id from
// assign_node_id, whatever their name.
ProxyNode trojan_node(std::string name = "a") {
  return ProxyNode{.name = std::move(name), .server = "example.com", .protocol = Protocol::Trojan, .port = 443,
                   .config = proto::Trojan{.password = "pw"}};
}

// The identity comes from raw when it is present and from name otherwise. Server "s" and port 1
// take no part in that, but they do enter the text hashed when a duplicate id is rewritten.
ProxyNode unknown_node(std::string name, std::optional<std::string> raw) {
  return ProxyNode{.name = std::move(name), .server = "s", .protocol = Protocol::Unknown, .port = 1, .raw = std::move(raw)};
}

// "example.com|443|trojan|pw"
constexpr std::string_view k_trojan_id = "e85000afe277c110dcb8c8753ae12bb7";
// "example.com|443|trojan|dup:" + k_trojan_id + ":2"
constexpr std::string_view k_trojan_dup2 = "a184892298ae4bfb6fb00bfbced14df4";
// "example.com|443|trojan|dup:" + k_trojan_dup2 + ":3"
constexpr std::string_view k_trojan_dup3 = "f3603322552471cff8c37401d742d1cd";

TEST(NodeId, DigestsTheIdentityTextsOfEachForm) {
  struct Case {
    std::string_view name;
    std::string id, expected;
  };
  // An id has 32 hex digits, half the length of a full SHA-256 digest. A scoped id puts the
  // subscription id and a bar before the same identity text, so one node gets different ids in
  // sub1 and sub2. In "h|1080|socks5||" the first of the two last bars ends the protocol, and the
  // second is the credential text itself, joining an empty user name and an empty password.
  const Case cases[] = {
      {"plain", assign_node_id(trojan_node()).id, std::string(k_trojan_id)},
      {"plain unknown by raw: raw|vmess://abc", assign_node_id(unknown_node("n", "vmess://abc")).id,
       "0b3567d75451d71a2dc6c786f6f243fd"},
      {"plain unknown by name: raw|node name", assign_node_id(unknown_node("node name", std::nullopt)).id,
       "59a8bca7245a294dc815e8a8dd96b116"},
      {"scoped: sub1|example.com|443|trojan|pw", prefixed_node_id(trojan_node(), "sub1"),
       "2c223d67e9ab98f9f6c0c139875a00e3"},
      {"scoped in another subscription", prefixed_node_id(trojan_node(), "sub2"), "35bda345462dadb6df62b6246b158704"},
      {"scoped unknown: sub1|raw|vmess://abc", prefixed_node_id(unknown_node("n", "vmess://abc"), "sub1"),
       "dfb11bc62a5da4f28e523d9b609bd9ed"},
      {"socks5 without credentials: h|1080|socks5||",
       node_identity_digest("h", 1080, Protocol::Socks5, node_credential_text(proto::Socks5{})),
       "9f166c578ee23c780ea1a09054630cd3"},
      {"snell, version first: h|1|snell|3|psk",
       node_identity_digest("h", 1, Protocol::Snell, node_credential_text(proto::Snell{.psk = "psk", .version = 3})),
       "e95e58c5671cd19f8492f02afc6e41cf"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.id, c.expected) << c.name;
}

TEST(NodeId, CredentialTextOfEveryProtocol) {
  // The index is the only link between a row and its config, so rows must follow the order of
  // testing::full_configs(). These texts are hashed into the ids: a change of field order or
  // separator gives existing nodes new ids.
  const char* expected[] = {
      "",                                                     // unknown
      "aes-128-gcm|pw",                                       // shadowsocks
      "b831381d-6324-4d53-ad4f-8cda48b30811",                 // vmess
      "b831381d-6324-4d53-ad4f-8cda48b30811",                 // vless
      "trojan-pw",                                            // trojan
      "hy2",                                                  // hysteria2
      "u|p",                                                  // tuic
      "user|pass",                                            // socks5
      "user|pass",                                            // http
      "YXV0aA==",                                             // hysteria
      "stls",                                                 // shadowtls
      "root|pw|-----BEGIN KEY-----\nabc\n-----END KEY-----",  // ssh
      "n|p",                                                  // naive
      "/usr/bin/tor",                                         // tor
      "priv|pub",                                             // wireguard
      "anytls-pw",                                            // anytls
      "3|psk",                                                // snell
      "mpriv|mpub",                                           // masque
  };
  const auto configs = testing::full_configs();
  // This must stop the test on a mismatch, since with more configs than rows the loop would read
  // past the end of expected.
  ASSERT_EQ(configs.size(), std::size(expected));
  for (std::size_t i = 0; i < configs.size(); ++i) EXPECT_EQ(node_credential_text(configs[i]), expected[i]) << i;

  // Absent optional fields stand as empty texts.
  EXPECT_EQ(node_credential_text(proto::Socks5{}), "|");
  // An ssh credential has three parts, so a user alone still carries both bars.
  EXPECT_EQ(node_credential_text(proto::Ssh{.user = "root"}), "root||");
  EXPECT_EQ(node_credential_text(proto::ShadowTls{.version = 3}), "");
}

TEST(NodeId, OnlyServerPortProtocolAndCredentialMakeTheId) {
  const auto base = assign_node_id(trojan_node()).id;
  auto renamed = trojan_node("another name");
  // None of these settings enters the hashed text "example.com|443|trojan|pw", so changing them,
  // or the name, leaves the id as it was. A new port or password changes that text and with it the
  // id.
  renamed.tls = TlsConfig{.enabled = true};
  renamed.transport = Transport(transport::Ws{.path = "/"});
  renamed.udp = true;
  EXPECT_EQ(assign_node_id(renamed).id, base);

  auto other_port = trojan_node();
  other_port.port = 8443;
  EXPECT_NE(assign_node_id(other_port).id, base);
  auto other_password = trojan_node();
  other_password.config = proto::Trojan{.password = "pw2"};
  EXPECT_NE(assign_node_id(other_password).id, base);

  // An unknown node without raw text is identified by its name.
  EXPECT_NE(assign_node_id(unknown_node("x", std::nullopt)).id, assign_node_id(unknown_node("y", std::nullopt)).id);
  // Once raw is present the names x and y no longer count, and equal raw texts give equal ids.
  EXPECT_EQ(assign_node_id(unknown_node("x", "r")).id, assign_node_id(unknown_node("y", "r")).id);
}

TEST(NodeId, DedupKeyJoinsProtocolServerPortAndCredential) {
  // Unlike the id, this key is readable text, not a digest, and it starts with the protocol. For
  // an unknown node it holds neither server nor port.
  EXPECT_EQ(node_dedup_key(trojan_node()), "trojan|example.com|443|pw");
  EXPECT_EQ(node_dedup_key(unknown_node("n", "ss://x")), "unknown|ss://x");
  EXPECT_EQ(node_dedup_key(unknown_node("n", std::nullopt)), "unknown|n");
  // The tag keeps 16 of the id's 32 digits, so ids that differ only later would share a tag.
  // dedupe_node_ids compares that same length.
  EXPECT_EQ(node_outbound_tag(k_trojan_id), "node-e85000afe277c110");
}

TEST(NodeIdUniqueness, RewritesLaterNodesWhosePrefixIsTaken) {
  std::vector<ProxyNode> two = {assign_node_id(trojan_node("a")), assign_node_id(trojan_node("b"))};
  // The earlier node keeps its id. The later one gets a new digest over its old id and the number
  // 2, and the return value counts such rewrites.
  EXPECT_EQ(dedupe_node_ids(two), 1u);
  EXPECT_EQ(two[0].id, k_trojan_id);
  EXPECT_EQ(two[1].id, k_trojan_dup2);

  // The third meets the second's rewrite and tries again from it.
  std::vector<ProxyNode> three = {assign_node_id(trojan_node("a")), assign_node_id(trojan_node("b")),
                                  assign_node_id(trojan_node("c"))};
  // The result counts rewrites, not changed nodes: one for b and two for c. The first rewrite of c
  // gives k_trojan_dup2, which b already holds, so that id is hashed again with the number 3.
  EXPECT_EQ(dedupe_node_ids(three), 3u);
  EXPECT_EQ(three[0].id, k_trojan_id);
  EXPECT_EQ(three[1].id, k_trojan_dup2);
  EXPECT_EQ(three[2].id, k_trojan_dup3);
}

TEST(NodeIdUniqueness, ComparesTheFirstSixteenBytes) {
  // Sets the id directly, so a case can choose its prefix without having to find nodes whose
  // digests collide.
  auto with_id = [](std::string id) {
    auto node = unknown_node("n", std::nullopt);
    node.id = std::move(id);
    return node;
  };
  struct Case {
    std::string_view name;
    std::vector<std::string> ids;
    std::size_t replaced;
  };
  const Case cases[] = {
      {"short ids compare whole", {"abc", "abcd"}, 0},
      {"two empty ids collide", {"", ""}, 1},
      {"same prefix, different tails", {"0123456789abcdefAAAA", "0123456789abcdefBBBB"}, 1},
      // The 16th byte falls inside a two-byte character; the prefix is taken in bytes.
      {"prefix ends inside a character", {"0123456789abcde\xc3\xa9x", "0123456789abcde\xc3\xa9y"}, 1},
      {"distinct ids", {"0123456789abcdef", "1123456789abcdef"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ProxyNode> nodes;
    for (const auto& id : c.ids) nodes.push_back(with_id(id));
    EXPECT_EQ(dedupe_node_ids(nodes), c.replaced);
    // Position decides who keeps an id: the earlier node stays as it was, even when its id is
    // empty.
    EXPECT_EQ(nodes[0].id, c.ids[0]);
  }
  // An unknown node's rewrite names "unknown": "s|1|unknown|dup::2".
  std::vector<ProxyNode> empty_ids = {with_id(""), with_id("")};
  dedupe_node_ids(empty_ids);
  // Server and port come from unknown_node, and the empty old id leaves nothing between the two
  // colons.
  EXPECT_EQ(empty_ids[1].id, "7c0cb6d0f4ef8200098f7e5ca535ce78");
}

TEST(NodeIdUniqueness, StoredFormsCoverTheWholeStoreOrOneSubscription) {
  // The subscription does not enter the id given by assign_node_id, so all four stored nodes start
  // out with k_trojan_id.
  auto stored = [](std::string sub) {
    return StoredNode{.subscription_id = std::move(sub), .node = assign_node_id(trojan_node())};
  };
  std::vector<StoredNode> store = {stored("a"), stored("b"), stored("a"), stored("b")};
  EXPECT_EQ(dedupe_stored_node_ids(store), 6u);  // 1 for the second, 2 for the third, 3 for the fourth
  EXPECT_EQ(store[0].node.id, k_trojan_id);

  // The store is built afresh because the call above rewrote three of its ids in place.
  store = {stored("a"), stored("b"), stored("a"), stored("b")};
  // Afterwards entries 0 and 1 still share an id, so this form makes ids unique within the one
  // subscription, not across the store.
  EXPECT_EQ(dedupe_stored_node_id_refs(store, "b"), 1u);
  EXPECT_EQ(store[0].node.id, k_trojan_id);  // other subscriptions are neither read nor changed
  EXPECT_EQ(store[1].node.id, k_trojan_id);  // the first of "b" keeps its id
  EXPECT_EQ(store[2].node.id, k_trojan_id);
  EXPECT_EQ(store[3].node.id, k_trojan_dup2);
}

}  // namespace
}  // namespace brevanto
