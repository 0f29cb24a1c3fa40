// The chain diagnosis under the cores other than sing-box, as the user asks
// for it from the page: under Xray (Debian's v2ray behind the `xray` wrapper,
// with two v2ray servers as the hops, each logging what it carries) and under
// mihomo (the stand-in core, whose controller tests the proxies by name).
// Every hop is tested alone and through the hops before it.
#include <nlohmann/json.hpp>

#include "program_fixture.hpp"
#include "support/core_run.hpp"
#include "support/http_test_server.hpp"
#include "support/stand_in_core.hpp"
#include "support/v2ray_core.hpp"
#include "support/wait.hpp"

namespace brevanto::e2e {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class ChainDiagnosisProgram : public ProgramTest {
 protected:
  // The nodes by name, and a chain of `hops` (names) made as the page does.
  std::map<std::string, std::string> node_ids() {
    std::map<std::string, std::string> ids;
    for (const auto& n : call_json("list_all_nodes")) ids[n["name"]] = n["id"];
    return ids;
  }
  std::string create_chain(const std::vector<std::string>& hops) {
    const auto ids = node_ids();
    Json list = Json::array();
    for (const auto& hop : hops) list.push_back({{"kind", "node"}, {"node_id", ids.at(hop)}});
    const auto chain = call_json("create_chain", {{"name", "diagnosed"}, {"hops", list}});
    return chain.is_object() ? chain["id"].get<std::string>() : std::string();
  }
  // Every hop of the report measured alone and through the hops before it.
  static void expect_every_hop_measured(const Json& report, const std::vector<std::string>& labels) {
    ASSERT_TRUE(report.is_object()) << report;
    ASSERT_EQ(report["hops"].size(), labels.size()) << report;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const auto& hop = report["hops"][i];
      SCOPED_TRACE(labels[i]);
      EXPECT_EQ(hop["label"], labels[i]);
      EXPECT_FALSE(hop["stale"].get<bool>());
      EXPECT_TRUE(hop["soloMs"].is_number()) << hop;
      EXPECT_TRUE(hop["chainedMs"].is_number()) << hop;
    }
  }
};

TEST_F(ChainDiagnosisProgram, UnderXrayEachHopIsTestedThroughTheHopsBeforeIt) {
  ASSERT_TRUE(testing::v2ray_available()) << "v2ray is missing: scripts/install-deps installs it";
  testing::HttpTestServer site;  // the probe page
  site.respond("/generate_204", {.status = 204});
  const auto launcher = platform::make_process_launcher();
  const Json vmess = {{"protocol", "vmess"}, {"settings", {{"clients", {{{"id", testing::k_v2ray_user_id}, {"alterId", 0}}}}}}};
  std::map<std::string, testing::V2rayServer> servers;
  for (const auto* name : {"A", "B"}) {
    auto s = testing::start_v2ray_server(*launcher, root, name, vmess);
    ASSERT_TRUE(s.run->started()) << s.run->error();
    servers.emplace(name, std::move(s));
  }
  for (const auto& [name, s] : servers)
    ASSERT_TRUE(testing::wait_until([&] { return testing::port_listening(s.port); }, 20s)) << name;

  const auto bin = testing::make_stand_in_bin(root / "data");
  std::filesystem::remove(bin / "xray");
  testing::make_v2ray_xray_wrapper(bin, {.mixed_inbound_as_socks = true});
  testing::write_v2ray_geodata(bin);
  std::filesystem::create_directories(root / "data" / "data");
  std::ofstream(root / "data" / "data" / "store.json")
      << Json{{"settings",
               {{"core_type", "xray"}, {"mixed_port", testing::free_port()}, {"api_port", testing::free_port()},
                {"probe_url", site.url("/generate_204")}}}};
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  call_json("add_subscription_text",
            {{"name", "two"}, {"content", testing::vmess_tcp_link("A", servers.at("A").port) +
                                                      testing::vmess_tcp_link("B", servers.at("B").port)}});
  const auto chain = create_chain({"A", "B"});
  ASSERT_FALSE(chain.empty());
  const auto started = call("start_proxy");
  ASSERT_EQ(started.status, 200u) << started.body << logs();

  const auto report = call_json("diagnose_chain", {{"chainId", chain}});
  expect_every_hop_measured(report, {"A", "B"});
  // A carried the probe alone and the way to B; B carried the probe that came
  // through A.
  const auto site_at = "127.0.0.1:" + std::to_string(site.port());
  EXPECT_GE(servers.at("A").run->out().size(), 1u);
  EXPECT_GE(servers.at("A").carried(site_at), 1u) << ::testing::PrintToString(servers.at("A").run->out());
  EXPECT_GE(servers.at("A").carried("127.0.0.1:" + std::to_string(servers.at("B").port)), 1u)
      << ::testing::PrintToString(servers.at("A").run->out());
  EXPECT_GE(servers.at("B").carried(site_at), 1u) << ::testing::PrintToString(servers.at("B").run->out());
  // The diagnosis' own Xray goes with its document once the tests let go.
  EXPECT_TRUE(testing::wait_until([&] {
    for (const auto& entry : std::filesystem::directory_iterator(root / "data" / "config"))
      if (entry.path().filename().string().starts_with("chain-diag-")) return false;
    return true;
  }, 30s));
  EXPECT_EQ(call("stop_proxy").status, 200u);
  EXPECT_EQ(quit(*p), 0);
}

TEST_F(ChainDiagnosisProgram, UnderMihomoTheControllerTestsTheHopsTheDocumentBuilt) {
  testing::HttpTestServer site;
  site.respond("/generate_204", {.status = 204});
  write_home_store({{"11111111111111111111111111111111", "A", 1443}, {"22222222222222222222222222222222", "B", 1444},
                    {"33333333333333333333333333333333", "C", 1445}},
                   {{"core_type", "mihomo"}, {"mixed_port", testing::free_port()}, {"api_port", testing::free_port()},
                    {"api_secret_enabled", true}, {"probe_url", site.url("/generate_204")}});
  testing::make_stand_in_bin(root / "data");
  // mihomo's geodata, which the stand-in does not read.
  std::filesystem::create_directories(root / "data" / "mihomo");
  for (const char* file : {"Country.mmdb", "GeoSite.dat"}) std::ofstream(root / "data" / "mihomo" / file).flush();
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  const auto chain = create_chain({"C", "A", "B"});
  ASSERT_FALSE(chain.empty());
  const auto started = call("start_proxy");
  ASSERT_EQ(started.status, 200u) << started.body << logs();
  const auto before = site.request_count();

  const auto report = call_json("diagnose_chain", {{"chainId", chain}});
  expect_every_hop_measured(report, {"C", "A", "B"});
  // Three proxies alone and two copies: the entry's chained test is its own.
  EXPECT_EQ(site.request_count() - before, 5u);
  // The exit is tested; where it leaves cannot be looked up under mihomo.
  EXPECT_TRUE(report["exit"]["geo"].is_null()) << report;
  EXPECT_NE(report["exit"]["ipError"].get<std::string>().find("mihomo"), std::string::npos) << report;
  EXPECT_EQ(call("stop_proxy").status, 200u);
  EXPECT_EQ(quit(*p), 0);
}

}  // namespace
}  // namespace brevanto::e2e
