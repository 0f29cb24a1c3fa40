// The user's rules decide where traffic goes, with Debian's v2ray (4.34)
// behind the `xray` wrapper as the program's core and three v2ray servers,
// A, B (the current node, not the first imported) and C, each logging what
// it carries. Rules made through the program's own commands: a domain rule
// to C, an address rule to A met by a name the program's hosts map into it,
// an address rule above a domain rule that both meet one name and the
// reverse, the built-in "国内ip" set (geoip cn, direct) met by name and by
// address, a block rule, a chain C → B, and the final rule. Every fetch goes
// through the mixed port by name (SOCKS with the name passed on), and must
// show in the log of the servers that carry it and in no other.
//
// The servers resolve the test names themselves (their own DNS hosts); the
// program's hosts map every one of them elsewhere, which is what its routing
// reads, so no name is asked of a resolver outside.
#include <nlohmann/json.hpp>

#include "program_fixture.hpp"
#include "support/core_run.hpp"
#include "support/http_test_server.hpp"
#include "support/proxied_get.hpp"
#include "support/stand_in_core.hpp"
#include "support/v2ray_core.hpp"
#include "support/wait.hpp"

namespace brevanto::e2e {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class V2rayRouting : public ProgramTest {};

TEST_F(V2rayRouting, EachFetchIsCarriedWhereTheRulesSendIt) {
  ASSERT_TRUE(testing::v2ray_available()) << "v2ray is missing: scripts/install-deps installs it";
  testing::HttpTestServer web;
  web.respond("/file", {.body = "routed"});
  const auto launcher = platform::make_process_launcher();
  const Json vmess = {{"protocol", "vmess"}, {"settings", {{"clients", {{{"id", testing::k_v2ray_user_id}, {"alterId", 0}}}}}}};
  const Json server_dns = {
      {"dns",
       {{"hosts",
         {{"c-site.test", "127.0.0.1"}, {"mapped-a.test", "127.0.0.1"}, {"chain.test", "127.0.0.1"},
          {"final.test", "127.0.0.1"}, {"both.rules.test", "127.0.0.1"}, {"reverse.rules.test", "127.0.0.1"}}}}}};
  std::map<std::string, testing::V2rayServer> servers;
  for (const auto* name : {"A", "B", "C"}) {
    auto s = testing::start_v2ray_server(*launcher, root, name, vmess, server_dns, {{"domainStrategy", "UseIPv4"}});
    ASSERT_TRUE(s.run->started()) << s.run->error();
    servers.emplace(name, std::move(s));
  }
  for (const auto& [name, s] : servers)
    ASSERT_TRUE(testing::wait_until([&] { return testing::port_listening(s.port); }, 20s))
        << name << ": " << ::testing::PrintToString(s.run->err()) << ::testing::PrintToString(s.run->out());

  const auto bin = testing::make_stand_in_bin(root / "data");
  std::filesystem::remove(bin / "xray");
  testing::make_v2ray_xray_wrapper(bin, {.mixed_inbound_as_socks = true});
  // 127.0.0.4 and 127.0.0.1 are Chinese addresses here: the built-in set
  // sends them direct.
  testing::write_v2ray_geodata(bin, {{127, 0, 0, 4}, {127, 0, 0, 1}});
  const auto mixed = testing::free_port();
  std::filesystem::create_directories(root / "data" / "data");
  std::ofstream(root / "data" / "data" / "store.json")
      << Json{{"settings",
               {{"core_type", "xray"}, {"mixed_port", mixed}, {"api_port", testing::free_port()}, {"bypass_lan", false}}}};
  auto p = start();
  ASSERT_TRUE(p && attached.port);

  const auto added = call_json("add_subscription_text",
                               {{"name", "three"},
                                {"content", testing::vmess_tcp_link("A", servers.at("A").port) +
                                                testing::vmess_tcp_link("B", servers.at("B").port) +
                                                testing::vmess_tcp_link("C", servers.at("C").port)}});
  ASSERT_TRUE(added.is_object());
  std::map<std::string, std::string> node;
  for (const auto& n : call_json("list_subscription_nodes", {{"id", added["subscription"]["id"]}}))
    node[n["name"]] = n["id"];
  ASSERT_EQ(node.size(), 3u);
  // Not the first node: what no rule matches must go to the current node,
  // not to the first outbound of the document's node list.
  ASSERT_EQ(call("set_current_node", Json{{"nodeId", node["B"]}}.dump()).status, 200u);

  // The program's hosts: where its routing sees these names.
  auto dns = call_json("get_dns_settings");
  ASSERT_TRUE(dns.is_object());
  const Json mapped = {{{"id", "h1"}, {"domain", "mapped-a.test"}, {"addr", "127.0.0.3"}},
                       {{"id", "h2"}, {"domain", "localhost"}, {"addr", "127.0.0.4"}},
                       {{"id", "h3"}, {"domain", "final.test"}, {"addr", "127.0.0.5"}},
                       {{"id", "h4"}, {"domain", "both.rules.test"}, {"addr", "127.0.0.6"}},
                       {{"id", "h5"}, {"domain", "reverse.rules.test"}, {"addr", "127.0.0.7"}},
                       {{"id", "h6"}, {"domain", "c-site.test"}, {"addr", "127.0.0.2"}},
                       {{"id", "h7"}, {"domain", "chain.test"}, {"addr", "127.0.0.2"}},
                       {{"id", "h8"}, {"domain", "blocked.test"}, {"addr", "127.0.0.2"}}};
  dns["hosts"] = {{"enabled", true}, {"entries", mapped}};
  dns["rule_sets"].push_back({{"id", "test-hosts"}, {"name", "test hosts"}, {"kind", "hosts"}, {"enabled", true},
                              {"hosts", mapped}});
  call_json("update_dns_settings", {{"settings", dns}, {"apply", false}});

  const auto chain = call_json("create_chain", {{"name", "C to B"},
                                                {"hops", {{{"kind", "node"}, {"node_id", node["C"]}},
                                                          {{"kind", "node"}, {"node_id", node["B"]}}}}});
  ASSERT_TRUE(chain.is_object());
  const auto set = call_json("create_rule_set", {{"name", "mine"}});
  ASSERT_TRUE(set.is_object());
  const auto set_id = set["id"].get<std::string>();
  call_json("set_rule_set_strategy", {{"id", set_id}, {"strategy", "smart"}});
  const auto rule = [&](std::string type, std::string payload, std::string target, Json more = Json::object()) {
    Json input = {{"set_id", set_id}, {"rule_type", type}, {"payload", payload}, {"target", target}};
    input.update(more);
    call_json("save_rule", {{"input", input}});
  };
  rule("domain", "c-site.test", "node", {{"node_id", node["C"]}});
  rule("ip_cidr", "127.0.0.3/32", "node", {{"node_id", node["A"]}});
  // Top wins: an address rule above a domain rule meeting one name, and a
  // domain rule above an address rule meeting one name.
  rule("ip_cidr", "127.0.0.6/32", "node", {{"node_id", node["C"]}});
  rule("domain", "both.rules.test", "node", {{"node_id", node["A"]}});
  rule("domain", "reverse.rules.test", "node", {{"node_id", node["A"]}});
  rule("ip_cidr", "127.0.0.7/32", "node", {{"node_id", node["C"]}});
  rule("domain", "blocked.test", "block");
  rule("domain", "chain.test", "chain", {{"chain_id", chain["id"]}});
  call_json("set_rule_set_enabled", {{"id", set_id}, {"enabled", true}});
  const auto started = call("start_proxy");
  ASSERT_EQ(started.status, 200u) << started.body << logs();

  const auto web_at = [&](const std::string& host) { return host + ":" + std::to_string(web.port()); };
  const auto b_server = "127.0.0.1:" + std::to_string(servers.at("B").port);
  struct Case {
    std::string host;
    std::map<std::string, std::string> carried;  // server -> the destination it logs
    bool reached = true;
  };
  const Case cases[] = {
      {"c-site.test", {{"C", web_at("c-site.test")}}},
      // The address rule meets the name once the program's hosts gave it one.
      {"mapped-a.test", {{"A", web_at("mapped-a.test")}}},
      {"both.rules.test", {{"C", web_at("both.rules.test")}}},
      {"reverse.rules.test", {{"A", web_at("reverse.rules.test")}}},
      // "国内ip" by name and by address: straight to the target, no server
      // in between.
      {"localhost", {}},
      {"127.0.0.1", {}},
      {"blocked.test", {}, false},
      // The chain's entry C carries the way to B, which carries the fetch.
      {"chain.test", {{"C", b_server}, {"B", web_at("chain.test")}}},
      {"final.test", {{"B", web_at("final.test")}}},
  };
  const auto proxy = "socks5h://127.0.0.1:" + std::to_string(mixed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::map<std::string, std::size_t> lines_before;
    for (const auto& [name, s] : servers) lines_before[name] = s.lines();
    const auto requests_before = web.request_count();
    const auto reply = testing::proxied_get(proxy, "http://" + web_at(c.host) + "/file");
    if (!c.reached) {
      EXPECT_NE(reply.body, "routed");
      EXPECT_EQ(web.request_count(), requests_before);
    } else {
      EXPECT_EQ(reply.body, "routed") << "status " << reply.status << "\n" << logs();
    }
    for (const auto& [name, s] : servers) {
      const auto it = c.carried.find(name);
      if (it == c.carried.end()) {
        EXPECT_EQ(s.lines(), lines_before[name]) << "server " << name << " saw it:\n"
                                                 << ::testing::PrintToString(s.run->out());
        continue;
      }
      EXPECT_TRUE(testing::wait_until([&, &dest = it->second, &s = s] { return s.carried(dest) > 0; }, 3s))
          << "server " << name << " did not log " << it->second << "; it wrote:\n"
          << ::testing::PrintToString(s.run->out()) << "\nthe program's log:\n" << logs();
    }
  }
  ASSERT_EQ(call("stop_proxy").status, 200u);
  EXPECT_EQ(quit(*p), 0);
}

}  // namespace
}  // namespace brevanto::e2e
