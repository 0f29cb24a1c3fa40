// The sing-box document of a large store: 10,000 nodes, 20 keyword pools,
// 5 chains, 300 rules in six inline sets (mostly fixed targets and nodes, a
// dozen smart and chain rules) and 3 file-backed sets, as text. Beside it the
// floor: serialising the same number of outbound objects alone. The mihomo
// document of the same store is timed beside them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/mihomo/mihomo_config.hpp"
#include "config/singbox/singbox_config.hpp"
#include "domain/digest.hpp"

namespace {

using namespace brevanto;

// Both this file's nodes and the floor's outbounds are counted by this constant, so the floor
// stays comparable when the size changes. Chains take nodes 0 to 4 and rules take nodes up to
// index 343, so a much smaller value would index past the end of the node list.
constexpr std::size_t k_nodes = 10'000;
const char* const k_regions[] = {"HK", "JP", "SG", "US", "DE", "UK", "TW", "KR", "FR", "NL"};

// Everything about a node follows from its index, so each run measures the same store. Node 12,
// for example, is "SG IPLC 12" on port 10012, a Vmess node with the WebSocket path /ws/12 and a
// latency of 12.
ProxyNode make_node(std::size_t i) {
  const std::string n = std::to_string(i);
  ProxyNode node;
  node.id = sha256_hex_prefix("bench-node-" + n, 16);
  node.name = std::string(k_regions[i % 10]) + " " + (i % 3 ? "Premium " : "IPLC ") + n;
  node.server = "node-" + n + ".example.com";
  node.port = static_cast<std::uint16_t>(10000 + i % 50000);
  // The remainder by 5 gives each of the five protocols 2,000 nodes. As the region goes by the
  // remainder by 10, a region always meets the same protocol: HK and UK nodes are all Trojan.
  switch (i % 5) {
    case 0: node.config = proto::Trojan{.password = "pw" + n}; break;
    case 1: node.config = proto::Vless{.uuid = "b831381d-6324-4d53-ad4f-8cda48b3" + n, .flow = "xtls-rprx-vision"}; break;
    case 2: node.config = proto::Vmess{.uuid = "b831381d-6324-4d53-ad4f-8cda48b3" + n}; break;
    case 3: node.config = proto::Hysteria2{.password = "hy" + n, .obfs = "salamander", .obfs_password = "o"}; break;
    default: node.config = proto::Shadowsocks{.method = "2022-blake3-aes-128-gcm", .password = "pw" + n}; break;
  }
  // Taken from the config just chosen, so the two cannot disagree. The TLS and transport choices
  // below test this field and must come after it.
  node.protocol = protocol_of(node.config);
  if (node.protocol != Protocol::Shadowsocks)
    node.tls = TlsConfig{.enabled = true, .server_name = "sni-" + n + ".example.com", .utls_fingerprint = "chrome"};
  if (node.protocol == Protocol::Vmess) node.transport = transport::Ws{.path = "/ws/" + n};
  // Three nodes in four keep the field's default, so the builders meet nodes with and without a
  // latency. The values are multiples of 4 and start over at node 900.
  if (i % 4 == 0) node.latency_ms = static_cast<std::uint32_t>(i % 900);
  return node;
}

// The constructor's order matters: nodes come first, then pools, then chains that name both by id,
// then rules that name nodes and chains. Ids are copied from the records already built, so each
// such reference has a match in the store.
struct Fixture {
  std::vector<ProxyNode> nodes;
  config::ConfigBuildInputs inputs;
  std::filesystem::path dir;

