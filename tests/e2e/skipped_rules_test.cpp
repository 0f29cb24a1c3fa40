// A rule whose chain the core cannot build is left out of the running
// configuration, and the user is told where they look: the start and
// restart answers and the proxy status name it with the reason, under Xray
// and mihomo (the stand-in core under their names).
#include <nlohmann/json.hpp>

#include "program_fixture.hpp"
#include "support/stand_in_core.hpp"

namespace brevanto::e2e {
namespace {

using Json = nlohmann::json;

class SkippedRules : public ProgramTest, public ::testing::WithParamInterface<const char*> {
 protected:
  Json call_json(std::string_view name, const Json& args = Json::object()) {
    auto reply = call(name, args.dump());
    EXPECT_EQ(reply.status, 200u) << name << " " << args << ": " << reply.body << "\n" << logs();
    return reply.status == 200u ? Json::parse(reply.body, nullptr, false) : Json();
  }
};

TEST_P(SkippedRules, TheStartAnswerAndTheStatusNameTheRulesLeftOut) {
  const std::string core = GetParam();
  write_home_store({{"11111111111111111111111111111111", "HK 01", 1443, "hk-secret"},
                    {"22222222222222222222222222222222", "JP 01", 1444, "jp-secret"}},
                   {{"core_type", core}, {"mixed_port", testing::free_port()}, {"api_port", testing::free_port()}});
  const auto bin = testing::make_stand_in_bin(root / "data");
  // The stand-in reads no geodata; the start only asks that it be there.
  std::filesystem::create_directories(root / "data" / "mihomo");
  for (const auto& file : {bin / "geosite.dat", bin / "geoip.dat", root / "data" / "mihomo" / "Country.mmdb",
                           root / "data" / "mihomo" / "GeoSite.dat"})
    std::ofstream(file) << "stand-in";
  auto p = start();
  ASSERT_TRUE(p && attached.port);

  std::vector<std::string> nodes;
  for (const auto& n : call_json("list_subscription_nodes", {{"id", "sub-home"}})) nodes.push_back(n["id"]);
  ASSERT_EQ(nodes.size(), 2u);
  const auto pool = call_json("create_pool", {{"name", "both"}, {"mode", {{"mode", "explicit"}, {"node_ids", nodes}}}});
  ASSERT_TRUE(pool.is_object());
  const auto chain = call_json("create_chain", {{"name", "pooled"},
                                                {"hops", {{{"kind", "node"}, {"node_id", nodes[0]}},
                                                          {{"kind", "pool"}, {"pool_id", pool["id"]}}}}});
  ASSERT_TRUE(chain.is_object());
  const auto set = call_json("create_rule_set", {{"name", "mine"}});
  ASSERT_TRUE(set.is_object());
  // Each rule's own target, as the Rules tab sets them.
  call_json("set_rule_set_strategy", {{"id", set["id"]}, {"strategy", "smart"}});
  call_json("save_rule", {{"input", {{"set_id", set["id"]}, {"rule_type", "domain"}, {"payload", "chained.test"},
                                     {"target", "chain"}, {"chain_id", chain["id"]}}}});
  call_json("save_rule", {{"input", {{"set_id", set["id"]}, {"rule_type", "domain"}, {"payload", "plain.test"},
                                     {"target", "direct"}}}});
  call_json("set_rule_set_enabled", {{"id", set["id"]}, {"enabled", true}});

  const auto display = core == "xray" ? "Xray" : "mihomo";
  const Json expected = Json::array(
      {{{"kind", "rule"},
        {"name", "chained.test"},
        {"reason", std::string("链路「pooled」：") + display + " 内核下链路的跳点只能是节点，不能是节点池"}}});
  const auto started = call_json("start_proxy");
  ASSERT_TRUE(started.is_object());
  EXPECT_TRUE(started["running"].get<bool>());
  EXPECT_EQ(started["skipped_rules"], expected);
  EXPECT_EQ(call_json("get_proxy_status")["skipped_rules"], expected);
  const auto restarted = call_json("restart_proxy");
  ASSERT_TRUE(restarted.is_object());
  EXPECT_EQ(restarted["skipped_rules"], expected);

  // A stopped core leaves nothing out.
  ASSERT_EQ(call("stop_proxy").status, 200u);
  EXPECT_EQ(call_json("get_proxy_status")["skipped_rules"], Json::array());
  EXPECT_EQ(quit(*p), 0);
}

INSTANTIATE_TEST_SUITE_P(Cores, SkippedRules, ::testing::Values("xray", "mihomo"));

}  // namespace
}  // namespace brevanto::e2e
