/*
 * Checks the sing-box document that build_singbox_config makes from nodes and inputs: its exact
 * JSON, the order of outbounds, inbounds and route rules, the tags, the log lines and the errors.
 * Apart from the failure and secret tests, the cases go through build, which parses the text and
 * checks it once, so a test only compares the parts it cares about. Tests look objects up by tag
 * where position is not the point. The application log is shared between tests, so those that read
 * it clear it first.
 */
#include <gtest/gtest.h>

#include <regex>

#include "config/hop_chains.hpp"
#include "config/singbox/singbox_parts.hpp"
#include "config/config_fixtures.hpp"
#include "support/judged_documents.hpp"
#include "support/log_capture.hpp"
#include "support/singbox_checker.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::config {
namespace {

using testing::node_id;
using testing::node_of;
using testing::trojan_node;

// The result keeps the text as written, while doc is that same text parsed. Comparing doc ignores
// key order and spacing; a check on layout has to read result.document.
struct Built {
  SingboxBuildResult result;
  Json doc;
};

// Builds and checks reference integrity; a test that expects repeated tags
// says so.
Built build(const std::vector<ProxyNode>& nodes, const ConfigBuildInputs& in, bool allow_repeats = false) {
  auto result = build_singbox_config(nodes, in);
  // An ASSERT cannot be used here, because it returns without a value and this function returns
  // one. The streamed message is evaluated only when the check fails, so error() is not read on
  // success.
  EXPECT_TRUE(result.has_value()) << result.error().message();
  // The failure is already recorded, so the caller gets an empty Built and must not count on any
  // section being in its document.
  if (!result) return {};
  Built b{*result, Json::parse(result->document)};
  testing::keep_singbox_for_judges("document", result->document);
  auto problems = testing::check_singbox_document(b.doc);
  // Only the problems about repeated tags are dropped. A dangling reference still fails a test
  // that allows repeats.
  if (allow_repeats) std::erase_if(problems, [](const std::string& p) { return p.starts_with("repeated tag"); });
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  return b;
}

// An object without a tag gives an empty string instead of being skipped, so positions in the
// result match positions in the list.
std::vector<std::string> tags_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(o.value("tag", ""));
  return out;
}

// Returns the first match as a pointer into the list, so the document must outlive it. A missing
// tag gives nullptr, which callers have to assert on before they dereference it if they want a
// readable failure.
const Json* find_tag(const Json& list, std::string_view tag) {
  for (const auto& o : list)
    if (o.value("tag", "") == tag) return &o;
  return nullptr;
}

// An empty list and a list in which no node can be written are separate errors: the first asks for
// an import, the second names each node with its reason.
TEST(BuildSingboxConfig, FailsWithoutNodesOrWhenNoNodeMaps) {
  testing::clear_app_log();
  auto empty = build_singbox_config({}, testing::default_inputs());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "config error: no nodes available; import a subscription first");

  // Two ways to be refused: a Masque node with no sidecar assigned to it, and a node whose
  // protocol field says Vmess while its settings are Trojan's.
  auto masque = node_of("m", proto::Masque{});
  masque.name = "M";
  auto odd = node_of("o", proto::Trojan{});
  odd.protocol = Protocol::Vmess;
  odd.name = "O";
  auto none = build_singbox_config({masque, odd}, testing::default_inputs());
  ASSERT_FALSE(none);
  // The refusals are joined by a semicolon in node order, each led by the node's name. The pattern
  // must match the whole message, so only the wording after "masque" is left open.
  EXPECT_TRUE(std::regex_match(none.error().message(),
                               std::regex("config error: failed to map any node to outbound: M: config error: masque .*; "
                                          "O: config error: protocol/config mismatch for O")))
      << none.error().message();
  // When the build fails, the reasons travel in the error alone and are not logged as filtered
  // nodes as well.
  EXPECT_TRUE(testing::app_log_messages("singbox_config").empty());
}

TEST(BuildSingboxConfig, LogsFilteredNodesAndRewritesClashingIds) {
  testing::clear_app_log();
  // Both ids come from the same stem and then differ in the last character only. A tag uses the
  // first 16 characters of the id, so the two would still get the same tag and one has to be
  // rewritten.
  auto a = trojan_node("same");
  auto b = trojan_node("same");
  b.id.back() = '1';
  auto bad = node_of("bad", proto::Masque{});
  bad.name = "bad";
  const auto built = build({a, b, bad}, testing::default_inputs());
  // Three nodes go in and two tags come out, since the refused node takes no place in the list.
  ASSERT_EQ(built.result.tags.size(), 2u);
  EXPECT_NE(built.result.tags[0], built.result.tags[1]);
  const auto log = testing::app_log_messages("singbox_config");
  // One line counts the rewritten tags and one names the refused node. The count comes first, and
  // the indexes below rely on that order.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "1 个节点 id 重复，已在生成时改写 tag 以避免 sing-box 校验失败");
  EXPECT_TRUE(log[1].starts_with("filtered node: bad: config error: masque")) << log[1];
}

