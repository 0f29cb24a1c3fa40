// Serialisation and parsing throughput of the JSON layer on a generated
// document of about 20 MB, beside the copy floor for the same bytes.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "floor.hpp"
#include "json/parse.hpp"
#include "json/text_writer.hpp"

namespace {

using brevanto::json::Value;

const Value& document() {
  static const Value doc = [] {
    Value nodes = Value::array();
    // Measuring the size serialises the whole array, so it is done once per batch of 1,000 entries
    // and not after each one. Both loops advance i: the first batch uses 0 to 999 and the next
    // starts at 1001.
    for (int i = 0; nodes.dump().size() < 20'000'000 && i < 200'000; i += 1) {
      for (int k = 0; k < 1000; ++k, ++i) {
        // The name holds multi-byte characters and quotes that need escaping, and latency_at is
        // negative, so the text is more than plain ASCII and small numbers.
        nodes.push_back({{"id", "0123456789abcdef0123456789abcdef"},
                         {"name", "节点 " + std::to_string(i) + " \"quoted\""},
                         {"protocol", "vless"},
                         {"server", "server-" + std::to_string(i) + ".example.com"},
                         {"port", 443 + i % 1000},
                         {"udp", true},
                         {"latency_at", -1700000000 + i},
                         {"config", {{"protocol", "vless"}, {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"}}},
                         {"tls", {{"enabled", true}, {"alpn", {"h2", "http/1.1"}}, {"server_name", "sni.example.com"}}}});
      }
    }
    return Value{{"schema_version", 12}, {"nodes", std::move(nodes)}};
  }();
  return doc;
}

// The floor and the parse both work on this one text, so their rates are over the same bytes.
const std::string& pretty_text() {
  static const std::string text = brevanto::json::to_pretty_text(document());
  return text;
}

void BM_CopyFloor(benchmark::State& state) { brevanto::bench::copy_floor(state, pretty_text()); }

void BM_WritePretty(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = brevanto::json::to_pretty_text(document());
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_WriteCompact(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = brevanto::json::to_compact_text(document());
    // These are the bytes of the compact text, fewer than the pretty text of the same document, so
    // compare the two writers by time as well as by rate.
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Parse(benchmark::State& state) {
  // Taken before the loop, so neither the document nor its text is built in timed code.
  const auto& text = pretty_text();
  for (auto _ : state) {
    auto v = brevanto::json::parse_json(text);
    benchmark::DoNotOptimize(v.has_value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_CopyFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

}  // namespace
