// The sing-box document's routing, judged by the stand-in core, which matches
// route rules as sing-box does: a domain rule meets the name a client gave,
// an address rule only an address, which a connection by name has once a
// resolve action found it. The first rule that matches, in the user's order,
// decides.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config_fixtures.hpp"
#include "config/singbox/singbox_config.hpp"
#include "support/core_run.hpp"
#include "support/http_test_server.hpp"
#include "support/proxied_get.hpp"
#include "support/stand_in_core.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::testing {
namespace {

using namespace std::chrono_literals;

TEST(SingboxRouting, ConnectionsByNameMeetTheAddressRules) {
  TempDir dir;
  const auto bin = make_stand_in_bin(dir.path());
  auto launcher = platform::make_process_launcher();
  HttpTestServer web;
  web.respond("/", {.body = "reached"});

  auto in = default_inputs();
  in.mixed_port = free_port();
  in.api_port = free_port();
  in.bypass_lan = false;
  in.current_node_id = node_id("a");
  const auto to_node = [](std::string id, RuleType type, std::string payload, std::string_view node) {
    auto r = enabled_rule(std::move(id), type, std::move(payload), RuleTarget::Node);
    r.node_id = node_id(node);
    return r;
  };
  in.rule_sets = {inline_rule_set(
      "mine", RuleSetStrategy::Smart,
      {enabled_rule("r0", RuleType::DomainSuffix, "blocked.localhost", RuleTarget::Block),
       to_node("r1", RuleType::Domain, "named.localhost", "c"), to_node("r2", RuleType::IpCidr, "127.0.0.0/8", "b"),
       to_node("r3", RuleType::Domain, "late.localhost", "c"),
       enabled_rule("r4", RuleType::DomainSuffix, "late-block.localhost", RuleTarget::Block)})};
  auto built = config::build_singbox_config({trojan_node("a"), trojan_node("b"), trojan_node("c")}, in);
  ASSERT_TRUE(built) << built.error().message();
  const auto config = dir.write("active.json", built->document);
  CoreRun core(*launcher, {.exe = bin / "sing-box", .args = {"run", "-c", config.string()}, .cwd = dir.path()});
  ASSERT_TRUE(core.started()) << core.error();
  ASSERT_FALSE(core.wait_out("sing-box started").empty()) << ::testing::PrintToString(core.err());

  const struct {
    std::string host;
    std::string leaf;  // empty: refused
  } cases[] = {
      {"named.localhost", "node-c000000000000000"},  // the domain rule above the address rule
      {"site.localhost", "node-b000000000000000"},   // the address rule, met by name
      {"127.0.0.1", "node-b000000000000000"},
      {"blocked.localhost", ""},
      // The address rule above meets these names first.
      {"late.localhost", "node-b000000000000000"},
      {"late-block.localhost", "node-b000000000000000"},
  };
  const auto proxy = "socks5h://127.0.0.1:" + std::to_string(in.mixed_port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto target = c.host + ":" + std::to_string(web.port());
    const auto reply = proxied_get(proxy, "http://" + target + "/");
    if (c.leaf.empty()) {
      EXPECT_NE(reply.body, "reached");
      EXPECT_FALSE(core.wait_out("refused " + target).empty());
      continue;
    }
    EXPECT_EQ(reply.body, "reached");
    const auto line = core.wait_out("--> " + target + " using ");
    EXPECT_TRUE(line.ends_with(" using " + c.leaf)) << line;
  }
}

}  // namespace
}  // namespace brevanto::testing