TEST(BuildSingboxConfig, WritesTheMinimalDocument) {
  auto in = testing::default_inputs();
  // With the LAN bypass off, no LAN rules are added, which leaves sniff as the only route rule in
  // the expected document.
  in.bypass_lan = false;
  const auto built = build({trojan_node("a")}, in);
  // The first usable node is the selected one, and the proxy group below names the same tag as its
  // default.
  EXPECT_EQ(built.result.selected_tag, "node-a000000000000000");
  // Whole-document equality means that a key added to the output anywhere fails here, even if no
  // other test looks at it. Array order counts, key order does not.
  EXPECT_EQ(built.doc, Json::parse(R"({
    "dns":{"final":"dns-remote","rules":[],"servers":[{"detour":"proxy","server":"1.1.1.1","tag":"dns-remote","type":"https"},
      {"tag":"dns-local","type":"local"},{"server":"223.5.5.5","tag":"dns-cn","type":"udp"}],"strategy":"prefer_ipv4"},
    "experimental":{"cache_file":{"enabled":true,"path":"cache.db","store_fakeip":true},
      "clash_api":{"access_control_allow_origin":["http://127.0.0.1:0"],"access_control_allow_private_network":false,
        "default_mode":"rule","external_controller":"127.0.0.1:19090","secret":"secret"}},
    "inbounds":[{"listen":"127.0.0.1","listen_port":2080,"tag":"mixed-in","type":"mixed"}],
    "log":{"level":"info","timestamp":true},
    "outbounds":[{"default":"node-a000000000000000","outbounds":["node-a000000000000000","direct"],"tag":"proxy","type":"selector"},
      {"password":"pw","server":"a.example.com","server_port":443,"tag":"node-a000000000000000","type":"trojan"},
      {"tag":"direct","type":"direct"},{"tag":"block","type":"block"}],
    "route":{"auto_detect_interface":true,"default_domain_resolver":"dns-local","final":"proxy","find_process":true,
      "rule_set":[],"rules":[{"action":"sniff"}]}})"));
  // Keys sorted, two-space layout.
  EXPECT_TRUE(built.result.document.starts_with("{\n  \"dns\": {\n    \"final\": \"dns-remote\",\n"));
}

// A node handled by a sidecar core is reached through a SOCKS port on the loopback address, so
// sing-box needs no support for its protocol. WireGuard nodes are written as endpoints, not
// outbounds.
TEST(BuildSingboxConfig, SidecarNodesBecomeLocalSocksAndWireGuardGoesToEndpoints) {
  auto masque = node_of("m", proto::Masque{});
  auto wg = node_of("w", proto::WireGuard{.private_key = "k", .peer_public_key = "p"});
  auto in = testing::default_inputs();
  // The second assignment names a node that is not in the list; it must neither fail the build nor
  // leave an object behind.
  in.sidecar_plan = std::vector<SidecarAssignment>{{masque.id, 20890, CoreKind::Mihomo}, {"no-such-node", 20891}};
  const auto built = build({masque, wg}, in);
  // The same kind of node is refused in the tests above. Here the assignment makes it usable, and
  // port 20890 from the plan becomes the port to dial.
  EXPECT_EQ(*find_tag(built.doc["outbounds"], "node-m000000000000000"),
            Json::parse(R"({"server":"127.0.0.1","server_port":20890,"tag":"node-m000000000000000","type":"socks"})"));
  EXPECT_EQ(tags_of(built.doc["endpoints"]), std::vector<std::string>{"node-w000000000000000"});

  // With a single WireGuard node, the outbounds hold only the group and the two fixed entries, yet
  // the build counts as having a usable node.
  const auto only_wg = build({wg}, testing::default_inputs());
  EXPECT_EQ(tags_of(only_wg.doc["outbounds"]), (std::vector<std::string>{"proxy", "direct", "block"}));
  // The endpoints key is left out altogether when there is nothing to list, not written as an
  // empty array.
  EXPECT_FALSE(build({trojan_node("a")}, testing::default_inputs()).doc.contains("endpoints"));
}

