// Encoding and decoding 10,000 generated nodes of every protocol: as JSON
// values (the store's path) and as compact text (command results), in nodes/s,
// beside the copy floor of the same text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "domain/node_json.hpp"
#include "floor.hpp"
#include "generated_nodes.hpp"
#include "json/parse.hpp"
#include "json/text_writer.hpp"

namespace {

using namespace brevanto;

// Times four conversions between node objects and JSON, beside a plain copy of the encoded text.
// The node list, the encoded value and the encoded text are function-local statics, built on first
// call and then shared read-only. Each encoder serves twice: timed directly in its encode
// benchmark, and called once to make the input its decode benchmark reads. The decode side counts
// the nodes it gets back, so a round trip that loses one reports an error.
constexpr std::size_t k_nodes = 10'000;

const std::vector<StoredNode>& nodes() {
  static const std::vector<StoredNode> list = bench::generated_stored_nodes(k_nodes);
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
  // Writes stored.node alone, not the whole StoredNode, which is why BM_DecodeText reads with
  // proxy_node_from_value while BM_DecodeValue uses deserialize_stored_node.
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
  // Taken before the loop so the one-time encoding stays out of the timing. The key must match the
  // one encode_value passes to value_entry_nodes.
  const auto& list = encoded_value()["nodes"];
  for (auto _ : state) {
    std::size_t read = 0;
    // has_value() adds 1 or 0, so read reaches 10,000 only if each element decoded.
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
    // A failed parse leaves read at 0, so the count check below reports it too.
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
