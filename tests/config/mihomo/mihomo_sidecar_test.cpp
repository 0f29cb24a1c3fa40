/*
 * Checks the complete mihomo document built for a plan of delegated nodes, each paired with a
 * local port. The builder maps the nodes one by one, logs and skips those it can't write, and
 * gives each remaining node a proxy and a listener on its port. It fails when the plan is empty or
 * when no node is left. The tests compare the result together with the messages logged under
 * "mihomo_sidecar", so the log has to be cleared before a build whose messages are checked.
 */
#include <gtest/gtest.h>

#include "config/mihomo/mihomo_parts.hpp"
#include "config/config_fixtures.hpp"
#include "mihomo_test_support.hpp"
#include "support/log_capture.hpp"

namespace brevanto::config {
namespace {

using testing::node_of;
using testing::trojan_node;

// Makes a Shadowsocks node with ShadowTLS options and no raw text, a combination the builder
// skips. Giving it raw text lets it through, as RefusalsAndPassThrough shows. The name is set
// because it appears in the log message.
ProxyNode sstls(std::string_view stem) {
  auto n = node_of(stem, proto::Shadowsocks{.method = "aes-128-gcm", .password = "p", .shadow_tls = ShadowTlsOpts{}});
  n.name = std::string(stem);
  return n;
}

TEST(MihomoSidecar, Document) {
  auto b = node_of("b", proto::Vless{.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811"});
  b.server = "Srv.Example";
  b.server_dns = ServerDns{.nameservers = {"1.1.1.1"}};
  auto skipped = sstls("s");
  skipped.server = "skip.example";
  // A skipped node still adds its static host: skip.example is in the expected hosts although the
  // node has no proxy or listener.
  skipped.server_dns = ServerDns{.host = "10.0.0.9"};
  testing::clear_app_log();
  // The skipped node comes first in the plan, so the selected tag has to be that of the next node
  // that was written.
  const auto built = build_mihomo_sidecar_config(std::vector<SidecarNode>{{skipped, 20890}, {b, 20891}});
  ASSERT_TRUE(built) << built.error().message();
  testing::keep_mihomo_for_judges("document", built->config);
  EXPECT_EQ(built->node_tags, std::vector<std::string>{"node-b000000000000000"});
  EXPECT_EQ(built->selected_tag, "node-b000000000000000");
  EXPECT_EQ(testing::app_log_messages("mihomo_sidecar"),
            std::vector<std::string>{"skipped node: s: ss+shadow-tls 组合需原文透传（模型重建暂不支持）"});
  EXPECT_EQ(built->config,
            "mode: rule\n"
            "log-level: warning\n"
            "proxies:\n"
            "  - name: node-b000000000000000\n"
            "    type: vless\n"
            "    server: Srv.Example\n"
            "    port: 443\n"
            "    uuid: b831381d-6324-4d53-ad4f-8cda48b30811\n"
            "listeners:\n"
            "  - name: in-sc-20891\n"
            "    type: mixed\n"
            "    listen: \"127.0.0.1\"\n"
            "    port: 20891\n"
            "    udp: true\n"
            "    proxy: node-b000000000000000\n"
            "hosts:\n"
            "  skip.example: \"10.0.0.9\"\n"
            "dns:\n"
            "  enable: true\n"
            "  default-nameserver:\n"
            "    - \"223.5.5.5\"\n"
            "    - \"119.29.29.29\"\n"
            "  proxy-server-nameserver:\n"
            "    - \"223.5.5.5\"\n"
            "    - \"119.29.29.29\"\n"
            "  proxy-server-nameserver-policy:\n"
            "    srv.example:\n"
            "      - \"udp://1.1.1.1\"\n"
            "rules:\n"
            "  - MATCH,DIRECT\n");
  testing::read_back(built->config);
}

TEST(MihomoSidecar, RefusalsAndPassThrough) {
  EXPECT_EQ(build_mihomo_sidecar_config({}).error().message(),
            "config error: mihomo sidecar plan is empty; nothing to delegate");

  auto tor = node_of("t", proto::Tor{});
  tor.name = "T";
  // Raw text doesn't help here: the type has no mihomo outbound, so the node is refused all the
  // same.
  tor.raw = "{type: tor}";
  auto bad = trojan_node("r", "R");
  bad.raw = "{a: [";
  testing::clear_app_log();
  const auto failed = build_mihomo_sidecar_config(std::vector<SidecarNode>{{tor, 20890}, {bad, 20891}});
  ASSERT_FALSE(failed);
  // The reasons of both nodes are joined with "; " in plan order. Just the start is compared,
  // because the YAML parser's own text follows.
  EXPECT_TRUE(failed.error().message().starts_with(
      "config error: failed to map any delegated node to a mihomo proxy: T: mihomo 无 tor 类型出站（内核不支持）; R: config error: "
      "节点 R 的原文条目不是合法 YAML："))
      << failed.error().message();
  // Both nodes are logged even though the build as a whole fails.
  EXPECT_EQ(testing::app_log_messages("mihomo_sidecar").size(), 2u);

  auto kept = sstls("s");
  kept.raw = "{type: ss, server: s.example, port: 8388, cipher: aes-128-gcm, password: p, plugin: shadow-tls, "
             "plugin-opts: {host: cloud.example.com, password: st, version: 3}}";
  const auto built = build_mihomo_sidecar_config(std::vector<SidecarNode>{{kept, 20890}});
  ASSERT_TRUE(built);
  testing::keep_mihomo_for_judges("document", built->config);
  const auto doc = testing::read_back(built->config);
  // A node without resolver settings of its own brings neither hosts nor dns into the document.
  EXPECT_EQ(testing::keys_of(doc), (std::vector<std::string>{"mode", "log-level", "proxies", "listeners", "rules"}));
  EXPECT_EQ(*(*doc.find("proxies")->as_sequence())[0].find("plugin"), testing::text_value("shadow-tls"));
}

TEST(MihomoSidecar, UpstreamsResolveAmongTheDelegatedNodesAndNamesStayUnique) {
  const auto raw = [](std::string_view stem, std::string name, std::string text) {
    auto n = trojan_node(stem, std::move(name));
    n.raw = std::move(text);
    return n;
  };
  auto twin = trojan_node("a");
  // The twin's id differs from that of node a in its last character alone, yet the two tags must
  // come out different, or two proxies would share a name.
  twin.id.back() = '9';
  testing::clear_app_log();
  // B names its upstream by display name, which is rewritten to A's tag. C names Z, which isn't in
  // the plan, so C is left out rather than written without its upstream.
  const auto built = build_mihomo_sidecar_config(std::vector<SidecarNode>{
      {raw("a", "A", "{type: ss, server: a, port: 1, cipher: aes-128-gcm, password: p}"), 20890},
      {raw("b", "B", "{type: ss, server: b, port: 2, cipher: aes-128-gcm, password: p, dialer-proxy: A}"), 20891},
      {raw("c", "C", "{type: ss, server: c, port: 3, cipher: aes-128-gcm, password: p, dialer-proxy: Z}"), 20892},
      {twin, 20893}});
  ASSERT_TRUE(built);
  testing::keep_mihomo_for_judges("document", built->config);
  // Four nodes went in and C was skipped, so index 2 is the twin. The ASSERT protects the indexing
  // below.
  ASSERT_EQ(built->node_tags.size(), 3u);
  EXPECT_EQ(built->node_tags[0], "node-a000000000000000");
  EXPECT_NE(built->node_tags[2], built->node_tags[0]);
  const auto doc = testing::read_back(built->config);
  const auto& proxies = *doc.find("proxies")->as_sequence();
  EXPECT_EQ(*proxies[1].find("dialer-proxy"), testing::text_value("node-a000000000000000"));
  std::vector<std::string> ports;
  for (const auto& l : *doc.find("listeners")->as_sequence()) ports.push_back(*l.find("name")->as_string());
  // The gap at 20892 shows that a skipped node gets no listener and that the others keep their
  // planned ports.
  EXPECT_EQ(ports, (std::vector<std::string>{"in-sc-20890", "in-sc-20891", "in-sc-20893"}));
  EXPECT_EQ(testing::app_log_messages("mihomo_sidecar"),
            std::vector<std::string>{"skipped node: C: dialer-proxy 引用「Z」不在本次生成中，已跳过该节点"});
}

}  // namespace
}  // namespace brevanto::config