// A large store is written in runs side by side: the runs' outbounds,
// endpoints, refusals and tags must still come in node order.
TEST(BuildSingboxConfig, ALargeStoreKeepsNodeOrderAcrossItsRuns) {
  testing::clear_app_log();
  std::vector<ProxyNode> nodes;
  // Counting from 10000 keeps every stem the same length, so the first 16 characters of the ids
  // stay distinct. A clash would rewrite tags and add a log line, and both checks below would
  // fail.
  for (int i = 0; i < 5000; ++i) nodes.push_back(trojan_node("n" + std::to_string(10000 + i) + "x"));
  // The odd nodes are spread through the list, at 1500, 3100, 4200 and 4900, so that a mistake in
  // joining the runs shows up as a wrong order or a wrong kind.
  nodes[1500] = node_of("w1500x", proto::WireGuard{.private_key = "k", .peer_public_key = "p"});
  nodes[4200] = node_of("w4200x", proto::WireGuard{.private_key = "k", .peer_public_key = "p"});
  nodes[3100] = node_of("m3100x", proto::Masque{});
  nodes[3100].name = "refused";
  auto in = testing::default_inputs();
  // This one stays a Trojan node but is served by a sidecar, so it must come out as a SOCKS
  // outbound in its usual place.
  in.sidecar_plan = std::vector<SidecarAssignment>{{nodes[4900].id, 20890, CoreKind::Mihomo}};
  const auto built = build(nodes, in);

  std::vector<std::string> expected_tags, expected_outbounds;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // The refused node has no tag, so the indexes after it move down by one.
    if (i == 3100) continue;
    expected_tags.push_back("node-" + nodes[i].id.substr(0, 16));
    // The two WireGuard nodes keep their place among the tags, but their objects belong to the
    // endpoints.
    if (i != 1500 && i != 4200) expected_outbounds.push_back(expected_tags.back());
  }
  EXPECT_EQ(built.result.tags, expected_tags);
  // Keeps only node objects, which leaves out the proxy group, direct and block.
  std::vector<std::string> outbound_tags;
  for (const auto& tag : tags_of(built.doc["outbounds"]))
    if (tag.starts_with("node-")) outbound_tags.push_back(tag);
  EXPECT_EQ(outbound_tags, expected_outbounds);
  EXPECT_EQ(tags_of(built.doc["endpoints"]), (std::vector<std::string>{"node-w1500x0000000000", "node-w4200x0000000000"}));
  // Node 4900 has index 4899 among the tags because node 3100 before it was refused.
  EXPECT_EQ(find_tag(built.doc["outbounds"], expected_tags[4899])->value("type", ""), "socks");
  // The runs' texts spliced between the groups and the fixed outbounds read
  // as the whole document laid out in one pass.
  EXPECT_EQ(built.result.document, built.doc.dump(2));
  // Exactly one line: the refusal is reported once, and no tag was rewritten.
  const auto log = testing::app_log_messages("singbox_config");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("filtered node: refused: config error: masque")) << log[0];
}

TEST(BuildSingboxConfig, LogsEachRepeatOfATag) {
  testing::clear_app_log();
  auto a = trojan_node("a");
  auto b = trojan_node("a");
  b.id = node_id("b");
  b.name = "b";
  auto in = testing::default_inputs();
  // A pool whose id makes its group tag collide with a node's copy is a
  // hand-edited store; the document is still returned.
  in.pools = {NodePool{.id = "direct", .mode = pool_mode::Keyword{}}, NodePool{.id = "direct", .mode = pool_mode::Keyword{}}};
  // The return value is not needed, as the point is the log; the last argument lets the repeated
  // group tag pass the integrity check.
  build({a, b}, in, true);
  const auto errors = testing::app_log_messages("singbox_config", LogLevel::Error);
  // Two pools share one tag and give one error, since the first use is not a repeat. Reading only
  // the Error level keeps other messages out of the count.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "生成结果存在重复 tag（将由内核校验拦截）: pool-direct");
}

TEST(BuildSingboxConfig, BuildsInboundsInOrder) {
  auto in = testing::default_inputs();
  // This flag opens only the main inbound to the network. Each extra inbound follows its own flag,
  // and the probe inbound stays on the loopback address in spite of it.
  in.allow_lan = true;
  in.extra_inbounds = {ExtraInbound{.kind = "socks", .port = 7891, .allow_lan = false},
                       ExtraInbound{.kind = "http", .port = 7892, .allow_lan = true}};
  // The probe inbound gets one user per node, with the node's tag as the user name and the same
  // password for all, so a probe can pick a node by the name it logs in with.
  in.probe_inbound = ProbeInbound{.password = "pw", .port = 30000};
  in.tun_enabled = true;
  in.tun_ipv6_enabled = true;
  // Written in mixed case on purpose: the expected document has it in lower case.
  in.tun_stack = "GVisor";
  const auto built = build({trojan_node("a"), trojan_node("b")}, in);
  // Order is part of the check: main inbound, extra ones as listed, probe, then TUN. The second
  // TUN address is there because IPv6 is on.
  EXPECT_EQ(built.doc["inbounds"], Json::parse(R"([
    {"listen":"0.0.0.0","listen_port":2080,"tag":"mixed-in","type":"mixed"},
    {"listen":"127.0.0.1","listen_port":7891,"tag":"in-socks-7891","type":"socks"},
    {"listen":"0.0.0.0","listen_port":7892,"tag":"in-http-7892","type":"http"},
    {"listen":"127.0.0.1","listen_port":30000,"tag":"probe-in","type":"mixed",
     "users":[{"password":"pw","username":"node-a000000000000000"},{"password":"pw","username":"node-b000000000000000"}]},
    {"address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"auto_route":true,"mtu":9000,
     "route_exclude_address":["127.0.0.0/8","::1/128"],"stack":"gvisor","strict_route":true,"tag":"tun-in","type":"tun"}])"));
  // Case is ignored but spaces are not trimmed, so " gvisor" is unknown and falls back to mixed,
  // while "SYSTEM" is accepted. TUN is the last inbound, hence back().
  for (auto [stack, expected] : {std::pair{" gvisor", "mixed"}, {"SYSTEM", "system"}, {"", "mixed"}}) {
    in.tun_stack = stack;
    EXPECT_EQ(build({trojan_node("a")}, in).doc["inbounds"].back()["stack"], expected);
  }
  // With TUN on, the route resolves names through dns-cn; the minimal document, without TUN, uses
  // dns-local.
  EXPECT_EQ(built.doc["route"]["default_domain_resolver"], "dns-cn");
}

