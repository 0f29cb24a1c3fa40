/*
 * Tests which nodes plan_sidecar_delegation hands from sing-box to a second core, and on which
 * local ports. Settings name a core per protocol; nodes are taken in order and get ports counted
 * up from sidecar_port. The tests cover the cases without a plan, the nodes that are passed over,
 * and port conflicts and limits. Messages are read from the captured log, which is shared between
 * tests and so is cleared before each check.
 */
#include <gtest/gtest.h>

#include "config/sidecar_plan.hpp"
#include "config_fixtures.hpp"
#include "support/log_capture.hpp"

namespace brevanto::config {
namespace {

using testing::node_of;
using testing::trojan_node;

AppSettings multi_core(std::vector<ProtocolCoreItem> cores) {
  auto s = default_app_settings();
  s.multi_core_enabled = true;
  s.protocol_cores = std::move(cores);
  return s;
}

ProxyNode vless(std::string_view stem) { return node_of(stem, proto::Vless{.uuid = "u"}); }

// (node id stem, port, core) per entry, or nothing.
std::optional<std::vector<std::tuple<char, std::uint16_t, CoreKind>>> plan(const AppSettings& s,
                                                                           std::span<const ProxyNode> nodes,
                                                                           std::span<const ProxyChain> chains = {}) {
  auto p = plan_sidecar_delegation(s, chains, nodes);
  if (!p) return std::nullopt;
  std::vector<std::tuple<char, std::uint16_t, CoreKind>> out;
  // Only the first character of the id is kept, so nodes compared through this helper need stems
  // that differ in it.
  for (const auto& e : *p) out.emplace_back(e.node_id.front(), e.port, e.core);
  return out;
}

TEST(SidecarPlan, WhenThereIsNoPlan) {
  const std::vector<ProxyNode> nodes = {vless("a")};
  auto s = multi_core({{"vless", "xray"}});
  // The unchanged settings do give a plan, so each case below fails because of its single change.
  EXPECT_TRUE(plan(s, nodes));
  struct Case {
    const char* what;
    void (*change)(AppSettings&);
  };
  const std::vector<Case> cases = {
      {"multi-core off", [](AppSettings& s) { s.multi_core_enabled = false; }},
      {"xray main core", [](AppSettings& s) { s.core_type = "xray"; }},
      {"mihomo main core", [](AppSettings& s) { s.core_type = " Mihomo "; }},
      {"custom configuration", [](AppSettings& s) { s.runtime_source = "singbox:sub-1"; }},
      {"no protocol cores", [](AppSettings& s) { s.protocol_cores.clear(); }},
      {"only sing-box or unknown cores",
       [](AppSettings& s) { s.protocol_cores = {{"vless", "singbox"}, {"vless", "v2ray"}}; }},
      {"protocol text differs in case", [](AppSettings& s) { s.protocol_cores = {{"VLESS", "xray"}}; }},
  };
  for (const auto& c : cases) {
    auto changed = s;
    c.change(changed);
    EXPECT_FALSE(plan(changed, nodes)) << c.what;
  }
}

TEST(SidecarPlan, CoresAndSkippedNodes) {
  using P = std::vector<std::tuple<char, std::uint16_t, CoreKind>>;
  const std::vector<ProxyNode> v = {vless("a")};
  // The first usable core listed for a protocol wins. An entry for singbox does not claim the
  // protocol, so the next line falls through to mihomo.
  EXPECT_EQ(plan(multi_core({{"vless", "xray"}, {"vless", "mihomo"}}), v), (P{{'a', 20890, CoreKind::Xray}}));
  EXPECT_EQ(plan(multi_core({{"vless", "singbox"}, {"vless", "mihomo"}}), v), (P{{'a', 20890, CoreKind::Mihomo}}));

  auto wg = node_of("w", proto::WireGuard{});
  auto chained = vless("c");
  auto pooled = vless("p");
  // Node c is named as a hop of a chain and is therefore left to the main core. The pool hop does
  // not hold p back.
  const std::vector<ProxyChain> chains = {
      ProxyChain{.id = "ch", .hops = {chain_hop::Node{chained.id}, chain_hop::Pool{"pool-1"}}}};
  testing::clear_app_log();
  // The WireGuard node and the chained one are passed over without a message or a port, so p gets
  // the first port.
  EXPECT_EQ(plan(multi_core({{"vless", "mihomo"}, {"wireguard", "xray"}}), std::vector{wg, chained, pooled}, chains),
            (P{{'p', 20890, CoreKind::Mihomo}}));
  EXPECT_TRUE(testing::app_log_messages("sidecar").empty());

  // An unsupported node is logged and uses up no port.
  auto raw_unknown = node_of("r", proto::Unknown{});
  raw_unknown.raw = "{type: mieru}";
  auto unknown = node_of("u", proto::Unknown{});
  unknown.name = "U";
  // An unknown protocol can go to mihomo when its raw text is stored. The node without raw text is
  // refused between the other two, whose ports stay consecutive.
  EXPECT_EQ(plan(multi_core({{"unknown", "mihomo"}}), std::vector{raw_unknown, unknown, raw_unknown}),
            (P{{'r', 20890, CoreKind::Mihomo}, {'r', 20891, CoreKind::Mihomo}}));
  EXPECT_EQ(testing::app_log_messages("sidecar"),
            std::vector<std::string>{"节点「U」的协议组合 mihomo 不支持，保持原生出站"});
  testing::clear_app_log();
  // When the only candidate is refused the result is no plan at all, not an empty one.
  EXPECT_FALSE(plan(multi_core({{"tuic", "xray"}}), std::vector{node_of("t", proto::Tuic{})}));
  EXPECT_EQ(testing::app_log_messages("sidecar").size(), 1u);
}

TEST(SidecarPlan, Ports) {
  using P = std::vector<std::tuple<char, std::uint16_t, CoreKind>>;
  const auto x = CoreKind::Xray;
  const std::vector<ProxyNode> three = {vless("a"), vless("b"), vless("c")};
  auto s = multi_core({{"vless", "xray"}});

  s.sidecar_port = s.mixed_port;
  testing::clear_app_log();
  // Node a's candidate port is the mixed port, so a stays native. Unlike an unsupported node, a
  // conflict does use up the port: b gets the next one.
  EXPECT_EQ(plan(s, std::span(three).first(2)), (P{{'b', static_cast<std::uint16_t>(s.mixed_port + 1), x}}));
  EXPECT_EQ(testing::app_log_messages("sidecar"),
            std::vector<std::string>{"候选端口 2080 与主配置监听端口冲突，该节点保持原生出站"});

  s.sidecar_port = 26485;
  // Port 26486 is taken as well, without any setting made here, so b is passed over.
  EXPECT_EQ(plan(s, three), (P{{'a', 26485, x}, {'c', 26487, x}}));
  s.sidecar_port = 30000;
  s.extra_inbounds = {ExtraInbound{.port = 30001}};
  EXPECT_EQ(plan(s, three), (P{{'a', 30000, x}, {'c', 30002, x}}));

  s.sidecar_port = 65535;
  testing::clear_app_log();
  // Only a fits: b would need 65536. The plan stops there and keeps what it already has.
  EXPECT_EQ(plan(s, three), (P{{'a', 65535, x}}));
  EXPECT_EQ(testing::app_log_messages("sidecar"), std::vector<std::string>{"委托端口超出 u16 范围，提前截断委托计划"});

  // Starting at 1000 puts the 1024 ports at 1000 to 2023, below the mixed port 2080, so no
  // conflict disturbs the count.
  s.sidecar_port = 1000;
  // Both counts end with the same plan and message: the limit is already reported at exactly 1024
  // nodes.
  for (const std::size_t count : {1024u, 1500u}) {
    std::vector<ProxyNode> many(count, vless("m"));
    testing::clear_app_log();
    const auto p = plan_sidecar_delegation(s, {}, many);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 1024u);
    EXPECT_EQ(p->back().port, 1000 + 1023);
    EXPECT_EQ(testing::app_log_messages("sidecar"),
              std::vector<std::string>{"委托节点超过 1024 个上限，其余保持 sing-box 原生出站"});
  }
}

}  // namespace
}  // namespace brevanto::config