  Fixture() {
    for (std::size_t i = 0; i < k_nodes; ++i) nodes.push_back(make_node(i));
    inputs.mixed_port = 2080;
    inputs.api_port = 19090;
    inputs.controller_secret = "0123456789abcdef0123456789abcdef";
    inputs.bypass_lan = true;
    inputs.hosts_file = "/nonexistent/hosts";
    // Pools p and p + 10 have the same keywords and differ only in their ids: 3 and 13 both pair
    // "US" with "iplc".
    for (int p = 0; p < 20; ++p) {
      const std::string region = k_regions[p % 10];
      inputs.pools.push_back(NodePool{.id = "pool-" + sha256_hex_prefix("pool" + std::to_string(p), 10),
                                      .mode = pool_mode::Keyword{{region}, {p % 2 ? "iplc" : "premium"}}});
    }
    // Chain c has two hops, first node c and then pool c, so both kinds of hop are present.
    for (int c = 0; c < 5; ++c)
      inputs.chains.push_back(ProxyChain{.id = "chain-" + sha256_hex_prefix("chain" + std::to_string(c), 10),
                                         .hops = {chain_hop::Node{nodes[static_cast<std::size_t>(c)].id},
                                                  chain_hop::Pool{inputs.pools[static_cast<std::size_t>(c)].id}}});
    // Sets 0 and 3 get the Smart strategy and the other four Proxy.
    for (int s = 0; s < 6; ++s) {
      RuleSet set{.id = "rs-" + sha256_hex_prefix("set" + std::to_string(s), 10),
                  .strategy = s % 3 == 0 ? RuleSetStrategy::Smart : RuleSetStrategy::Proxy};
      for (int r = 0; r < 50; ++r) {
        // Numbered across all six sets, 0 to 299, so no two rules share an id seed or a payload:
        // rule 7 of set 2 becomes 107.
        const std::string n = std::to_string(s * 50 + r);
        // The payload has to suit the type, so the type with value 3 gets an address range and the
        // others a host name. For the target, positions 0 and 25 of a set are Smart and 7, 27 and
        // 47 are Chain; the other 45 cycle through the first four enum values.
        Rule rule{.id = sha256_hex_prefix("rule" + n, 12), .ord = r, .type = static_cast<RuleType>(r % 5),
                  .payload = r % 5 == 3 ? "10." + n + ".0.0/16" : "site-" + n + ".example",
                  .target = r % 25 == 0   ? RuleTarget::Smart
                            : r % 20 == 7 ? RuleTarget::Chain
                                          : static_cast<RuleTarget>(r % 4),
                  .enabled = true};
        // Smart, node and chain targets each need a companion field, and these three tests fill
        // the one that fits the target picked above. In a Smart rule at position 25 the region is
        // "UK".
        if (rule.target == RuleTarget::Smart) rule.smart_include = {k_regions[r % 10]};
        if (rule.target == RuleTarget::Node) rule.node_id = nodes[static_cast<std::size_t>(r * 7)].id;
        if (rule.target == RuleTarget::Chain) rule.chain_id = inputs.chains[static_cast<std::size_t>(r % 5)].id;
        set.rules.push_back(std::move(rule));
      }
      inputs.rule_sets.push_back(std::move(set));
    }
    // The process id keeps two runs at the same time from sharing a folder, where the first to
    // finish would delete the other's files.
    dir = std::filesystem::temp_directory_path() / ("bench-singbox-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (int s = 0; s < 3; ++s) {
      const auto path = dir / ("remote-" + std::to_string(s) + ".srs");
      // The temporary stream is closed at the end of the statement, so the file is on disk before
      // any build is timed.
      std::ofstream(path) << "SRS";
      RuleSet set{.id = "rs-remote-" + std::to_string(s), .strategy = RuleSetStrategy::Direct};
      set.remote = RemoteRuleSetConfig{.format = "binary", .local_path = path.string()};
      inputs.rule_sets.push_back(std::move(set));
    }
  }
  // The error_code form reports a failed removal through ec instead of throwing a filesystem
  // error, which would end the program if it left a destructor.
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first call and shared by both document benchmarks, which call it before their timed
// loops so that the set-up is not measured. It is destroyed at normal program exit, which removes
// the folder. Changing it in one benchmark would change what the other measures.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The JSON tree is built once, outside the loop, so only turning it into text is timed. The
// outbounds are all of one simple Trojan shape, not the fixture's mix of protocols.
void BM_SerializeOutboundsFloor(benchmark::State& state) {
  nlohmann::json outbounds = nlohmann::json::array();
  for (std::size_t i = 0; i < k_nodes; ++i) {
    const std::string n = std::to_string(i);
    outbounds.push_back({{"type", "trojan"},
                         {"tag", "node-" + sha256_hex_prefix(n, 8)},
                         {"server", "node-" + n + ".example.com"},
                         {"server_port", 10000 + i},
                         {"password", "pw" + n},
                         {"tls", {{"enabled", true}, {"server_name", "sni-" + n + ".example.com"}}}});
  }
  for (auto _ : state) {
    // Indented by two spaces, so the whitespace is part of the measured work.
    auto text = outbounds.dump(2);
    benchmark::DoNotOptimize(text.data());
  }
}

void BM_BuildSingboxDocument(benchmark::State& state) {
  auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto built = config::build_singbox_config(f.nodes, f.inputs);
    if (!built) {
      // SkipWithError only marks the run as failed and does not leave the function; without the
      // return, the lines below would read a document that is not there.
      state.SkipWithError(built.error().message().c_str());
      return;
    }
    bytes = built->document.size();
    benchmark::DoNotOptimize(built->document.data());
  }
  // The size of the last document built, shown so that a time can be read against the amount of
  // text produced.
  state.counters["document_bytes"] = static_cast<double>(bytes);
}

// The same store as mihomo's YAML document (the chains play no part there).
void BM_BuildMihomoDocument(benchmark::State& state) {
  auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto built = config::build_mihomo_config(f.nodes, f.inputs);
    if (!built) {
      state.SkipWithError(built.error().message().c_str());
      return;
    }
    bytes = built->config.size();
    benchmark::DoNotOptimize(built->config.data());
  }
  state.counters["document_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_SerializeOutboundsFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildSingboxDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildMihomoDocument)->Unit(benchmark::kMillisecond);

}  // namespace
