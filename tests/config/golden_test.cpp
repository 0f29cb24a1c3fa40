// Whole documents compared with reviewed copies under tests/fixtures/singbox.
// Fixture paths are written as "$FIXTURES" so the copies do not depend on
// where the tree lies. BREVANTO_UPDATE_GOLDEN=1 rewrites the copies; review
// the diff before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "config/singbox/singbox_parts.hpp"
#include "config_fixtures.hpp"
#include "domain/dns_builtin.hpp"
#include "support/singbox_checker.hpp"
#include "support/sample_nodes.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::config {
namespace {

// Also the text that expect_golden turns into $FIXTURES, so paths put into the inputs must be
// built from this value to be replaced.
const std::filesystem::path k_fixtures = std::filesystem::path(BREVANTO_FIXTURES) / "singbox";

// The search goes on behind the inserted text, so a replacement that contains from is not replaced
// again. from must not be empty, since an empty string matches at every position and the loop
// would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// Builds the document, checks its structure and then either compares it with the stored copy or
// rewrites that copy. The ASSERT leaves only this helper and not the calling test, so the tests
// call it as their last step.
void expect_golden(const std::vector<ProxyNode>& nodes, const ConfigBuildInputs& in, const std::string& name) {
  auto built = build_singbox_config(nodes, in);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // Runs before the update branch, so a rewrite still reports structural problems. They do not
  // stop the rewrite, though: the file is written all the same.
  const auto problems = testing::check_singbox_document(Json::parse(built->document));
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  const auto text = replace_all(built->document, k_fixtures.string(), "$FIXTURES") + "\n";
  const auto path = k_fixtures / (name + ".json");
  // Only the presence of the variable is tested, so setting it to 0 rewrites the copies too.
  if (std::getenv("BREVANTO_UPDATE_GOLDEN")) {
    // Binary mode keeps line ends as they are on each platform; the comparison is byte for byte.
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  EXPECT_EQ(text, testing::read_file(path)) << "golden " << path;
}

// The hosts file comes from the fixtures, so an input that includes the system's hosts gives the
// same document on each machine.
ConfigBuildInputs golden_inputs() { return testing::default_inputs(k_fixtures / "hosts"); }

// Sets an id that does not depend on the stem used for the node's server name.
ProxyNode with_id(ProxyNode node, std::string_view stem) {
  node.id = testing::node_id(stem);
  return node;
}

// One node of every protocol, with the TLS and transport each may carry.
std::vector<ProxyNode> protocol_nodes() {
  std::vector<ProxyNode> nodes;
  const auto configs = testing::full_configs();
  // i counts the skipped configs too, so ids follow the position in full_configs() and may have
  // gaps.
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const auto protocol = protocol_of(configs[i]);
    // Masque is left out here and appears in the sidecar test below.
    if (protocol == Protocol::Unknown || protocol == Protocol::Masque) continue;
    // The leading zero keeps ids apart. node_id pads with zeros on the right, so "p1" and "p10"
    // would both become "p1000...", while "p01" and "p10" stay different.
    auto node = with_id(testing::node_of(std::string(protocol_name(protocol)).substr(0, 6), configs[i]),
                        (i < 10 ? "p0" : "p") + std::to_string(i));
    node.name = std::string(protocol_name(protocol));
    // Lies under the fixtures, so the copy shows $FIXTURES in place of a local path.
    if (auto* tor = std::get_if<proto::Tor>(&node.config)) tor->executable_path = (k_fixtures / "tor").string();
    if (protocol == Protocol::Vless) {
      // The fingerprint is capitalised on purpose, so the copy records how the builder writes such
      // a value.
      node.tls = TlsConfig{.enabled = true, .server_name = "sni.example.com", .utls_fingerprint = "Firefox",
                           .reality_public_key = "rpk", .reality_short_id = "0a"};
      node.transport = transport::Grpc{.service_name = "svc"};
    }
    if (protocol == Protocol::Vmess) node.transport = transport::Ws{.path = "/ws", .headers = std::map<std::string, std::string>{{"Host", "cdn.example.com"}}};
    if (protocol == Protocol::Trojan) {
      node.tls = TlsConfig{.enabled = true, .alpn = std::vector<std::string>{"h2"}};
      node.transport = transport::HttpUpgrade{.path = "/up", .host = "h.example.com"};
    }
    if (protocol == Protocol::Hysteria2) node.tls = TlsConfig{.enabled = true, .insecure = true};
    // The three server_dns cases differ: several encrypted servers here, a plain address with a
    // fixed host for Naive, and a single server for Shadowsocks.
    if (protocol == Protocol::Tuic) node.server_dns = ServerDns{.nameservers = {"https://dns.example/dns-query", "tls://192.0.2.53"}};
    if (protocol == Protocol::Naive) node.server_dns = ServerDns{.nameservers = {"192.0.2.53"}, .host = "203.0.113.7"};
    if (protocol == Protocol::Shadowsocks) node.server_dns = ServerDns{.nameservers = {"https://dns.example/dns-query"}};
    nodes.push_back(std::move(node));
  }
  return nodes;
}

TEST(SingboxGolden, EveryProtocolInRuleMode) {
  auto in = golden_inputs();
  // Joins a user entry with the entries of the fixture hosts file.
  in.dns.hosts = HostsConfig{.enabled = true, .include_system = true,
                             .entries = {HostsEntry{.domain = "router.lan", .addr = "192.168.1.1"}}};
  // Listed against their ord: r1 has 2 and r2 has 1, so the copy shows which order the builder
  // follows. The capitals in the payload do the same for case.
  in.rules = {Rule{.id = "r1", .ord = 2, .type = RuleType::Domain, .payload = "Example.COM", .target = RuleTarget::Direct, .enabled = true},
              Rule{.id = "r2", .ord = 1, .type = RuleType::IpCidr, .payload = "10.0.0.0/8", .target = RuleTarget::Block, .enabled = true}};
  expect_golden(protocol_nodes(), in, "protocols");
}

TEST(SingboxGolden, GroupsChainsAndRuleSets) {
  // Later lines refer to these by index: 0 and 1 are the hk nodes, 2 is us1, which has no latency,
  // 3 is jp1, and the Shadowsocks node added next is 4. Inserting a node in front shifts the pools
  // and chains.
  std::vector<ProxyNode> nodes = {testing::trojan_node("hk1", "HK 1", 80), testing::trojan_node("hk2", "HK 2", 40),
                                  testing::trojan_node("us1", "US 1"), testing::trojan_node("jp1", "JP 1", 120)};
  nodes.push_back(with_id(testing::node_of("ss", proto::Shadowsocks{.method = "aes-128-gcm", .password = "p",
                                                                   .shadow_tls = ShadowTlsOpts{.host = "cdn.example.com", .password = "sp", .version = 3, .fingerprint = "chrome"}}),
                          "ss"));
  auto in = golden_inputs();
  in.current_node_id = nodes[2].id;
  in.block_quic = true;
  in.tls_fragment_singbox = true;
  // One pool picks by keyword and one by explicit ids, listed as jp1 before hk1. The two pool ids
  // agree in their first 16 characters, and so do the two chain ids, so cutting them there would
  // not tell them apart.
  in.pools = {NodePool{.id = "pool-0000000000000000hkhk", .mode = pool_mode::Keyword{{"hk"}, {}}},
              NodePool{.id = "pool-000000000000000picks", .mode = pool_mode::Explicit{{nodes[3].id, nodes[0].id}}}};
  // Covers both orders of hops: a node followed by a pool, and a pool followed by a node that
  // itself carries shadow-tls.
  in.chains = {ProxyChain{.id = "chain-00000000000000000001", .hops = {chain_hop::Node{nodes[2].id}, chain_hop::Pool{in.pools[0].id}}},
               ProxyChain{.id = "chain-00000000000000000002", .hops = {chain_hop::Pool{in.pools[1].id}, chain_hop::Node{nodes[4].id}}}};
  auto rule = [](std::string id, std::int32_t ord, RuleType type, std::string payload, RuleTarget target) {
    return Rule{.id = std::move(id), .ord = ord, .type = type, .payload = std::move(payload), .target = target, .enabled = true};
  };
  auto chain_rule = rule("rule-chain", 30, RuleType::DomainSuffix, "bank.example", RuleTarget::Chain);
  // Must equal the id of the first chain above, as the rule finds its chain by this text.
  chain_rule.chain_id = "chain-00000000000000000001";
  auto smart_rule = rule("rule-smart-video", 40, RuleType::DomainKeyword, "video", RuleTarget::Smart);
  smart_rule.smart_include = {"hk"};
  // The set mixes rules with different targets under ord 10 to 60, including a chain rule, a smart
  // rule and a wildcard domain with a non-ASCII letter.
  RuleSet split{.id = "rs-00000000000000000split", .strategy = RuleSetStrategy::Smart,
                .rules = {rule("a", 10, RuleType::Domain, "intranet.example", RuleTarget::Direct),
                          rule("b", 20, RuleType::Process, "Telegram", RuleTarget::Proxy), chain_rule, smart_rule,
                          rule("c", 50, RuleType::DomainSuffix, "ads.example", RuleTarget::Block),
                          rule("d", 60, RuleType::DomainSuffix, "*.bücher.de", RuleTarget::Direct)}};
  // Here the set has its own strategy and includes, while its rules name Smart and Direct
  // themselves; the copy records how the two combine.
  RuleSet filter{.id = "rs-0000000000000000filter", .strategy = RuleSetStrategy::Filter, .smart_include = {"us", "jp"},
                 .dns_strategy = RuleSetDnsStrategy::Local,
                 .rules = {rule("e", 10, RuleType::DomainSuffix, "streaming.example", RuleTarget::Smart),
                           rule("f", 20, RuleType::DomainSuffix, "fixed.example", RuleTarget::Direct)}};
  RuleSet geosite{.id = "system-geosite-cn", .strategy = RuleSetStrategy::Direct, .dns_strategy = RuleSetDnsStrategy::Domestic};
  geosite.remote = RemoteRuleSetConfig{.format = "binary", .local_path = (k_fixtures / "rule-sets" / "geosite-cn.srs").string()};
  RuleSet ads{.id = "rs-000000000000000000ads", .strategy = RuleSetStrategy::Block};
  ads.remote = RemoteRuleSetConfig{.format = "binary", .local_path = (k_fixtures / "rule-sets" / "ads.srs").string()};
  RuleSet uncached{.id = "rs-0000000000000uncached", .strategy = RuleSetStrategy::Proxy};
  // Unlike the two remote sets before it, this one gives no format.
  uncached.remote = RemoteRuleSetConfig{.local_path = (k_fixtures / "rule-sets" / "missing.srs").string()};
  in.rule_sets = {split, filter, geosite, ads, uncached};
  expect_golden(nodes, in, "routing");
}

TEST(SingboxGolden, TunWithSidecarsInGlobalMode) {
  auto masque = with_id(testing::node_of("masque", proto::Masque{.private_key = "k", .public_key = "p"}), "masque");
  masque.server = "162.159.198.1";
  auto xhttp = with_id(testing::node_of("xhttp", proto::Vless{.uuid = "u"}), "xhttp");
  xhttp.transport = transport::Xhttp{.path = "/x"};
  auto in = golden_inputs();
  in.outbound_mode = OutboundMode::Global;
  in.tun_enabled = true;
  in.tun_stack = "system";
  in.auto_select = AutoSelectMode::Kernel;
  in.probe_url = " https://probe.example/generate_204 ";
  // Password and port are fixed, because generated ones would differ in each run and no copy could
  // match.
  in.probe_inbound = ProbeInbound{.password = "0123456789abcdef0123456789abcdef", .port = 41000};
  in.extra_inbounds = {ExtraInbound{.kind = "http", .port = 7891, .allow_lan = true}};
  // Assignments refer to nodes by id and so must follow with_id. The third node, "plain", has
  // none, which puts sidecar nodes and an ordinary node into one document.
  in.sidecar_plan = std::vector<SidecarAssignment>{{masque.id, 20890, CoreKind::Mihomo}, {xhttp.id, 20891, CoreKind::Xray}};
  // Replaces the whole dns block, including the fake-ip and hijack values set by default_inputs,
  // so the changes below must come after it.
  in.dns = default_dns_settings();
  in.dns.remote_dns = {"https://doh.example:8443/resolve"};
  in.dns.rule_sets = {builtin_dns_rule_set({DnsRule{.payload = "cn", .action = DnsAction::Domestic}}, true),
                      builtin_system_hosts_rule_set(true)};
  expect_golden({masque, xhttp, testing::trojan_node("plain")}, in, "tun_sidecars");
}

TEST(SingboxGolden, DirectMode) {
  auto in = golden_inputs();
  in.outbound_mode = OutboundMode::Direct;
  in.allow_lan = true;
  // A rule that asks for the proxy, so the copy shows what direct mode makes of it.
  in.rules = {Rule{.id = "r", .payload = "never.example", .target = RuleTarget::Proxy, .enabled = true}};
  expect_golden({testing::trojan_node("a")}, in, "direct_mode");
}

}  // namespace
}  // namespace brevanto::config
