/*
 * Checks the Xray document built from a list of proxy nodes and the build inputs, mostly by
 * comparing pieces of the finished JSON. The builder leaves out nodes Xray cannot load, gives the
 * rest tags made from their ids, then adds routing rules, balancers, chains, inbounds and DNS that
 * refer to those tags. Tests therefore follow a tag from one section to another, and read the
 * captured log and the returned skip lists for what was left out. The captured log outlives a
 * single build, so tests that compare it clear it first. The last test hands whole documents to an
 * installed v2ray binary.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/file_io.hpp"
#include "config/xray/xray_parts.hpp"
#include "config/config_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::config {
namespace {

using testing::node_id;
using testing::node_of;
using testing::trojan_node;
using testing::enabled_rule;
using testing::inline_rule_set;

// For tests that expect the build to succeed. ASSERT cannot be used in a function that returns a
// value, so a failed build is recorded with EXPECT and a null document comes back.
Json build_xray(const std::vector<ProxyNode>& nodes, const ConfigBuildInputs& in) {
  auto doc = build_xray_document(nodes, in);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().message());
  return doc ? doc->config : Json();
}

// A node of a protocol Xray does support, refused for its obfs setting alone; this separates a
// refused option from an unsupported protocol such as TUIC.
ProxyNode refused(std::string_view stem) {
  auto n = node_of(stem, proto::Hysteria2{.password = "p", .obfs = std::string("x")});
  return n;
}

// What happens to refused nodes depends on whether any other node is left. With none, the build
// fails, all the reasons are joined into the error and nothing is logged; with at least one, the
// build succeeds and each refusal becomes a log line.
TEST(XrayConfig, NodeSelectionAndRefusals) {
  const auto in = testing::default_inputs();
  auto tuic = node_of("tu", proto::Tuic{});
  EXPECT_EQ(build_xray_document({tuic, node_of("na", proto::Naive{})}, in).error().message(),
            "config error: no Xray-compatible nodes (supports "
            "vmess/vless/shadowsocks/trojan/hysteria2(no obfs)/socks5/http/wireguard): tu: Xray 不支持该协议; na: Xray "
            "不支持该协议");

  testing::clear_app_log();
  EXPECT_EQ(build_xray_document({refused("a"), refused("b")}, in).error().message(),
            "config error: no Xray-compatible nodes (supports "
            "vmess/vless/shadowsocks/trojan/hysteria2(no obfs)/socks5/http/wireguard): a: Xray 的 hysteria2 传输无 obfs "
            "字段; b: Xray 的 hysteria2 传输无 obfs 字段");
  EXPECT_TRUE(testing::app_log_messages("xray_config").empty());

  auto doc = build_xray_document({trojan_node("a"), refused("b"), tuic, trojan_node("c")}, in);
  ASSERT_TRUE(doc);
  // A tag is "node-" and the first 16 characters of the node id. The refused nodes take no place
  // in the list, so "a" and "c" stand next to each other.
  EXPECT_EQ(doc->tags, (std::vector<std::string>{"node-a000000000000000", "node-c000000000000000"}));
  EXPECT_EQ(doc->selected_tag, "node-a000000000000000");
  EXPECT_EQ(testing::app_log_messages("xray_config"),
            (std::vector<std::string>{"skipped node: b: Xray 的 hysteria2 传输无 obfs 字段",
                                      "skipped node: tu: Xray 不支持该协议"}));
  const auto& outbounds = doc->config["outbounds"];
  // Two accepted nodes plus the direct and block outbounds, which follow the nodes here.
  ASSERT_EQ(outbounds.size(), 4u);
  EXPECT_EQ(outbounds[2], Json::parse(R"({"protocol":"freedom","tag":"direct"})"));
  EXPECT_EQ(outbounds[3], Json::parse(R"({"protocol":"blackhole","tag":"block"})"));
}

// One value Xray refuses stops its whole document: such a node is left out
// with its reason and the others still run.
TEST(XrayConfig, LeavesOutNodesXrayCannotLoad) {
  const auto in = testing::default_inputs();
  const auto ss = [](std::string method) { return proto::Shadowsocks{.method = std::move(method), .password = "p"}; };
  const std::string uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  struct Case {
    std::string_view name;
    ProtocolConfig config;
    std::optional<std::string_view> reason;  // nothing: written
  };
  auto plugin = ss("aes-128-gcm");
  plugin.plugin = "obfs-local";
  plugin.plugin_opts = "obfs=http";
  auto shadow_tls = ss("aes-128-gcm");
  // Shadow-TLS has a field of its own, apart from the SIP003 plugin, and so needs its own check
  // and its own reason.
  shadow_tls.shadow_tls = ShadowTlsOpts{.host = "h", .password = "sp", .version = 3};
  // A user id is accepted as a UUID, with or without dashes, or as text of 1 to 30 bytes. The 32
  // hex digits without dashes pass although they are longer than 30, because they parse as a UUID.
  // The id with g and h in it is no UUID, and its 36 characters are too many for text. One bad
  // prefix refuses a whole WireGuard node: /129 is past the 128 bits of an IPv6 address, though
  // the IPv4 entry before it is valid.
  const Case cases[] = {
      {"aead cipher", ss("aes-128-gcm"), {}},
      {"cipher in capitals", ss("AES-256-GCM"), {}},
      {"ss2022", ss("2022-blake3-aes-128-gcm"), {}},
      {"stream cipher", ss("aes-256-cfb"), "Xray 仅支持 AEAD/SS2022 系 shadowsocks 加密"},
      {"rc4", ss("rc4-md5"), "Xray 仅支持 AEAD/SS2022 系 shadowsocks 加密"},
      {"bf-cfb", ss("bf-cfb"), "Xray 仅支持 AEAD/SS2022 系 shadowsocks 加密"},
      {"an unknown 2022 method", ss("2022-blake3-aes-512-gcm"), "Xray 仅支持 AEAD/SS2022 系 shadowsocks 加密"},
      {"SIP003 plugin", plugin, "Xray 不支持 SIP003 插件（shadowsocks 插件节点）"},
      {"over shadow-tls", shadow_tls, "Xray 不支持 ss+shadow-tls 组合"},
      {"vmess uuid", proto::Vmess{.uuid = uuid}, {}},
      {"vmess uuid without dashes", proto::Vmess{.uuid = "0f1e2d3c4b5a69788796a5b4c3d2e1f0"}, {}},
      {"vmess 30-byte text", proto::Vmess{.uuid = std::string(30, 'x')}, {}},
      {"vmess 31-byte text", proto::Vmess{.uuid = std::string(31, 'x')}, "Xray 的用户 id 须为 UUID 或 1–30 字节的文本"},
      {"vmess id with a non-hex digit", proto::Vmess{.uuid = "a1a1b2b2-c3c3-d4d4-e5e5-f6f6g7h7h8h8"},
       "Xray 的用户 id 须为 UUID 或 1–30 字节的文本"},
      {"vmess empty id", proto::Vmess{.uuid = ""}, "Xray 的用户 id 须为 UUID 或 1–30 字节的文本"},
      {"vmess unknown security", proto::Vmess{.uuid = uuid, .security = "unknown-cipher"}, "Xray 不支持该 vmess 加密方式"},
      {"vmess aes-128-ctr", proto::Vmess{.uuid = uuid, .security = "aes-128-ctr"}, "Xray 不支持该 vmess 加密方式"},
      {"vless bad id", proto::Vless{.uuid = "a1a1b2b2-c3c3-d4d4-e5e5-f6f6g7h7h8h8"},
       "Xray 的用户 id 须为 UUID 或 1–30 字节的文本"},
      {"wireguard bad prefix",
       proto::WireGuard{.local_address = {"10.0.0.2/32", "fd00::2/129"}, .private_key = "k", .peer_public_key = "p"},
       "wireguard 本地地址不是有效的 IP 前缀"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::clear_app_log();
    auto node = node_of("x", c.config);
    // Differs from the stem in case, to show that the log names a node by its display name.
    node.name = "X";
    // The trojan node keeps the document buildable, so a refusal shows up as a log line and a
    // missing tag and not as a failed build.
    auto doc = build_xray_document({trojan_node("t"), node}, in);
    ASSERT_TRUE(doc) << doc.error().message();
    if (c.reason) {
      EXPECT_EQ(doc->tags, std::vector<std::string>{"node-t000000000000000"});
      EXPECT_EQ(testing::app_log_messages("xray_config"),
                std::vector<std::string>{fmt::format("skipped node: X: {}", *c.reason)});
    } else {
      EXPECT_EQ(doc->tags.size(), 2u);
    }
  }
}

// A current node that was refused or is not supported cannot be selected, so the choice falls back
// to the first node that was written, the same as when no current node is set.
TEST(XrayConfig, SelectedTagAndDuplicateIds) {
  auto in = testing::default_inputs();
  const std::vector<ProxyNode> nodes = {trojan_node("a"), refused("b"), node_of("tu", proto::Tuic{}), trojan_node("c")};
  for (const auto& [current, expected] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {node_id("c"), "node-c000000000000000"},
           {node_id("b"), "node-a000000000000000"},
           {node_id("tu"), "node-a000000000000000"},
           {std::nullopt, "node-a000000000000000"}}) {
    in.current_node_id = current;
    EXPECT_EQ(build_xray_document(nodes, in)->selected_tag, expected);
  }

  testing::clear_app_log();
  auto twin = trojan_node("a");
  // Both nodes would get node-a000000000000000, as position 20 lies past the part used for the
  // tag. Xray does not load two outbounds with one tag, so one of them is rewritten and the log
  // gives the count.
  twin.id[20] = 'f';  // the same first 16 characters
  auto doc = build_xray_document({trojan_node("a"), twin}, testing::default_inputs());
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->tags[0], doc->tags[1]);
  EXPECT_EQ(testing::app_log_messages("xray_config"),
            std::vector<std::string>{"1 个节点 id 重复，已在生成时改写 tag 以避免校验失败"});
}

// Covers sections that do not depend on the nodes, and the translation of the app's log levels
// into Xray's.
TEST(XrayConfig, FixedSectionsAndLevels) {
  auto in = testing::default_inputs();
  // The API port serves Xray's metrics listener, as no api section is written.
  in.api_port = 19090;
  // Blanks around the URL are trimmed; a URL of blanks alone, tried further down, gives way to the
  // default probe URL.
  in.probe_url = "  https://probe.example/204 ";
  // Kernel mode makes Xray pick the node itself, which is what brings the observatory section into
  // this document.
  in.auto_select = AutoSelectMode::Kernel;
  const auto doc = build_xray({trojan_node("a")}, in);
  EXPECT_EQ(doc["metrics"], Json::parse(R"({"listen":"127.0.0.1:19090"})"));
  // Nothing in Xray's API asks for a secret: neither it nor the metrics
  // listener follows allow_lan off loopback.
  EXPECT_FALSE(doc.contains("api"));
  auto lan = in;
  lan.allow_lan = true;
  EXPECT_EQ(build_xray({trojan_node("a")}, lan)["metrics"], Json::parse(R"({"listen":"127.0.0.1:19090"})"));
  EXPECT_EQ(doc["stats"], Json::object());
  EXPECT_EQ(doc["policy"], Json::parse(R"({"system":{"statsOutboundDownlink":true,"statsOutboundUplink":true}})"));
  // The subject selector matches by prefix, so "node-" covers the outbounds of all nodes while
  // direct and block stay unprobed.
  EXPECT_EQ(doc["observatory"], Json::parse(R"({"enableConcurrency":true,"probeInterval":"3m",
                                   "probeURL":"https://probe.example/204","subjectSelector":["node-"]})"));
  in.probe_url = "   ";
  EXPECT_EQ(build_xray({trojan_node("a")}, in)["observatory"]["probeURL"], default_probe_url());

  // Case is ignored. Xray has no trace or fatal level, so these become the nearest ones it has,
  // debug and error, and a name that is not known gives warning.
  for (const auto& [level, expected] : std::vector<std::pair<std::string, std::string>>{
           {"WARN", "warning"}, {"Trace", "debug"}, {"fatal", "error"}, {"", "info"}, {"info", "info"}, {"x", "warning"}}) {
    in.log_level = level;
    EXPECT_EQ(build_xray({trojan_node("a")}, in)["log"]["loglevel"], expected) << level;
  }
}

// What no rule matches goes to the first outbound, which is the final
// target; a balancer, which cannot stand there, gets a catch-all after every
// other rule.
TEST(XrayConfig, WhatNoRuleMatchesGoesToTheFinalTarget) {
  const std::string a = "node-a000000000000000", b = "node-b000000000000000";
  const Json balancer_by_network = {{"network", "tcp,udp"}, {"balancerTag", "proxy-balancer"}, {"type", "field"}};
  const struct {
    OutboundMode mode;
    AutoSelectMode auto_select;
    std::string route_final;
    std::string first;         // the first outbound
    std::optional<Json> last;  // the catch-all, when there is one
  } cases[] = {
      {OutboundMode::Rule, AutoSelectMode::Off, "proxy", b, std::nullopt},
      {OutboundMode::Rule, AutoSelectMode::Off, "Block", "block", std::nullopt},
      {OutboundMode::Rule, AutoSelectMode::Off, "DIRECT", "direct", std::nullopt},
      {OutboundMode::Rule, AutoSelectMode::Off, " direct", b, std::nullopt},
      {OutboundMode::Rule, AutoSelectMode::Off, "", b, std::nullopt},
      {OutboundMode::Rule, AutoSelectMode::Kernel, "proxy", b, balancer_by_network},
      {OutboundMode::Rule, AutoSelectMode::Kernel, "direct", "direct", std::nullopt},
      {OutboundMode::Global, AutoSelectMode::Kernel, "direct", b, balancer_by_network},
      {OutboundMode::Global, AutoSelectMode::Smart, "direct", b, std::nullopt},
      {OutboundMode::Direct, AutoSelectMode::Kernel, "proxy", "direct", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(outbound_mode_name(c.mode)) + " " + std::string(auto_select_mode_name(c.auto_select)) +
                 " '" + c.route_final + "'");
    auto in = testing::default_inputs();
    in.outbound_mode = c.mode;
    in.auto_select = c.auto_select;
    in.route_final = c.route_final;
    in.bypass_lan = true;
    // The current node is the second in the list, so finding it first among the outbounds proves
    // it was moved there and not just written in input order.
    in.current_node_id = node_id("b");
    const auto doc = build_xray({trojan_node("a"), trojan_node("b")}, in);
    EXPECT_EQ(doc["outbounds"][0]["tag"], c.first);
    std::vector<std::string> tags;
    for (const auto& o : doc["outbounds"]) tags.push_back(o["tag"]);
    // Two nodes, direct and block: whichever target goes first is moved and not copied, since a
    // repeated tag would be refused.
    EXPECT_EQ(tags.size(), 4u);
    for (const auto* tag : {"direct", "block"}) EXPECT_EQ(std::count(tags.begin(), tags.end(), tag), 1) << tag;
    EXPECT_EQ(std::count(tags.begin(), tags.end(), a), 1);
    const auto& rules = doc["routing"]["rules"];
    // Without an expected catch-all no rule may match by network, wherever it stands in the list.
    for (const auto& r : rules) EXPECT_FALSE(r.contains("network") && !c.last) << r;
    // The LAN bypass applies in Rule mode only. There its address rule ends the list, or stands
    // just above the catch-all, which would swallow LAN traffic if it came earlier.
    const bool lan = c.mode == OutboundMode::Rule;
    if (c.last) {
      EXPECT_EQ(rules.back(), *c.last);
      EXPECT_EQ(rules[rules.size() - 2].contains("ip"), lan);
    } else {
      EXPECT_EQ(rules.back().contains("ip"), lan);
    }
    // The observatory and the balancer follow the selection mode alone: they are written even
    // where the final target is direct and no catch-all uses them.
    const bool kernel = c.auto_select == AutoSelectMode::Kernel;
    EXPECT_EQ(doc.contains("observatory"), kernel);
    EXPECT_EQ(doc["routing"].contains("balancers"), kernel);
    if (kernel)
      EXPECT_EQ(doc["routing"]["balancers"][0],
                Json::parse(R"({"selector":["node-"],"strategy":{"type":"leastPing"},"tag":"proxy-balancer"})"));
  }
}

// Xray takes the first matching rule, so this fixes the order of the whole list: the built-in
// blocks, then DNS from the TUN, then the DNS module's own traffic, then the QUIC block, and the
// user's rules last.
TEST(XrayConfig, RuleListOrderWithTunAndQuic) {
  auto in = testing::default_inputs();
  in.tun_enabled = true;
  in.block_quic = true;
  in.bypass_lan = false;
  // The set's Direct strategy overrides the Proxy target of the rule inside it, which is why the
  // last entry of the list is "direct".
  in.rule_sets = {inline_rule_set("set1", RuleSetStrategy::Direct, {enabled_rule("r1", RuleType::Domain, "a.com", RuleTarget::Proxy)})};
  const auto doc = build_xray({trojan_node("a")}, in);
  std::vector<std::string> shape;
  // Each rule is boiled down to its outbound tag, then ":" and its ports, then "@" and its first
  // inbound tag: port 53 arriving from the TUN reads "dns-out:53@tun-in".
  for (const auto& r : doc["routing"]["rules"]) {
    std::string s = r.value("outboundTag", "");
    if (r.contains("port")) s += ":" + r["port"].get<std::string>();
    if (r.contains("inboundTag")) s += "@" + r["inboundTag"][0].get<std::string>();
    shape.push_back(s);
  }
  EXPECT_EQ(shape, (std::vector<std::string>{"block:135,137-139,5353", "block", "dns-out:53@tun-in",
                                             "direct@direct-dns", "node-a000000000000000@dns-module", "block:443",
                                             "direct"}));
  // The DNS outbound goes last; in first place it would become the target of everything no rule
  // matches.
  EXPECT_EQ(doc["outbounds"].back(), Json::parse(R"({"protocol":"dns","tag":"dns-out"})"));
  EXPECT_EQ(doc["inbounds"].back()["tag"], "tun-in");
}

// A chain is built in the document: each later hop a copy of its node that
// dials through the hop before. A rule whose chain cannot be built is left
// out with a warning, never sent through the current node.
TEST(XrayConfig, ChainRulesGoThroughTheChain) {
  testing::clear_app_log();
  const auto hop = [](std::string_view stem) { return ChainHop{chain_hop::Node{node_id(stem)}}; };
  const auto to_chain = [](std::string id, std::string payload, std::string chain) {
    auto r = enabled_rule(std::move(id), RuleType::Domain, std::move(payload), RuleTarget::Chain);
    r.chain_id = std::move(chain);
    return r;
  };
  auto in = testing::default_inputs();
  in.bypass_lan = false;
  // Neither of the chains that can be built ends at this node, so a rule that fell back to the
  // current node would show up as node-a in the routes.
  in.current_node_id = node_id("a");
  // The first two chains can be built. The pooled one fails because a hop has to be a single node,
  // the last one because its node is not among those given.
  in.chains = {ProxyChain{.id = "chain-c-then-b", .name = "C to B", .hops = {hop("c"), hop("b")}},
               ProxyChain{.id = "chain-three", .name = "three", .hops = {hop("a"), hop("c"), hop("b")}},
               ProxyChain{.id = "chain-pool", .name = "pooled", .hops = {hop("c"), chain_hop::Pool{.pool_id = "p"}}},
               ProxyChain{.id = "chain-gone", .name = "gone", .hops = {hop("zz")}}};
  // Under the Smart strategy each rule keeps its own target and chain. The set below has the Chain
  // strategy instead, and its rule names no chain, so it takes the one of the set.
  auto own = inline_rule_set("own", RuleSetStrategy::Smart,
                             {to_chain("r1", "one.example", "chain-c-then-b"), to_chain("r2", "two.example", "chain-three"),
                              to_chain("r3", "pool.example", "chain-pool"), to_chain("r4", "pool2.example", "chain-pool"),
                              to_chain("r5", "gone.example", "chain-gone")});
  auto chain_set = inline_rule_set("chained", RuleSetStrategy::Chain,
                                   {enabled_rule("s1", RuleType::Domain, "set.example", RuleTarget::Chain)});
  chain_set.chain_id = "chain-c-then-b";
  // This set has no rules of its own: its content is remote, and for this id it becomes Xray's
  // geosite:cn match.
  auto geosite = inline_rule_set("system-geosite-cn", RuleSetStrategy::Chain, {});
  geosite.remote = RemoteRuleSetConfig{};
  geosite.chain_id = "chain-three";
  in.rule_sets = {own, chain_set, geosite};
  const auto built = build_xray_document({trojan_node("a"), trojan_node("b"), trojan_node("c")}, in);
  ASSERT_TRUE(built) << built.error().message();
  const auto& doc = built->config;

  std::map<std::string, Json> outbounds;
  for (const auto& o : doc["outbounds"]) outbounds[o["tag"]] = o;
  EXPECT_EQ(doc["outbounds"][0]["tag"], "node-a000000000000000");
  // Undoes the two fields a copy may change, its tag and the proxySettings that name the hop
  // before; whatever remains has to equal the node's own outbound.
  const auto copy_of = [&](const std::string& tag, std::string_view node, std::string_view via) {
    SCOPED_TRACE(tag);
    ASSERT_TRUE(outbounds.contains(tag));
    auto copy = outbounds[tag];
    EXPECT_EQ(copy["proxySettings"], (Json{{"tag", via}, {"transportLayer", true}}));
    copy.erase("proxySettings");
    copy["tag"] = node;
    EXPECT_EQ(copy, outbounds[std::string(node)]);
  };
  // The first hop needs no copy, so numbering starts at 1 with the second hop. In chain-three the
  // copy of b must dial through the copy of c and not through c's own outbound, or the traffic
  // would never pass a.
  copy_of(chain_copy_tag("chain-c-then-b", 1), "node-b000000000000000", "node-c000000000000000");
  copy_of(chain_copy_tag("chain-three", 1), "node-c000000000000000", "node-a000000000000000");
  copy_of(chain_copy_tag("chain-three", 2), "node-b000000000000000", chain_copy_tag("chain-three", 1));
  // Three nodes, three copies, then direct and block; the two chains that fail leave nothing
  // behind.
  EXPECT_EQ(outbounds.size(), 3u + 3u + 2u);

  // Rules with an inbound tag are passed over, so only those for ordinary traffic remain. Each
  // points to the last hop of its chain, since Xray starts at the exit outbound and reaches it
  // through the hops before: chain-three has three hops, so its copy 2.
  std::map<std::string, std::string> routes;
  for (const auto& r : doc["routing"]["rules"])
    if (r.contains("domain") && !r.contains("inboundTag")) routes[r["domain"][0]] = r["outboundTag"];
  EXPECT_EQ(routes, (std::map<std::string, std::string>{{"full:one.example", chain_copy_tag("chain-c-then-b", 1)},
                                                        {"full:two.example", chain_copy_tag("chain-three", 2)},
                                                        {"full:set.example", chain_copy_tag("chain-c-then-b", 1)},
                                                        {"geosite:cn", chain_copy_tag("chain-three", 2)}}));
  // Two rules use the pooled chain but only the first, pool.example, is logged.
  EXPECT_EQ(testing::app_log_messages("xray_config"),
            (std::vector<std::string>{
                "规则「pool.example」指向的链路未能生成（链路「pooled」：Xray 内核下链路的跳点只能是节点，不能是节点池），"
                "指向它的规则已跳过",
                "规则「gone.example」指向的链路未能生成（链路「gone」：跳点节点 " + node_id("zz") +
                    " 不在本次 Xray 配置中），指向它的规则已跳过"}));
  // Every rule left out, for the start answer: the log names one per chain.
  const auto pooled = "链路「pooled」：Xray 内核下链路的跳点只能是节点，不能是节点池";
  EXPECT_EQ(built->skipped_rules,
            (std::vector<SkippedRule>{
                {SkippedRule::Kind::Rule, "pool.example", pooled},
                {SkippedRule::Kind::Rule, "pool2.example", pooled},
                {SkippedRule::Kind::Rule, "gone.example", "链路「gone」：跳点节点 " + node_id("zz") + " 不在本次 Xray 配置中"}}));
}

// The first matching rule decides: Xray resolves a name only when the
// matching reaches an address rule, in the user's order, and without one
// never. Multicast, met by address only, waits where the first address rule
// stands, so a domain rule above it meets a name unresolved.
TEST(XrayConfig, TheUsersOrderDecides) {
  // Targets a fixed node, so each rule in the result can be told apart by its outbound.
  const auto to_node = [](std::string id, RuleType type, std::string payload, std::string_view node) {
    auto r = enabled_rule(std::move(id), type, std::move(payload), RuleTarget::Node);
    r.node_id = node_id(node);
    return r;
  };
  // Shows the remaining rules as "first match value -> outbound". Rules with an inbound tag or a
  // port are passed over, which leaves the user's rules, the multicast block and the LAN rules.
  const auto user_rules = [](const Json& doc) {
    std::vector<std::string> shape;
    for (const auto& r : doc["routing"]["rules"]) {
      if (r.contains("inboundTag") || r.contains("port")) continue;
      const auto& match = r.contains("ip") ? r["ip"] : r["domain"];
      shape.push_back(match[0].get<std::string>() + " -> " + r["outboundTag"].get<std::string>());
    }
    return shape;
  };
  const std::vector<ProxyNode> nodes = {trojan_node("a"), trojan_node("b"), trojan_node("c")};
  auto in = testing::default_inputs();
  in.bypass_lan = false;
  in.rule_sets = {inline_rule_set("mine", RuleSetStrategy::Smart,
                                  {to_node("r1", RuleType::IpCidr, "127.0.0.6/32", "c"),
                                   to_node("r2", RuleType::Domain, "both.example", "b")})};
  auto doc = build_xray(nodes, in);
  EXPECT_EQ(doc["routing"]["domainStrategy"], "IPOnDemand");
  EXPECT_EQ(user_rules(doc), (std::vector<std::string>{"127.0.0.6/32 -> node-c000000000000000",
                                                       "full:both.example -> node-b000000000000000"}));

  std::swap(in.rule_sets[0].rules[0], in.rule_sets[0].rules[1]);
  in.tun_enabled = true;
  doc = build_xray(nodes, in);
  EXPECT_EQ(doc["routing"]["domainStrategy"], "IPOnDemand");
  EXPECT_EQ(user_rules(doc), (std::vector<std::string>{"full:both.example -> node-b000000000000000",
                                                       "224.0.0.0/3 -> block",
                                                       "127.0.0.6/32 -> node-c000000000000000"}));

  // No address rule of the user's: nothing is resolved, and the LAN rules
  // meet connections made by address only.
  in.rule_sets[0].rules.pop_back();
  in.bypass_lan = true;
  doc = build_xray(nodes, in);
  // AsIs means Xray matches without resolving names. The multicast block has no address rule of
  // the user's to wait for now and moves to the head of the list, while the LAN rules stay below
  // the user's.
  EXPECT_EQ(doc["routing"]["domainStrategy"], "AsIs");
  EXPECT_EQ(user_rules(doc), (std::vector<std::string>{"224.0.0.0/3 -> block", "full:both.example -> node-b000000000000000",
                                                       "domain:local -> direct", "geoip:private -> direct"}));
}

// A copy's tag comes from the whole chain id: two chains whose ids end alike
// keep their own copies and their own routes.
TEST(XrayConfig, ChainsWhoseIdsEndAlikeKeepTheirOwnTags) {
  const auto hop = [](std::string_view stem) { return ChainHop{chain_hop::Node{node_id(stem)}}; };
  auto in = testing::default_inputs();
  in.bypass_lan = false;
  // The two ids share these 21 characters and differ only in the three before them, so a tag cut
  // from the end of the id would give both chains the same one.
  const std::string tail = "-0123456789abcdef0123";
  in.chains = {ProxyChain{.id = "one" + tail, .name = "one", .hops = {hop("a"), hop("b")}},
               ProxyChain{.id = "two" + tail, .name = "two", .hops = {hop("a"), hop("c")}}};
  auto r1 = enabled_rule("r1", RuleType::Domain, "one.example", RuleTarget::Chain);
  r1.chain_id = in.chains[0].id;
  auto r2 = enabled_rule("r2", RuleType::Domain, "two.example", RuleTarget::Chain);
  r2.chain_id = in.chains[1].id;
  in.rule_sets = {inline_rule_set("own", RuleSetStrategy::Smart, {r1, r2})};
  const auto doc = build_xray({trojan_node("a"), trojan_node("b"), trojan_node("c")}, in);
  // Checked before the maps are filled: with equal tags the second outbound would replace the
  // first in the map, and the lookups below would mislead.
  ASSERT_NE(chain_copy_tag(in.chains[0].id, 1), chain_copy_tag(in.chains[1].id, 1));
  std::map<std::string, Json> outbounds;
  for (const auto& o : doc["outbounds"]) outbounds[o["tag"]] = o;
  std::map<std::string, std::string> routes;
  for (const auto& r : doc["routing"]["rules"])
    if (r.contains("domain") && !r.contains("inboundTag")) routes[r["domain"][0]] = r["outboundTag"];
  // Both chains start at a and end at different nodes, so each copy must match its own exit: b for
  // the first, c for the second.
  for (const auto& [chain, exit] : {std::pair{in.chains[0].id, "b"}, std::pair{in.chains[1].id, "c"}}) {
    SCOPED_TRACE(chain);
    const auto tag = chain_copy_tag(chain, 1);
    ASSERT_TRUE(outbounds.contains(tag));
    auto copy = outbounds[tag];
    copy.erase("proxySettings");
    copy["tag"] = "node-" + std::string(exit) + "000000000000000";
    EXPECT_EQ(copy, outbounds["node-" + std::string(exit) + "000000000000000"]);
  }
  EXPECT_EQ(routes, (std::map<std::string, std::string>{{"full:one.example", chain_copy_tag(in.chains[0].id, 1)},
                                                        {"full:two.example", chain_copy_tag(in.chains[1].id, 1)}}));
}

// A rule whose target may be several nodes gets a balancer, one with a single possible node gets a
// plain outbound tag, and one with no match falls back to the proxy tag.
TEST(XrayConfig, FilterAndSmartBalancers) {
  auto in = testing::default_inputs();
  auto fast = trojan_node("fa", "HK fast", 50);
  auto slow = trojan_node("sl", "HK slow", 300);
  auto other = trojan_node("ot", "US", 10);
  auto filter = inline_rule_set("filterset0123456789", RuleSetStrategy::Filter,
                           {enabled_rule("f1", RuleType::DomainSuffix, "hk.example", RuleTarget::Proxy)});
  // Compared with node names without regard to case, so "hk" picks "HK fast" and "HK slow".
  filter.smart_include = {"hk"};
  auto nothing = inline_rule_set("nomatch", RuleSetStrategy::Filter, {enabled_rule("f2", RuleType::Domain, "x.com", RuleTarget::Proxy)});
  nothing.smart_include = {"jp"};
  auto single = inline_rule_set("single", RuleSetStrategy::Node, {enabled_rule("n1", RuleType::Domain, "y.com", RuleTarget::Node)});
  // One listed node leaves nothing to balance, so the rule for y.com points straight at its
  // outbound.
  single.node_ids = {node_id("ot")};
  single.node_id = node_id("ot");
  auto listed = inline_rule_set("listedset0123456", RuleSetStrategy::Node, {enabled_rule("n2", RuleType::Domain, "z.com", RuleTarget::Node)});
  // Listed in the opposite order to the nodes; the balancer's selector still comes out in node
  // order, fast before slow.
  listed.node_ids = {node_id("sl"), node_id("fa")};
  auto smart_set = inline_rule_set("smartset", RuleSetStrategy::Smart,
                              {enabled_rule("smartrule0123456789", RuleType::Domain, "s.com", RuleTarget::Smart),
                               enabled_rule("blank", RuleType::Domain, "  ", RuleTarget::Smart)});
  smart_set.rules[0].smart_include = {"us"};
  smart_set.rules[1].smart_include = {"us"};
  in.rule_sets = {filter, nothing, single, listed, smart_set};
  const auto doc = build_xray({fast, slow, other}, in);
  const auto& balancers = doc["routing"]["balancers"];
  ASSERT_EQ(balancers.size(), 3u);
  // Set balancers take the first 12 characters of the set id: filterset0123456789 gives
  // filterset012. The smart rule's balancer takes 16 characters of the rule id, smartrule0123456.
  EXPECT_EQ(balancers[0]["tag"], "filter-filterset012");
  EXPECT_EQ(balancers[0]["selector"], Json::array({"node-fa00000000000000", "node-sl00000000000000"}));
  EXPECT_EQ(balancers[1]["tag"], "filter-listedset012");
  EXPECT_EQ(balancers[1]["selector"], Json::array({"node-fa00000000000000", "node-sl00000000000000"}));
  EXPECT_EQ(balancers[2]["tag"], "smart-smartrule0123456");
  EXPECT_EQ(balancers[2]["selector"], Json::array({"node-ot00000000000000"}));
  // These balancers bring the observatory in although this test never sets an automatic selection
  // mode.
  EXPECT_TRUE(doc.contains("observatory"));

  std::map<std::string, Json> by_domain;
  for (const auto& r : doc["routing"]["rules"])
    if (r.contains("domain") && !r.contains("inboundTag")) by_domain[r["domain"][0]] = r;
  EXPECT_EQ(by_domain["domain:hk.example"]["balancerTag"], "filter-filterset012");
  // A rule names either a balancer or an outbound, so the second key must be missing.
  EXPECT_FALSE(by_domain["domain:hk.example"].contains("outboundTag"));
  EXPECT_EQ(by_domain["full:x.com"]["outboundTag"], "node-fa00000000000000");  // no balancer: the proxy tag
  EXPECT_EQ(by_domain["full:y.com"]["outboundTag"], "node-ot00000000000000");
  EXPECT_EQ(by_domain["full:z.com"]["balancerTag"], "filter-listedset012");
  EXPECT_EQ(by_domain["full:s.com"]["balancerTag"], "smart-smartrule0123456");
}

// Calls the inbound builder directly, with no nodes, and changes the same inputs step by step;
// each stage keeps the settings of the one before.
TEST(XrayInbounds, ListenersTunAndFakeDnsSniffing) {
  auto in = testing::default_inputs();
  in.mixed_port = 2080;
  auto inbounds = xray_inbounds(in);
  ASSERT_EQ(inbounds.size(), 1u);
  EXPECT_EQ(inbounds[0], Json::parse(R"({"listen":"127.0.0.1","port":2080,"protocol":"mixed",
                             "settings":{"auth":"noauth","udp":true},
                             "sniffing":{"destOverride":["http","tls"],"enabled":true},"tag":"mixed-in"})"));

  in.allow_lan = true;
  // Extra listeners follow their own allow_lan: the first stays on loopback although the main one
  // is now open to the LAN. The "http" kind is served by a mixed inbound too, which its tag and
  // protocol show.
  in.extra_inbounds = {ExtraInbound{.kind = "http", .port = 7891, .allow_lan = false},
                       ExtraInbound{.port = 7892, .allow_lan = true}};
  inbounds = xray_inbounds(in);
  ASSERT_EQ(inbounds.size(), 3u);
  EXPECT_EQ(inbounds[0]["listen"], "0.0.0.0");
  EXPECT_EQ(inbounds[1]["tag"], "in-mixed-7891");
  EXPECT_EQ(inbounds[1]["listen"], "127.0.0.1");
  EXPECT_EQ(inbounds[1]["protocol"], "mixed");
  EXPECT_EQ(inbounds[2]["listen"], "0.0.0.0");

  // The plain list is http and tls, so a size of three means one more override was added. Only the
  // count is checked, not which one it is.
  const auto sniffs = [](const Json& inbound) { return inbound["sniffing"]["destOverride"].size() == 3; };
  const struct {
    bool fake_ip, tun, ipv6;
    bool mixed_fake;
  } cases[] = {{true, false, false, false}, {true, true, true, true}, {false, true, false, false}};
  for (const auto& c : cases) {
    in.dns.fake_ip.enabled = c.fake_ip;
    in.tun_enabled = c.tun;
    in.tun_ipv6_enabled = c.ipv6;
    inbounds = xray_inbounds(in);
    EXPECT_EQ(sniffs(inbounds[0]), c.mixed_fake);
    EXPECT_EQ(sniffs(inbounds[1]), c.mixed_fake);
    EXPECT_EQ(inbounds.back()["tag"] == "tun-in", c.tun);
    if (!c.tun) continue;
    EXPECT_TRUE(sniffs(inbounds.back()));
    const auto& settings = inbounds.back()["settings"];
    // The IPv6 gateway follows its own switch, while the routes checked below cover both address
    // families in either case.
    EXPECT_EQ(settings["gateway"], c.ipv6 ? Json::array({"172.18.0.1/30", "fdfe:dcba:9876::1/126"})
                                          : Json::array({"172.18.0.1/30"}));
    EXPECT_EQ(settings["autoSystemRoutingTable"], Json::array({"0.0.0.0/0", "::/0"}));
    EXPECT_EQ(settings["name"], "brevanto_tun");
    EXPECT_EQ(settings["MTU"], 9000);
  }
}

// The pool is written only when fake IPs and TUN are both on, and never inside the dns section. A
// /16 holds 65536 addresses, and the pool size is one less.
TEST(XrayConfig, TheFakeIpPoolStandsAtTheTopLevel) {
  auto in = testing::default_inputs();
  in.dns.fake_ip.inet4_range = "198.20.0.0/16";
  struct Case {
    bool fake_ip, tun;
  };
  for (const auto c : {Case{true, true}, Case{true, false}, Case{false, true}}) {
    in.dns.fake_ip.enabled = c.fake_ip;
    in.tun_enabled = c.tun;
    const auto doc = build_xray({trojan_node("a")}, in);
    EXPECT_FALSE(doc["dns"].contains("fakedns"));
    if (c.fake_ip && c.tun)
      EXPECT_EQ(doc["fakedns"], Json::parse(R"([{"ipPool":"198.20.0.0/16","poolSize":65535}])"));
    else
      EXPECT_FALSE(doc.contains("fakedns"));
  }
}

}  // namespace
}  // namespace brevanto::config

namespace brevanto::config {
namespace {

// Debian's v2ray reads the same JSON forms for these protocols, transports,
// routing and DNS; it lacks the mixed inbound, which becomes socks here,
// and predates gRPC.
TEST(XrayConfig, ARealRelativeAcceptsTheDocument) {
  if (!std::filesystem::exists("/usr/bin/v2ray")) GTEST_SKIP() << "v2ray is not installed";
  auto in = testing::default_inputs();
  in.rule_sets = {inline_rule_set("s", RuleSetStrategy::Direct, {enabled_rule("r", RuleType::DomainSuffix, "cn.example", RuleTarget::Proxy)})};
  in.block_quic = true;
  in.bypass_lan = false;  // geoip:private needs geodata the package does not ship
  // In the sing-box builder, filled rule sets push the plain DNS rules aside; clearing them here
  // leaves the plain rules below as the only ones given.
  in.dns.rule_sets.clear();
  in.dns.rules_enabled = true;
  in.dns.rules = {DnsRule{.payload = "ads.example", .action = DnsAction::Block},
                  DnsRule{.payload = "home.example", .action = DnsAction::Local}};
  // The three nodes are chosen for variety: WebSocket with headers, TLS with ALPN, a server name
  // with its own resolver, plain Shadowsocks, and TLS without certificate checks.
  auto vmess = node_of("vm", proto::Vmess{.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811", .security = "auto"});
  vmess.transport = transport::Ws{.path = "/ws", .headers = std::map<std::string, std::string>{{"Host", "h.example"}}};
  vmess.tls = TlsConfig{.enabled = true, .server_name = "h.example", .alpn = std::vector<std::string>{"http/1.1"}};
  vmess.server_dns = ServerDns{.nameservers = {"1.1.1.1"}};
  auto ss = node_of("ss", proto::Shadowsocks{.method = "aes-256-gcm", .password = "p"});
  auto trojan = trojan_node("tr");
  trojan.tls = TlsConfig{.enabled = true, .insecure = true};
  // A chain through two of them, and a rule that uses it.
  in.chains = {ProxyChain{.id = "chain-x", .name = "x",
                          .hops = {chain_hop::Node{node_id("ss")}, chain_hop::Node{node_id("tr")}}}};
  auto through_chain = enabled_rule("c", RuleType::Domain, "chained.example", RuleTarget::Chain);
  through_chain.chain_id = "chain-x";
  in.rule_sets.push_back(inline_rule_set("chained", RuleSetStrategy::Smart, {through_chain}));
  testing::TempDir dir;
  // Takes the document by value, since it rewrites parts of it for v2ray; the caller's document
  // stays as built.
  const auto accepted = [&](Json doc, std::string_view what) {
    // The TUN inbound is Xray's own too.
    auto& inbounds = doc["inbounds"];
    inbounds.erase(std::remove_if(inbounds.begin(), inbounds.end(), [](const Json& i) { return i["tag"] == "tun-in"; }),
                   inbounds.end());
    for (auto& inbound : inbounds) {
      inbound["protocol"] = "socks";
      // Sniffing for fake IPs is Xray's own; v2ray 4 takes the pool but not this.
      if (inbound.contains("sniffing")) {
        auto& overrides = inbound["sniffing"]["destOverride"];
        overrides.erase(std::remove(overrides.begin(), overrides.end(), "fakedns"), overrides.end());
      }
    }
    const auto path = dir.path() / (std::string(what) + ".json");
    // An ASSERT inside a lambda leaves only the lambda, so a failed write skips the v2ray run but
    // the test goes on.
    ASSERT_TRUE(write_file_atomic(path, doc.dump(2)));
    // With -test v2ray loads the config and exits without serving. The quotes keep a path with
    // blanks in one piece, and its output goes to a file so that a failure can show it.
    const auto command = "/usr/bin/v2ray -test -config '" + path.string() + "' > '" + (dir.path() / "out").string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << what << "\n" << read_file_limited(dir.path() / "out", 1 << 20).value_or("");
  };
  const auto plain = build_xray({vmess, ss, trojan}, in);
  // Makes sure the chain really is in the document; without its copy, v2ray's approval would say
  // nothing about proxySettings.
  ASSERT_TRUE(std::any_of(plain["outbounds"].begin(), plain["outbounds"].end(),
                          [](const Json& o) { return o["tag"] == chain_copy_tag("chain-x", 1); }));
  accepted(plain, "plain");

  // TUN with fake IPs: the pool at the top level and "fakedns" as a server.
  in.tun_enabled = true;
  in.dns.fake_ip.enabled = true;
  const auto fake = build_xray({vmess, ss, trojan}, in);
  // As above, the pool has to be present before its acceptance means anything.
  ASSERT_TRUE(fake.contains("fakedns"));
  accepted(fake, "fake-ip");
}

}  // namespace
}  // namespace brevanto::config
