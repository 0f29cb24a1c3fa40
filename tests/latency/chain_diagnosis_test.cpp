/*
 * Runs the chain diagnosis against two loopback HTTP servers: one answers delay tests and selector
 * switches as the controller, the other stands in for the proxy inbound through which the exit's
 * location is asked. The fixture builds a snapshot of chain, pools and nodes, runs the diagnosis
 * and parses its JSON, so the checks read the report as a caller would. The delays a test wants
 * must be set before the diagnosis starts, and the recorded requests are read once it has
 * returned. The plan builder and the geo lookup are also tested directly, without a controller.
 */
#include "latency/chain_diagnosis.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "config/hop_chains.hpp"
#include "support/background_threads_env.hpp"
#include "support/http_test_server.hpp"
#include "support/json_read.hpp"

namespace brevanto::latency {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestRequest;
using testing::HttpTestResponse;
using testing::HttpTestServer;
using testing::parse_value;

// The two halves of each id differ on purpose: the outbound tag expected below,
// node-aaaaaaaaaaaaaaaa, keeps just the first 16 characters, so a tag cut at another length would
// not match.
const std::string k_node_a = "aaaaaaaaaaaaaaaa1111111111111111";
const std::string k_node_b = "bbbbbbbbbbbbbbbb2222222222222222";
const std::string k_pool = "pool-0123456789abcdef0123";
const std::string k_chain = "chain-fedcba9876543210fedc";

// The running core's controller: delay tests of the outbounds it carries
// (each tag's delay fixed), 404 for any other, and the diagnosis selector.
class FakeController {
 public:
  // The handler captures this, so the object must stay at the address where it was built.
  FakeController() {
    server.respond_with([this](const HttpTestRequest& request) {
      std::lock_guard lock(mutex);
      HttpTestResponse response;
      const std::string prefix = "/proxies/";
      // The query is dropped so that the path alone decides the branch and yields the tag.
      auto target = request.target.substr(0, request.target.find('?'));
      if (request.method == "PUT" && target == prefix + "chain-diag") {
        selected.push_back(request.body);
        response.status = 204;
        return response;
      }
      // Whatever is not the selector switch is taken for a delay test. For /proxies/pool/delay the
      // path has 19 characters, and taking off 9 for the prefix and 6 for the suffix leaves the 4
      // of "pool".
      const auto tag = target.substr(prefix.size(), target.size() - prefix.size() - std::string("/delay").size());
      // Recorded before the lookup, so a tag answered with 404 counts as tested too.
      tested.push_back(tag);
      if (auto it = delays.find(tag); it != delays.end()) {
        response.body = R"({"delay":)" + std::to_string(it->second) + "}";
      } else {
        response.status = 404;
        response.body = R"({"message":"Resource not found"})";
      }
      return response;
    });
  }
  controller::ClashApiClient client() const { return controller::clash_api_client_new("127.0.0.1", server.port(), "s"); }

  HttpTestServer server;
  // Held by the handler for a whole request, so requests that overlap cannot mix up the lists. The
  // tests touch the maps and lists without it, before a diagnosis starts or after it returns.
  std::mutex mutex;
  std::map<std::string, int> delays;
  // Repeats are kept, which is how a size check notices an outbound that was tested twice. The
  // second list holds the raw bodies of the selector switches.
  std::vector<std::string> tested, selected;
};

ProxyNode named(const std::string& id, std::string name) {
  ProxyNode node;
  node.id = id;
  node.name = std::move(name);
  return node;
}

class ChainDiagnosis : public ::testing::Test {
 protected:
  ChainDiagnosis() {
    // A client that speaks to an HTTP proxy sends the absolute URL in the request line, so the
    // target holds the host as well and geo.test needs no real server. The answer depends on the
    // language at the end of the query.
    diag_in.respond_with([](const HttpTestRequest& request) {
      HttpTestResponse response;
      EXPECT_TRUE(request.target.starts_with("http://geo.test/geoip?lang=")) << request.target;
      response.body = request.target.ends_with("zh-CN")
                          ? R"({"ip":"203.0.113.1","country":"日本","country_code":"JP","asn":13335,"city":""})"
                          : R"({"ip":"203.0.113.1","country":"Japan"})";
      return response;
    });
    options.probe_timeout = 1000ms;
    options.task_wait = 3s;
    options.geo_wait = 3s;
    options.exit_ip_page = "http://exit.test/ip";
    options.geo_url = "http://geo.test/geoip";
    // The members are constructed before this body runs, so the server already exists when its
    // port is asked for.
    options.diag_port = diag_in.port();
  }

