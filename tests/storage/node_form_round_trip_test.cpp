// The editor's round trip: a stored node shown in the form, the form sent back
// unchanged (through its JSON form, as the page does), and the edit must give
// back the node it started from, for every protocol and option combination
// the importers produce.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "domain/node_draft_json.hpp"
#include "domain/node_id.hpp"
#include "domain/node_json.hpp"
#include "json/parse.hpp"
#include "storage/node_edits.hpp"
#include "subscription/node_form.hpp"
#include "support/sample_nodes.hpp"

namespace brevanto::storage {
namespace {

// Protocols outside these four get a single variant without a transport in imported_nodes.
bool takes_transport(Protocol p) {
  return p == Protocol::Shadowsocks || p == Protocol::Vmess || p == Protocol::Vless || p == Protocol::Trojan;
}

bool takes_tls(Protocol p) {
  return p != Protocol::Shadowsocks && p != Protocol::Ssh && p != Protocol::Tor && p != Protocol::WireGuard &&
         p != Protocol::Snell;
}

// Every protocol's settings as imports make them.
std::vector<ProtocolConfig> imported_configs() {
  std::vector<ProtocolConfig> configs;
  for (auto config : testing::full_configs()) {
    if (std::holds_alternative<proto::Unknown>(config)) continue;
    if (auto* ss = std::get_if<proto::Shadowsocks>(&config)) ss->plugin_opts.reset();  // shadow-tls carries its own
    if (auto* stls = std::get_if<proto::ShadowTls>(&config)) stls->version = 3;
    configs.push_back(std::move(config));
  }
  // The loop above removed the plugin options from the full sample, so Shadowsocks with a plugin
  // and its options is added by hand.
  configs.push_back(proto::Shadowsocks{.method = "chacha20-ietf-poly1305",
                                       .password = "pw",
                                       .plugin = "obfs-local",
                                       .plugin_opts = "obfs=http;obfs-host=bing.com"});
  // Sparse settings next to the full ones: a field that was never set must come back unset, not as
  // an empty or default value.
  configs.push_back(proto::Vless{.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811"});
  configs.push_back(proto::Vmess{.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811"});
  configs.push_back(proto::Socks5{});
  configs.push_back(proto::Hysteria{.auth = "plain"});
  configs.push_back(proto::Snell{.psk = "psk", .version = 4});
  return configs;
}

// No TLS and TLS that is merely enabled are separate cases, since the round trip must not turn one
// into the other.
std::vector<std::optional<TlsConfig>> tls_options() {
  return {std::nullopt, TlsConfig{.enabled = true},
          TlsConfig{.enabled = true,
                    .server_name = "sni.example.com",
                    .insecure = true,
                    .alpn = {{"h2", "http/1.1"}},
                    .utls_fingerprint = "chrome",
                    .reality_public_key = "rpk",
                    .reality_short_id = "0123"}};
}

// An absent transport and a plain Tcp are both listed because they must stay apart. The websocket
// entries spell the Host header in three ways, and an unchanged form has to give back the stored
// spelling.
std::vector<std::optional<Transport>> transport_options() {
  using namespace transport;
  return {
      std::nullopt,
      Tcp{},
      Ws{},
      Ws{.path = "/ws", .headers = {{{"Host", "cdn.example.com"}}}},
      Ws{.path = "/ws", .headers = {{{"HOST", "cdn.example.com"}}}, .max_early_data = 2048},
      Ws{.headers = {{{"host", "a.example.com"}, {"User-Agent", "x"}}}},
      Grpc{.service_name = "svc"},
      Http{.path = "/h2", .host = {{"a.example.com", "b.example.com"}}},
      HttpUpgrade{.path = "/up", .host = "up.example.com"},
      Xhttp{.path = "/x", .host = "x.example.com", .mode = "auto", .extra = R"({"a":1})"},
  };
}

// Combines each config with the TLS and transport options its protocol takes. Vless takes both, so
// one config gives 3 x 10 = 30 nodes; Shadowsocks takes only transports and gives 10; Ssh takes
// neither and gives 1.
std::vector<ProxyNode> imported_nodes() {
  std::vector<ProxyNode> nodes;
  for (const auto& config : imported_configs()) {
    const auto protocol = protocol_of(config);
    const auto tls = takes_tls(protocol) ? tls_options() : std::vector<std::optional<TlsConfig>>{std::nullopt};
    const auto transports =
        takes_transport(protocol) ? transport_options() : std::vector<std::optional<Transport>>{std::nullopt};
    for (const auto& t : tls) {
      for (const auto& tr : transports) {
        // The parity of the count so far switches udp between true and unset, so both states make
        // the trip.
        ProxyNode node{.name = "香港 01",
                       .server = "node.example.com",
                       .protocol = protocol,
                       .port = 8443,
                       .udp = nodes.size() % 2 == 0 ? std::optional<bool>(true) : std::nullopt,
                       .tls = t,
                       .transport = tr,
                       .config = config,
                       .source = "clash",
                       .latency_ms = 80,
                       .latency_at = 1000};
        // Derived from the finished node. The edit must arrive at the same id from the unchanged
        // form, or it would treat the node as a new identity and clear its measurement.
        node.id = prefixed_node_id(node, "s");
        nodes.push_back(std::move(node));
      }
    }
  }
  return nodes;
}

TEST(NodeFormRoundTrip, AnUnchangedFormGivesBackTheStoredNode) {
  for (const auto& node : imported_nodes()) {
    // Names the failing combination by its JSON, as the nodes all share one name and server.
    SCOPED_TRACE(proxy_node_to_json(node));
    StoreData store;
    store.nodes = {StoredNode{.subscription_id = "s", .node = node, .latency_method = "tcp"}};
    // Going through JSON text also catches a field that is lost in writing or reading the draft,
    // which passing the draft on directly would hide.
    const auto sent = json::parse_json(node_draft_to_json(subscription::node_to_draft(node)));
    ASSERT_TRUE(sent.has_value());
    const auto draft = deserialize_manual_node_draft_map(*sent);
    ASSERT_TRUE(draft.has_value());
    const auto edited = store_update_node(store, node.id, *draft);
    ASSERT_TRUE(edited.has_value()) << edited.error().message();
    EXPECT_EQ(proxy_node_to_json(store.nodes[0].node), proxy_node_to_json(node));
    // The method is stored beside the node and not in its JSON, so it is checked separately. It
    // also shows that the edit saw the same identity.
    EXPECT_EQ(store.nodes[0].latency_method, "tcp");
  }
}

TEST(NodeFormRoundTrip, AnEditedHostReplacesEverySpellingOfTheHeader) {
  ProxyNode node{.name = "ws",
                 .server = "node.example.com",
                 .protocol = Protocol::Vless,
                 .port = 443,
                 .transport = transport::Ws{.headers = {{{"HOST", "old.example.com"}, {"X-Tag", "1"}}}},
                 .config = proto::Vless{.uuid = "u"}};
  node.id = prefixed_node_id(node, "s");
  StoreData store;
  store.nodes = {StoredNode{.subscription_id = "s", .node = node}};
  auto draft = subscription::node_to_draft(node);
  // The form finds the host under "HOST" as well, whatever the letter case.
  EXPECT_EQ(draft.host, "old.example.com");
  // The form says false for a node without TLS. Sent back, that must leave TLS absent, which the
  // last check confirms, and not store a disabled TlsConfig.
  EXPECT_EQ(draft.tls, false);
  draft.host = "new.example.com";
  ASSERT_TRUE(store_update_node(store, node.id, draft).has_value());
  const auto& ws = std::get<transport::Ws>(*store.nodes[0].node.transport);
  // The map's keys are case-sensitive, so "HOST" and "Host" could stand side by side. The old
  // spelling must be removed, and X-Tag, which the form does not touch, stays.
  EXPECT_EQ(ws.headers, (std::map<std::string, std::string>{{"Host", "new.example.com"}, {"X-Tag", "1"}}));
  EXPECT_FALSE(store.nodes[0].node.tls.has_value());
}

}  // namespace
}  // namespace brevanto::storage
