// Encoding and decoding 10,000 generated nodes of every protocol: as JSON
// values (the store's path) and as compact text (command results), in nodes/s,
// beside the copy floor of the same text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "domain/node_json.hpp"
#include "floor.hpp"
#include "json/parse.hpp"
#include "json/text_writer.hpp"

namespace {

using namespace brevanto;

constexpr std::size_t k_nodes = 10'000;

ProtocolConfig config_for(std::size_t i) {
  using namespace proto;
  const std::string n = std::to_string(i);
  const std::string uuid = "b831381d-6324-4d53-ad4f-" + std::string(12 - n.size(), '0') + n;
  switch (i % std::variant_size_v<ProtocolConfig>) {
    case 0: return Unknown{};
    case 1: return Shadowsocks{.method = "2022-blake3-aes-128-gcm", .password = "pw" + n, .plugin = "obfs-local",
                               .plugin_opts = "obfs=http;obfs-host=a.com"};
    case 2: return Vmess{.uuid = uuid, .alter_id = 0, .security = "auto"};
    case 3: return Vless{.uuid = uuid, .flow = "xtls-rprx-vision"};
    case 4: return Trojan{.password = "trojan-" + n};
    case 5: return Hysteria2{.password = "hy2-" + n, .up_mbps = 50, .down_mbps = 200, .obfs = "salamander",
                             .obfs_password = "o" + n};
    case 6: return Tuic{.uuid = uuid, .password = "p" + n, .congestion_control = "bbr", .udp_relay_mode = "native"};
    case 7: return Socks5{.username = "u" + n, .password = "p" + n};
    case 8: return Http{.username = "u" + n, .password = "p" + n};
    case 9: return Hysteria{.auth = "auth-" + n, .up_mbps = 10, .down_mbps = 100};
    case 10: return ShadowTls{.version = 3, .password = "stls-" + n};
    case 11: return Ssh{.user = "root", .password = "p" + n, .host_key = {"ssh-ed25519 AAAAC3Nza" + n}};
    case 12: return Naive{.username = "u" + n, .password = "p" + n, .quic = i % 2 == 0};
    case 13: return Tor{.executable_path = "/usr/bin/tor", .extra_args = {"--quiet"}};
    case 14: return WireGuard{.local_address = {"10.0.0.2/32", "fd00::2/128"}, .private_key = "priv" + n,
                              .peer_public_key = "pub" + n, .reserved = {1, 2, 3}, .mtu = 1408};
    case 15: return AnyTls{.password = "anytls-" + n};
    case 16: return Snell{.psk = "psk" + n, .version = 4, .obfs_mode = "tls", .obfs_host = "bing.com"};
    default: return Masque{.private_key = "mpriv" + n, .public_key = "mpub" + n, .ip = "172.16.0.2", .mtu = 1280};
  }
}

const std::vector<StoredNode>& nodes() {
  static const std::vector<StoredNode> list = [] {
    std::vector<StoredNode> out;
    out.reserve(k_nodes);
    for (std::size_t i = 0; i < k_nodes; ++i) {
      const std::string n = std::to_string(i);
      ProxyNode node{.id = std::string(32 - std::min<std::size_t>(n.size(), 32), 'a') + n,
                     .name = "香港 " + n + " | IPLC",
                     .server = "node-" + n + ".example.com",
                     .port = static_cast<std::uint16_t>(10000 + i % 50000),
                     .config = config_for(i),
                     .raw = i % 3 == 0 ? std::optional<std::string>("proxy://node-" + n) : std::nullopt};
      node.protocol = protocol_of(node.config);
      if (i % 2 == 0) {
        node.tls = TlsConfig{.enabled = true, .server_name = "sni-" + n + ".example.com", .alpn = {{"h2", "http/1.1"}}};
        node.transport = Transport(transport::Ws{.path = "/ws/" + n, .headers = {{{"Host", "cdn.example.com"}}}});
      }
      if (i % 4 == 0) {
        node.latency_ms = static_cast<std::uint32_t>(i % 900);
        node.latency_at = 1'700'000'000 + static_cast<std::int64_t>(i);
      }
      out.push_back({.subscription_id = "sub-" + std::to_string(i % 7), .node = std::move(node)});
    }
    return out;
  }();
  return list;
}

json::Value encode_value() {
  json::Value root = json::Value::object();
  value_entry_nodes(root, "nodes", nodes());
  return root;
}

std::string encode_text() {
  json::TextWriter w;
  w.begin_array();
  for (const auto& stored : nodes()) serialize_proxy_node_json(w, stored.node);
  w.end_array();
  return w.take();
}

const json::Value& encoded_value() {
  static const json::Value value = encode_value();
  return value;
}

const std::string& encoded_text() {
  static const std::string text = encode_text();
  return text;
}

void BM_CopyFloor(benchmark::State& state) { brevanto::bench::copy_floor(state, encoded_text()); }

void BM_EncodeValue(benchmark::State& state) {
  for (auto _ : state) {
    auto root = encode_value();
    benchmark::DoNotOptimize(root);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k_nodes));
}

void BM_DecodeValue(benchmark::State& state) {
  const auto& list = encoded_value()["nodes"];
  for (auto _ : state) {
    std::size_t read = 0;
    for (const auto& element : list) read += deserialize_stored_node(element).has_value();
    if (read != k_nodes) state.SkipWithError("a generated node failed to read");
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k_nodes));
}

void BM_EncodeText(benchmark::State& state) {
  for (auto _ : state) {
    auto text = encode_text();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k_nodes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded_text().size()));
}

void BM_DecodeText(benchmark::State& state) {
  const auto& text = encoded_text();
  for (auto _ : state) {
    auto parsed = json::parse_json(text);
    std::size_t read = 0;
    if (parsed) {
      for (const auto& element : *parsed) read += proxy_node_from_value(element).has_value();
    }
    if (read != k_nodes) state.SkipWithError("a generated node failed to read");
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k_nodes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_CopyFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeText)->Unit(benchmark::kMillisecond);

}  // namespace