// Only Rule mode looks at route_final. Global goes to proxy and Direct goes to direct, even though
// both cases ask for block.
TEST(BuildSingboxConfig, PicksFinalOutboundAndControllerMode) {
  struct Case {
    OutboundMode mode;
    std::string route_final;
    std::string final_tag;
    std::string default_mode;
  };
  // In Rule mode the value is matched without regard to case but is not trimmed: "Direct" gives
  // direct, while " direct" is not recognised and falls back to proxy.
  const Case cases[] = {
      {OutboundMode::Global, "block", "proxy", "global"}, {OutboundMode::Rule, "block", "block", "rule"},
      {OutboundMode::Rule, "Direct", "direct", "rule"},   {OutboundMode::Rule, " direct", "proxy", "rule"},
      {OutboundMode::Direct, "block", "direct", "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route_final);
    auto in = testing::default_inputs();
    in.outbound_mode = c.mode;
    in.route_final = c.route_final;
    in.controller_secret = "";
    // Differs from the port in the default inputs, so the check on external_controller proves that
    // the setting reaches it.
    in.api_port = 19091;
    const auto built = build({trojan_node("a")}, in);
    EXPECT_EQ(built.doc["route"]["final"], c.final_tag);
    // Without a secret too, no page's origin is allowed.
    EXPECT_EQ(built.doc["experimental"]["clash_api"],
              (Json{{"access_control_allow_origin", Json::array({"http://127.0.0.1:0"})},
                    {"access_control_allow_private_network", false},
                    {"default_mode", c.default_mode},
                    {"external_controller", "127.0.0.1:19091"},
                    {"secret", ""}}));
  }
}

TEST(BuildSingboxConfig, BuildsMainGroupSmartRuleSetAndPoolSelectors) {
  // The third argument is the latency: b at 30 is faster than a at 120, and c has none. The order
  // of group members below depends on these numbers.
  const std::vector<ProxyNode> nodes = {trojan_node("a", "HK a", 120), trojan_node("b", "HK b", 30),
                                        trojan_node("c", "US c")};
  auto in = testing::default_inputs();
  in.auto_select = AutoSelectMode::Kernel;
  // A blank URL counts as not set, so the group must carry the default probe URL.
  in.probe_url = "  ";
  auto smart = [](std::string id, std::vector<std::string> include, bool enabled = true, std::string payload = "x.com") {
    return Rule{.id = std::move(id), .payload = std::move(payload), .target = RuleTarget::Smart, .enabled = enabled,
                .smart_include = std::move(include)};
  };
  // A group tag takes the first 16 characters of the rule id, so the first two rules both map to
  // "smart-rule-01234". The next selects no node, one is disabled and one has a blank payload;
  // none of these three may create a group.
  RuleSet smart_set{.id = "rs-smart", .strategy = RuleSetStrategy::Smart,
                    .rules = {smart("smart-rule-0123456789", {"hk"}), smart("smart-rule-0123456789-later", {"us"}),
                              smart("smart-none", {"jp"}), smart("smart-off", {"hk"}, false),
                              smart("smart-blank", {"hk"}, true, " ")}};
  // The id "gone" matches no node and is skipped; the group is still built from the node that
  // remains.
  RuleSet node_set{.id = "rs-nodes", .strategy = RuleSetStrategy::Node, .node_ids = {nodes[0].id, "gone"},
                   .rules = {Rule{.payload = "n.com", .target = RuleTarget::Node, .enabled = true}}};
  RuleSet filter_set{.id = "rs-filter", .strategy = RuleSetStrategy::Filter, .smart_include = {"us"},
                     .rules = {Rule{.payload = "f.com", .target = RuleTarget::Smart, .enabled = true}}};
  // Same as the set above except that its only rule is disabled, so neither a group nor a route
  // rule may come of it.
  RuleSet empty_filter = filter_set;
  empty_filter.id = "rs-empty";
  empty_filter.rules[0].enabled = false;
  in.rule_sets = {smart_set, node_set, filter_set, empty_filter};
  // The explicit pool lists b before a and the keyword pool finds both by name. The last pool has
  // no existing member and must leave no group.
  in.pools = {NodePool{.id = "pool-explicit", .mode = pool_mode::Explicit{{nodes[1].id, nodes[0].id}}},
              NodePool{.id = "pool-keyword", .mode = pool_mode::Keyword{{"hk"}, {}}},
              NodePool{.id = "pool-empty", .mode = pool_mode::Explicit{{"gone"}}}};
  const auto built = build(nodes, in);
  const auto& outbounds = built.doc["outbounds"];
  // Groups come before the nodes they refer to: the main group, the groups of the rule sets, the
  // pools, then nodes in input order and the fixed outbounds.
  EXPECT_EQ(tags_of(outbounds),
            (std::vector<std::string>{"proxy", "smart-smart-rule-01234", "smart-rs-nodes", "smart-rs-filter", "pool-pool-explicit",
                                      "pool-pool-keyword", "node-a000000000000000", "node-b000000000000000",
                                      "node-c000000000000000", "direct", "block"}));
  // Kernel selection makes the main group a urltest, where the core picks the node itself. That
  // type has no default, unlike the selector in the minimal document.
  EXPECT_EQ(outbounds[0]["type"], "urltest");
  EXPECT_FALSE(outbounds[0].contains("default"));
  EXPECT_EQ(outbounds[0]["url"], default_probe_url());
  // Faster first: b at 30 comes before a at 120, although a is first in the node list.
  EXPECT_EQ(outbounds[1]["outbounds"], Json::parse(R"(["node-b000000000000000","node-a000000000000000"])"));
  EXPECT_EQ(outbounds[4]["default"], "node-b000000000000000");
  EXPECT_EQ(outbounds[5]["default"], "node-b000000000000000");
  // The later rule with the same tag prefix routes to the group built from
  // the earlier one only when its own keywords select a node.
  std::vector<std::string> outs;
  // The five rules of the smart set end as two entries, because neighbours with the same outbound
  // are merged and the disabled and blank ones give nothing.
  for (const auto& r : built.doc["route"]["rules"])
    if (r.contains("rule_set")) outs.push_back(r["outbound"]);
  EXPECT_EQ(outs, (std::vector<std::string>{"smart-smart-rule-01234", "proxy", "smart-rs-nodes", "smart-rs-filter"}));
}

// Both chains share the first hop and the end of their ids. If copy tags were cut from that end,
// the chains would claim the same tags and one could leave through the other's exit.
TEST(BuildSingboxConfig, ChainsWhoseIdsEndAlikeKeepTheirOwnHops) {
  auto in = testing::default_inputs();
  const std::string tail = "-0123456789abcdef0123";
  using chain_hop::Node;
  in.chains = {ProxyChain{.id = "one" + tail, .hops = {Node{node_id("a")}, Node{node_id("b")}}},
               ProxyChain{.id = "two" + tail, .hops = {Node{node_id("a")}, Node{node_id("c")}}}};
  const auto built = build({trojan_node("a"), trojan_node("b"), trojan_node("c")}, in);
  // Hop 1 is the exit. Its server shows which node was copied, and its detour shows that it dials
  // through hop 0 of its own chain.
  for (const auto& [chain, exit] : {std::pair{in.chains[0].id, "b"}, std::pair{in.chains[1].id, "c"}}) {
    SCOPED_TRACE(chain);
    const auto* copy = find_tag(built.doc["outbounds"], chain_copy_tag(chain, 1));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ((*copy)["server"], std::string(exit) + ".example.com");
    EXPECT_EQ((*copy)["detour"], chain_copy_tag(chain, 0));
  }
}

TEST(BuildSingboxConfig, BuildsChainsThroughNodesAndPools) {
  auto a = trojan_node("a");
  // The latencies, 90 for x and 10 for y, decide the member order in the pool copies: y becomes m0
  // although x is listed first.
  auto x = trojan_node("x", "pool x", 90);
  auto y = trojan_node("y", "pool y", 10);
  // ShadowTLS makes this node two outbounds, the Shadowsocks one and its carrier, so a chain has
  // to put the detour on the right one.
  auto ss = node_of("s", proto::Shadowsocks{.method = "aes-128-gcm", .password = "p", .shadow_tls = ShadowTlsOpts{.host = "h", .password = "sp", .version = 3}});
  auto wg = node_of("w", proto::WireGuard{.private_key = "k", .peer_public_key = "p"});
  auto masque = node_of("m", proto::Masque{});
  auto in = testing::default_inputs();
  in.sidecar_plan = std::vector<SidecarAssignment>{{masque.id, 20890, CoreKind::Mihomo}};
  // The group tag for this pool ends in the last 20 characters of its 25-character id, as the
  // detour check below shows. The second pool has no existing member, which drops the chain
  // through it.
  in.pools = {NodePool{.id = "pool-0123456789abcdefghij", .mode = pool_mode::Keyword{{"pool"}, {}}},
              NodePool{.id = "pool-nothing", .mode = pool_mode::Explicit{{"gone"}}}};
  using chain_hop::Node;
  using chain_hop::Pool;
  // Two chains can be built. The others are dropped whole: a missing node, an empty pool, a
  // sidecar node behind another hop, and no hops at all.
  in.chains = {
      ProxyChain{.id = "chain-0123456789abcdef0123", .hops = {Node{a.id}, Pool{in.pools[0].id}}},
      ProxyChain{.id = "chain-pool-first", .hops = {Pool{in.pools[0].id}, Node{ss.id}, Node{wg.id}}},
      ProxyChain{.id = "chain-dropped-gone", .hops = {Node{a.id}, Node{"gone"}}},
      ProxyChain{.id = "chain-dropped-pool", .hops = {Node{a.id}, Pool{"pool-nothing"}}},
      ProxyChain{.id = "chain-dropped-sidecar", .hops = {Node{a.id}, Node{masque.id}}},
      ProxyChain{.id = "chain-empty"},
  };
  // Hop tags come from the whole chain id, as under the other cores.
  const auto one = [](std::size_t hop) { return chain_copy_tag("chain-0123456789abcdef0123", hop); };
  const auto two = [](std::size_t hop) { return chain_copy_tag("chain-pool-first", hop); };
  const auto built = build({a, x, y, ss, wg, masque}, in);
  const auto& outbounds = built.doc["outbounds"];
  const auto tags = tags_of(outbounds);
  // The nine tags from the first hop copy on show that the copies stand together, ahead of the
  // diagnostic selector and the plain nodes.
  const auto first = std::find(tags.begin(), tags.end(), one(0));
  ASSERT_NE(first, tags.end());
  EXPECT_EQ(std::vector<std::string>(first, first + 9),
            (std::vector<std::string>{one(0), one(1) + "-m0", one(1) + "-m1",
                                      one(1), two(1) + "-shadowtls", two(1),
                                      "chain-diag", "node-a000000000000000", "node-x000000000000000"}));
  // Copies the object out and dereferences without a check, so it may be used only for tags that
  // must exist.
  auto at = [&](std::string_view tag) { return *find_tag(outbounds, tag); };
  EXPECT_FALSE(at(one(0)).contains("detour"));
  // A pool inside a chain gets its own copy of each member, since these have to dial through the
  // previous hop. A selector with the hop's tag joins them and starts on the fastest.
  EXPECT_EQ(at(one(1) + "-m0")["server"], "y.example.com");
  EXPECT_EQ(at(one(1) + "-m1")["detour"], one(0));
  EXPECT_EQ(at(one(1))["default"], one(1) + "-m0");
  // The carrier dials the server through the previous hop; the Shadowsocks
  // object still runs over its carrier.
  EXPECT_EQ(at(two(1) + "-shadowtls")["detour"], "pool-0123456789abcdefghij");
  // Had the detour to the previous hop been put here, it would replace the link to the carrier and
  // the ShadowTLS layer would be lost.
  EXPECT_EQ(at(two(1))["detour"], two(1) + "-shadowtls");
  // A WireGuard exit is copied among the endpoints, yet it can still detour through an outbound.
  const auto* wg_copy = find_tag(built.doc["endpoints"], two(2));
  ASSERT_NE(wg_copy, nullptr);
  EXPECT_EQ((*wg_copy)["detour"], two(1));
  // Offers the exit of each chain that was built, then direct, with the first chain as default.
  // The dropped chains leave no trace.
  EXPECT_EQ(at("chain-diag"),
            (Json{{"default", one(1)}, {"outbounds", {one(1), two(2), "direct"}}, {"tag", "chain-diag"}, {"type", "selector"}}));
  EXPECT_EQ(built.doc["inbounds"][1], Json::parse(R"({"listen":"127.0.0.1","listen_port":26486,"tag":"diag-in","type":"mixed"})"));
  // Stands right after sniff, because the first match decides and a user rule ahead of it could
  // send diagnostic traffic elsewhere.
  EXPECT_EQ(built.doc["route"]["rules"][1], Json::parse(R"({"inbound":["diag-in"],"outbound":"chain-diag"})"));

  // Removes the two usable chains. With only dropped ones left, the diagnostic selector and its
  // inbound must disappear as well.
  in.chains.erase(in.chains.begin(), in.chains.begin() + 2);
  const auto none = build({a, x, y, ss, wg, masque}, in);
  EXPECT_EQ(find_tag(none.doc["outbounds"], "chain-diag"), nullptr);
  EXPECT_EQ(none.doc["inbounds"].size(), 1u);
}

TEST(BuildSingboxConfig, AssemblesDnsAndRouteRules) {
  testing::TempDir dir;
  const auto hosts_file = dir.write("hosts", "");
  // Makes a node with its own resolvers and, if given, a fixed address for its server name.
  auto named = [](std::string stem, std::vector<std::string> ns, std::optional<std::string> host = {}) {
    auto n = trojan_node(stem);
    n.server_dns = ServerDns{.nameservers = std::move(ns), .host = std::move(host)};
    return n;
  };
  auto literal = trojan_node("lit");
  literal.server = "192.0.2.7";
  auto bracketed = trojan_node("v6");
  bracketed.server = "[2001:db8::1]";
  auto tls_node = trojan_node("tls");
  tls_node.tls = TlsConfig{.enabled = true};
  // Nodes a and b name the same resolver, c names one by address, pin has a resolver and a fixed
  // address, and pin2 only the address.
  const std::vector<ProxyNode> nodes = {
      named("a", {"https://dns.example:443/q"}), named("b", {"https://dns.example:443/q"}), named("c", {"tls://192.0.2.53"}),
      named("pin", {"192.0.2.1"}, "203.0.113.9"), named("pin2", {}, "203.0.113.10"), literal, bracketed, tls_node};
  auto in = testing::default_inputs(hosts_file);
  in.tun_enabled = true;
  in.block_quic = true;
  in.tls_fragment_singbox = true;
  in.dns.hosts = HostsConfig{.enabled = true, .entries = {HostsEntry{.domain = "h.example", .addr = "192.0.2.99"}}};
  // Three assignments but two kinds of core: the process rule below lists each core once, with and
  // without the .exe suffix.
  in.sidecar_plan = std::vector<SidecarAssignment>{{literal.id, 20890, CoreKind::Xray},
                                                   {bracketed.id, 20891, CoreKind::Xray},
                                                   {nodes[0].id, 20892, CoreKind::Mihomo}};
  in.rules = {Rule{.payload = "r.com", .target = RuleTarget::Direct, .enabled = true}};
  const auto built = build(nodes, in);
  const auto& servers = built.doc["dns"]["servers"];
  // Node a runs in a sidecar, so only b names the resolver they share;
  // pinned nodes name none.
  ASSERT_EQ(servers.size(), 6u);
  // The tag is generated, so the expected object borrows it from the output and only the other
  // fields are compared. The resolver's own name has to be looked up first, which is what
  // domain_resolver is for.
  EXPECT_EQ(servers[4], Json::parse(R"({"domain_resolver":"dns-cn","path":"/q","server":"dns.example","server_port":443,
      "tag":")" + servers[4]["tag"].get<std::string>() + R"(","type":"https"})"));
  // This resolver is given by address, so there is no name to look up.
  EXPECT_EQ(servers[5]["server"], "192.0.2.53");
  EXPECT_FALSE(servers[5].contains("domain_resolver"));
  // Fixed node addresses are served from the same table as the user's hosts entries, so pinned
  // servers need no query.
  EXPECT_EQ(servers[3]["predefined"], Json::parse(R"({"h.example":"192.0.2.99","pin.example.com":["203.0.113.9"],
      "pin2.example.com":["203.0.113.10"]})"));
  // Placed first so that the table answers before another DNS rule can send these names to a
  // server.
  EXPECT_EQ(built.doc["dns"]["rules"][0], Json::parse(R"({"domain":["h.example","pin.example.com","pin2.example.com"],"server":"dns-hosts"})"));
  EXPECT_EQ(find_tag(built.doc["outbounds"], "node-tls0000000000000")->at("tls"), Json::parse(R"({"enabled":true,"fragment":true})"));
  // The order matters because the first match decides. The sidecars' own connections go direct
  // early on; with TUN capturing them, a later rule could send them back into the proxy. User
  // rules come next to last, and the LAN rules end the list.
  EXPECT_EQ(built.doc["route"]["rules"], Json::parse(R"([{"action":"sniff"},
    {"action":"route","outbound":"direct","process_name":["xray","xray.exe","mihomo","mihomo.exe"]},
    {"action":"route","ip_cidr":["192.0.2.7/32"],"outbound":"direct"},
    {"action":"reject","protocol":"quic"},{"action":"hijack-dns","protocol":"dns"},
    {"action":"route-options","domain":["h.example"],"override_address":"192.0.2.99"},
    {"action":"route","domain":["r.com"],"outbound":"direct"},
    {"action":"route","domain_suffix":["local","localhost"],"outbound":"direct"},
    {"action":"route","ip_is_private":true,"outbound":"direct"}])"));

  // Without TUN the resolver's name is looked up through dns-local, and a URL without a port gives
  // no server_port. It has index 3 here because no hosts server comes before it.
  auto named_resolver = build({named("d", {"https://dns.example/dns-query"})}, testing::default_inputs());
  EXPECT_EQ(named_resolver.doc["dns"]["servers"][3]["domain_resolver"], "dns-local");
  EXPECT_FALSE(named_resolver.doc["dns"]["servers"][3].contains("server_port"));

  // Nine rules become six, the number left without the user's rule and the two LAN rules. The
  // rules that keep the core itself working stay in Global mode too.
  in.outbound_mode = OutboundMode::Global;
  const auto global = build(nodes, in);
  EXPECT_EQ(global.doc["route"]["rules"].size(), 6u);
}

// sing-box matches an address rule only against an address, which a
// connection by name has after a resolve action. The first match decides:
// the resolve stands where the first address rule does, every rule keeps its
// place, and neighbouring rules share a match list only when they share a
// decision. The LAN rules never call for a resolve.
TEST(BuildSingboxConfig, AResolveStandsWhereTheFirstAddressRuleDoes) {
  using testing::enabled_rule;
  using testing::inline_rule_set;
  auto in = testing::default_inputs();
  in.bypass_lan = false;
  // Both rules go direct, yet they may not be merged: one matches a name and the other an address,
  // so the resolve has to fit between them.
  auto mixed = inline_rule_set("mixed", RuleSetStrategy::Direct,
                               {enabled_rule("d", RuleType::Domain, "a.example", RuleTarget::Direct),
                                enabled_rule("i", RuleType::IpCidr, "127.0.0.3/32", RuleTarget::Direct)});
  auto names = inline_rule_set("names", RuleSetStrategy::Block,
                               {enabled_rule("n", RuleType::DomainSuffix, "ads.example", RuleTarget::Block)});
  testing::TempDir dir;
  // An address set too, but it comes after the first address rule, so it must not bring a second
  // resolve.
  auto geoip = inline_rule_set("system-geoip-cn", RuleSetStrategy::Direct, {});
  geoip.remote = RemoteRuleSetConfig{.format = "binary", .local_path = dir.write("geoip-cn.srs", "x").string()};
  auto geosite = inline_rule_set("system-geosite-cn", RuleSetStrategy::Proxy, {});
  geosite.remote = RemoteRuleSetConfig{.format = "binary", .local_path = dir.write("geosite-cn.srs", "x").string()};
  in.rule_sets = {mixed, names, geoip, geosite};
  // Lives outside the lambda so that a check can still look into the document of the latest
  // rules_of call.
  Json doc;
  // Reduces each route rule to one word so that the order reads as a plain list. What a rule
  // matches is tested before its action, since address rules have an action too and would
  // otherwise all read "route".
  const auto rules_of = [&](const ConfigBuildInputs& inputs) {
    doc = build({trojan_node("a")}, inputs).doc;
    std::vector<std::string> shape;
    for (const auto& r : doc["route"]["rules"]) {
      if (r.contains("rule_set")) shape.push_back(r["rule_set"][0]);
      else if (r.contains("ip_cidr")) shape.push_back("ip " + r["ip_cidr"][0].get<std::string>());
      else if (r.contains("ip_is_private")) shape.push_back("private");
      else shape.push_back(r.value("action", ""));
    }
    return shape;
  };
  // The set's domain rule before the resolve, its address rule after it.
  EXPECT_EQ(rules_of(in), (std::vector<std::string>{"sniff", "mixed-route-0", "resolve", "mixed-route-1", "names",
                                                    "system-geoip-cn", "system-geosite-cn"}));
  // A rule below an address rule stays below it, though it shares its
  // decision with one above.
  auto order = inline_rule_set("order", RuleSetStrategy::Smart,
                               {enabled_rule("x", RuleType::Domain, "x.example", RuleTarget::Direct),
                                enabled_rule("i", RuleType::IpCidr, "127.0.0.3/32", RuleTarget::Proxy),
                                enabled_rule("y", RuleType::Domain, "y.example", RuleTarget::Direct),
                                enabled_rule("z", RuleType::Domain, "z.example", RuleTarget::Direct)});
  auto ordered = in;
  ordered.rule_sets = {order};
  EXPECT_EQ(rules_of(ordered),
            (std::vector<std::string>{"sniff", "order-route-0", "resolve", "order-route-1", "order-route-2"}));
  // The neighbours y and z share one list. The rule for x goes direct as well but is absent,
  // because moving it across the address rule would change which rule matches first.
  EXPECT_EQ(doc["route"]["rule_set"][3]["rules"], Json::parse(R"([{"domain":["y.example","z.example"]}])"));
  // The plain rule list, and the LAN rules after the user's.
  auto plain = in;
  // Without rule sets, the plain rules are written straight into the route, so the shapes show
  // actions and addresses instead of set tags.
  plain.rule_sets.clear();
  plain.rules = {enabled_rule("d", RuleType::Domain, "a.example", RuleTarget::Direct, 10),
                 enabled_rule("i", RuleType::IpCidr, "127.0.0.3/32", RuleTarget::Proxy, 20)};
  plain.bypass_lan = true;
  EXPECT_EQ(rules_of(plain),
            (std::vector<std::string>{"sniff", "route", "resolve", "ip 127.0.0.3/32", "route", "private"}));
  // Nothing of the user's matches an address: no name is resolved for the
  // route, and the LAN rules meet connections made by address.
  auto domains_only = in;
  // One set blocks by name and the other is a site list, so nothing here needs an address and no
  // resolve may appear.
  domains_only.rule_sets = {names, geosite};
  EXPECT_EQ(rules_of(domains_only), (std::vector<std::string>{"sniff", "names", "system-geosite-cn"}));
  // The private-address rule is now present and still brings no resolve, which sets it apart from
  // an address rule of the user's.
  domains_only.bypass_lan = true;
  EXPECT_EQ(rules_of(domains_only),
            (std::vector<std::string>{"sniff", "names", "system-geosite-cn", "route", "private"}));
  // Global mode leaves out the rule sets, and the resolve goes with them.
  auto global = in;
  global.outbound_mode = OutboundMode::Global;
  EXPECT_EQ(rules_of(global), (std::vector<std::string>{"sniff"}));
}

// The secret is 32 lower-case hex digits, which is 16 bytes. Two calls must differ, so a constant
// or a value cached between calls fails.
TEST(DeriveClashApiSecret, IsFreshLowerHex) {
  const auto a = derive_clash_api_secret();
  const auto b = derive_clash_api_secret();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace brevanto::config