  // The snapshot holds one pool and both nodes whatever the hops are, so a hop is stale exactly
  // when it names some other id.
  json::Value diagnose(std::vector<ChainHop> hops, std::string locale = "zh-CN") {
    ChainDiagSnapshot snapshot{.chain = ProxyChain{.id = k_chain, .name = "c", .hops = std::move(hops)},
                               .pools = {NodePool{.id = k_pool, .name = "Pool"}},
                               .nodes = {named(k_node_a, "A"), named(k_node_b, "B")},
                               .probe_url = "http://probe.test/",
                               .locale = std::move(locale)};
    return parse_value(diagnose_chain_json(controller.client(), snapshot, options));
  }

  FakeController controller;
  HttpTestServer diag_in;  // the core's diagnosis inbound, an HTTP proxy
  ChainDiagOptions options;
};

TEST_F(ChainDiagnosis, TestsEachOutboundOnceAndLooksUpTheExit) {
  const auto pool_tag = chain_pool_tag(k_pool);
  const auto h1 = chain_hop_tag(k_chain, 1), h2 = chain_hop_tag(k_chain, 2);
  EXPECT_EQ(pool_tag, "pool-0123456789abcdef0123");
  EXPECT_EQ(h1, config::chain_copy_tag(k_chain, 1)) << "the builders' own tag for the copy";
  // The first hop has no copy in this table, since nothing comes before it to dial through. The
  // hops at index 1 and 2 each have a copy with a delay of its own.
  controller.delays = {{pool_tag, 30}, {"node-aaaaaaaaaaaaaaaa", 10}, {h1, 45}, {h2, 60}};
  // The same node stands at two positions: its solo delay of 10 is measured once and shown twice,
  // while the chained delays 45 and 60 come from two different copies.
  auto report = diagnose({chain_hop::Pool{k_pool}, chain_hop::Node{k_node_a}, chain_hop::Node{k_node_a}});
  const auto& hops = report["hops"];
  ASSERT_EQ(hops.size(), 3u);
  EXPECT_EQ(hops[0]["label"], "Pool");
  EXPECT_EQ(hops[0]["soloMs"], 30);
  EXPECT_EQ(hops[0]["chainedMs"], 30) << "a first pool hop is one outbound";
  EXPECT_EQ(hops[1]["soloMs"], 10);
  EXPECT_EQ(hops[1]["chainedMs"], 45);
  EXPECT_EQ(hops[2]["soloMs"], 10);
  EXPECT_EQ(hops[2]["chainedMs"], 60);
  // pool, node, h1, h2, and the exit's own delay test.
  EXPECT_EQ(controller.tested.size(), 5u);
  // One switch in the whole run, to the copy of the last hop, because traffic that enters there
  // has passed the entire chain.
  EXPECT_EQ(controller.selected, std::vector<std::string>{R"({"name":")" + h2 + R"("})"});
  // The exit is tested through h2, hence the same 60 as the last hop's chained delay.
  EXPECT_EQ(report["exit"]["tarvexMs"], 60);
  EXPECT_TRUE(report["exit"]["tarvexError"].is_null());
  EXPECT_TRUE(report["exit"]["ipError"].is_null());
  // Fields that are absent or unusable become null: the empty city does, and so does the asn,
  // which the server sends as a number.
  EXPECT_EQ(report["exit"]["geo"].dump(),
            R"({"asn":null,"asnOrganization":null,"city":null,"country":"日本","countryCode":"JP","ip":"203.0.113.1","organization":null,"region":null,"timezone":null})");
}

TEST_F(ChainDiagnosis, StaleHopsAndMissingOutboundsAreReportedInside) {
  // Only the first node has a delay, so the tests of the last hop and its copy meet the
  // controller's 404.
  controller.delays = {{"node-aaaaaaaaaaaaaaaa", 10}};
  auto report = diagnose({chain_hop::Node{k_node_a}, chain_hop::Pool{"pool-gone"}, chain_hop::Node{k_node_b}}, "en");
  const auto& hops = report["hops"];
  EXPECT_EQ(hops[1]["stale"], true);
  // A stale hop has no name to show, so its id serves as the label. It has no solo error either,
  // as the stale flag already tells why there is no delay.
  EXPECT_EQ(hops[1]["label"], "pool-gone");
  EXPECT_TRUE(hops[1]["soloError"].is_null());
  // The refusal ends up inside the hop that met it and does not fail the report as a whole.
  EXPECT_TRUE(hops[2]["chainedError"].get<std::string>().find("404") != std::string::npos) << hops[2];
  EXPECT_EQ(report["exit"]["geo"]["country"], "Japan");

  // Here the last hop itself is stale, so there is no outbound to leave through: both exit checks
  // carry the same reason and no location is given.
  auto dead_end = diagnose({chain_hop::Node{k_node_a}, chain_hop::Node{"gone"}});
  EXPECT_EQ(dead_end["exit"]["ipError"], "链路未生成（存在失效跳）");
  EXPECT_EQ(dead_end["exit"]["tarvexError"], "链路未生成（存在失效跳）");
  EXPECT_TRUE(dead_end["exit"]["geo"].is_null());
  // An empty chain still yields a report, with an empty hop list.
  EXPECT_EQ(diagnose({})["hops"].size(), 0u);
}

// Under Xray and mihomo a hop is its node's proxy, or the copy the document
// built of it dialing through the hop before; a chain those cores cannot
// build says why where the user reads the hops and the exit.
TEST(HopCopyChainPlan, TestsTheCopiesTheDocumentBuiltOrSaysWhyThereAreNone) {
  // The outbound tags the core's document contains. Node C is in the snapshot but not here, so it
  // is a known node without an outbound, which is a different case from a stale hop.
  const std::vector<std::string> document = {"node-aaaaaaaaaaaaaaaa", "node-bbbbbbbbbbbbbbbb"};
  const auto plan_of = [&](std::vector<ChainHop> hops) {
    ChainDiagSnapshot snapshot{.chain = ProxyChain{.id = k_chain, .name = "c", .hops = std::move(hops)},
                               .pools = {NodePool{.id = k_pool, .name = "Pool"}},
                               .nodes = {named(k_node_a, "A"), named(k_node_b, "B"), named("cccccccccccccccc3333", "C")}};
    return hop_copy_chain_plan(snapshot, document, "Xray");
  };

  const auto built = plan_of({chain_hop::Node{k_node_a}, chain_hop::Node{k_node_b}});
  ASSERT_EQ(built.hops.size(), 2u);
  EXPECT_EQ(built.hops[0].solo_tag, "node-aaaaaaaaaaaaaaaa");
  EXPECT_EQ(built.hops[0].chained_tag, built.hops[0].solo_tag) << "the entry dials the network itself";
  EXPECT_EQ(built.hops[1].solo_tag, "node-bbbbbbbbbbbbbbbb");
  ASSERT_TRUE(built.hops[1].chained_tag);
  EXPECT_NE(built.hops[1].chained_tag, built.hops[1].solo_tag);
  EXPECT_EQ(built.exit_tag, built.hops[1].chained_tag);
  // Five references come down to three tags: A's solo and chained tags are one, B has a solo tag,
  // and B's copy doubles as the exit.
  EXPECT_EQ(chain_plan_tags(built).size(), 3u);

  struct Refused {
    const char* name;
    std::vector<ChainHop> hops;
    std::string reason;      // in the exit's and every chained error
    std::size_t odd_hop;     // the hop with no outbound of its own
    std::string solo_error;
  };
  const Refused refused[] = {
      {"a pool hop", {chain_hop::Node{k_node_a}, chain_hop::Pool{k_pool}}, "不能是节点池", 1, "不能是节点池"},
      {"a node the document left out", {chain_hop::Node{"cccccccccccccccc3333"}, chain_hop::Node{k_node_a}},
       "不在本次 Xray 配置中", 0, "节点不在本次 Xray 配置中"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_of(c.hops);
    EXPECT_FALSE(plan.exit_tag);
    EXPECT_NE(plan.exit_error.find(c.reason), std::string::npos) << plan.exit_error;
    for (const auto& hop : plan.hops) {
      EXPECT_FALSE(hop.chained_tag);
      EXPECT_NE(hop.chained_error.value_or("").find(c.reason), std::string::npos);
    }
    // A pool, or a node the document lacks, has nothing to test even alone, so the solo tag is
    // empty and the reason stands in its error.
    EXPECT_FALSE(plan.hops[c.odd_hop].solo_tag);
    EXPECT_NE(plan.hops[c.odd_hop].solo_error.value_or("").find(c.solo_error), std::string::npos);
    // Both chains have two hops, so 1 - odd_hop is the other one: 1 gives 0 and 0 gives 1.
    EXPECT_TRUE(plan.hops[1 - c.odd_hop].solo_tag) << "the other hop is still tested alone";
  }
}

// Under mihomo the controller tests each proxy; there is no inbound to look
// the exit's location up through, and the report says so.
TEST_F(ChainDiagnosis, UnderMihomoTheExitIsTestedButNotLocated) {
  ChainDiagSnapshot snapshot{.chain = ProxyChain{.id = k_chain, .name = "c", .hops = {chain_hop::Node{k_node_a}}},
                             .nodes = {named(k_node_a, "A")},
                             .probe_url = "http://probe.test/"};
  controller.delays = {{"node-aaaaaaaaaaaaaaaa", 12}};
  const std::vector<std::string> document = {"node-aaaaaaaaaaaaaaaa"};
  auto report = parse_value(run_chain_diagnosis(mihomo_chain_route(controller.client()),
                                                hop_copy_chain_plan(snapshot, document, "mihomo"), snapshot, options));
  EXPECT_EQ(report["hops"][0]["soloMs"], 12);
  // With a single hop the entry is also the exit, so both delays come from the one tag set to 12.
  EXPECT_EQ(report["exit"]["tarvexMs"], 12);
  EXPECT_TRUE(report["exit"]["geo"].is_null());
  EXPECT_NE(report["exit"]["ipError"].get<std::string>().find("mihomo"), std::string::npos);
  EXPECT_TRUE(controller.selected.empty()) << "no selector is switched";
}

TEST(LookupExitIpGeo, RefusalAndBadAnswers) {
  struct Case {
    unsigned status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {403, "", "tarvex 拒绝了该出口（403）——可更换出口节点后重试"},
      {200, R"({"country":"X"})", "geoip 响应缺少 ip"},
  };
  for (const auto& c : cases) {
    HttpTestServer proxy;
    proxy.respond_with([&](const HttpTestRequest&) {
      HttpTestResponse r;
      r.status = c.status;
      r.body = c.body;
      return r;
    });
    EXPECT_EQ(lookup_exit_ip_geo("en", "http://geo.test/geoip", proxy.port()), std::unexpected(c.error));
  }
  HttpTestServer proxy;
  proxy.respond_with([](const HttpTestRequest&) {
    HttpTestResponse r;
    r.body = "{";
    return r;
  });
  auto bad = lookup_exit_ip_geo("en", "http://geo.test/geoip", proxy.port());
  ASSERT_FALSE(bad);
  // Only the prefix is compared, which leaves the parser's own wording free to change.
  EXPECT_TRUE(bad.error().starts_with("geoip json: ")) << bad.error();
}

}  // namespace
}  // namespace brevanto::latency
