// Masking a core's log lines by the credentials of a 10,000-node document:
// building the mask once per document, then the lines through it (and through
// the whole masking a core log line gets), beside copying the same lines, and
// beside one search per credential on a few of the lines, in bytes/s.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "domain/node.hpp"
#include "log/credential_mask.hpp"
#include "runtime/core_log.hpp"

namespace {

using namespace brevanto;

constexpr std::size_t k_nodes = 10'000;
constexpr std::size_t k_lines = 5'000;

std::string random_text(std::mt19937& random, std::size_t length) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += alphabet[random() % alphabet.size()];
  return out;
}

std::string uuid(std::mt19937& random) {
  static constexpr std::string_view hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex[random() % 16];
  }
  return out;
}

// Nodes as subscriptions carry them: UUIDs and random passwords and keys.
const std::vector<ProxyNode>& nodes() {
  static const std::vector<ProxyNode> list = [] {
    std::mt19937 random(62);
    std::vector<ProxyNode> out(k_nodes);
    for (std::size_t i = 0; i < k_nodes; ++i) {
      switch (i % 5) {
        case 0:
          out[i].config = proto::Vless{.uuid = uuid(random)};
          break;
        case 1:
          out[i].config = proto::Trojan{.password = random_text(random, 16)};
          break;
        case 2:
          out[i].config = proto::Shadowsocks{.method = "2022-blake3-aes-128-gcm", .password = random_text(random, 24)};
          break;
        case 3:
          out[i].config =
              proto::Hysteria2{.password = random_text(random, 20), .obfs_password = random_text(random, 12)};
          break;
        default:
          out[i].config = proto::WireGuard{.private_key = random_text(random, 43) + "="};
          break;
      }
    }
    return out;
  }();
  return list;
}

const std::vector<std::string> secrets{"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"};

// What sing-box prints while it serves: connections, DNS, now and then a
// failure naming a node's credential.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    out.reserve(k_lines);
    for (std::size_t i = 0; i < k_lines; ++i) {
      const auto n = std::to_string(i);
      std::string line;
      switch (i % 4) {
        case 0:
          line = "INFO[" + n + "] [" + n + " 12ms] inbound/mixed[mixed-in]: inbound connection from 127.0.0.1:5" + n;
          break;
        case 1:
          line = "INFO[" + n + "] [" + n + " 30ms] outbound/vless[node-" + n + "]: outbound connection to www.example" +
                 n + ".com:443";
          break;
        case 2:
          line = "DEBUG[" + n + "] dns: exchanged www.example" + n + ".com. IN A 93.184.216.34 ttl 300";
          break;
        default:
          line = "WARN[" + n + "] router: process connection from 127.0.0.1:5" + n + ": EOF";
          break;
      }
      if (i % 50 == 0) {
        const auto& node = nodes()[i % k_nodes];
        if (const auto* trojan = std::get_if<proto::Trojan>(&node.config))
          line += " password=" + trojan->password;
        else if (const auto* vless = std::get_if<proto::Vless>(&node.config))
          line += " user " + vless->uuid;
      }
      out.push_back(line + "\n");
    }
    return out;
  }();
  return list;
}

std::int64_t total_bytes() {
  std::int64_t bytes = 0;
  for (const auto& l : lines()) bytes += static_cast<std::int64_t>(l.size());
  return bytes;
}

// The floor: each line copied into a text of its own, as a masking does.
void BM_CopyLines(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& line : lines()) {
      std::string copy(line);
      benchmark::DoNotOptimize(copy.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}

void BM_BuildMaskFor10kNodes(benchmark::State& state) {
  for (auto _ : state) {
    auto mask = runtime::document_credentials(nodes(), secrets);
    benchmark::DoNotOptimize(mask.get());
  }
  state.counters["values"] = static_cast<double>(runtime::document_credentials(nodes(), secrets)->value_count());
}

void BM_MaskLines(benchmark::State& state) {
  const auto mask = runtime::document_credentials(nodes(), secrets);
  for (auto _ : state) {
    for (const auto& line : lines()) {
      auto masked = mask->mask(line);
      benchmark::DoNotOptimize(masked.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}

// All a core log line goes through: the mask, then the key and URL redaction.
void BM_CoreLogMasking(benchmark::State& state) {
  runtime::CoreLogWriter writer("/nonexistent", "sing-box", system_clock(),
                                runtime::document_credentials(nodes(), secrets));
  for (auto _ : state) {
    for (const auto& line : lines()) {
      auto masked = writer.masked(line);
      benchmark::DoNotOptimize(masked.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}

// One search per credential, on the first 50 lines: what the mask replaces.
void BM_SearchEachCredential(benchmark::State& state) {
  std::vector<std::string> values(secrets);
  for (const auto& node : nodes()) {
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, proto::Vless>)
            values.push_back(c.uuid);
          else if constexpr (std::is_same_v<T, proto::Trojan> || std::is_same_v<T, proto::Shadowsocks>)
            values.push_back(c.password);
          else if constexpr (std::is_same_v<T, proto::Hysteria2>)
            values.push_back(c.password);
          else if constexpr (std::is_same_v<T, proto::WireGuard>)
            values.push_back(c.private_key);
        },
        node.config);
  }
  constexpr std::size_t few = 50;
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i < few; ++i) bytes += static_cast<std::int64_t>(lines()[i].size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < few; ++i) {
      std::string out(lines()[i]);
      for (const auto& value : values)
        for (auto at = out.find(value); at != std::string::npos; at = out.find(value, at + 3))
          out.replace(at, value.size(), "***");
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

BENCHMARK(BM_CopyLines);
BENCHMARK(BM_BuildMaskFor10kNodes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskLines);
BENCHMARK(BM_CoreLogMasking);
BENCHMARK(BM_SearchEachCredential);

}  // namespace
