// Loading and saving a store of 10,000 generated nodes of every protocol:
// the file text alone (with every node written, and with the nodes' text of
// the previous save reused), the decode of that text, a whole save (the
// replaced file kept as the backup, one flushed write and the renames) and a
// whole start-up load, each beside the copy
// floor, the simdjson parse floor (no values built) and the untyped parse into
// one tree of values of the same bytes. The
// decode through one tree of values is printed beside the element-by-element
// read the load uses.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "scratch_dir.hpp"
#include "floor.hpp"
#include "generated_store.hpp"
#include "json/parse.hpp"
#include "storage/store_file.hpp"
#include "storage/store_load.hpp"
#include "storage/store_persist.hpp"

namespace {

using namespace brevanto;
namespace fs = std::filesystem;

constexpr std::size_t k_nodes = 10'000;

const StoreData& generated_store() {
  static const StoreData store = bench::generated_store(k_nodes);
  return store;
}

const std::string& store_text() {
  static const std::string text = *storage::store_file_text(generated_store());
  return text;
}

using bench::ScratchDir;

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * store_text().size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k_nodes));
}

void BM_CopyFloor(benchmark::State& state) { bench::copy_floor(state, store_text()); }

void BM_SimdjsonParseFloor(benchmark::State& state) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(store_text());
  for (auto _ : state) {
    auto document = parser.parse(padded);
    if (document.error()) state.SkipWithError("the store text did not parse");
    benchmark::DoNotOptimize(document.value_unsafe());
  }
  set_bytes(state);
}

// Every node differs from the one the previous text was made from.
void BM_StoreFileTextEveryNodeChanged(benchmark::State& state) {
  StoreData states[2] = {generated_store(), generated_store()};
  for (auto& stored : states[1].nodes) stored.node.latency_ms = 1;
  std::size_t i = 0;
  for (auto _ : state) {
    auto text = storage::store_file_text(states[i++ % 2]);
    benchmark::DoNotOptimize(text->data());
  }
  set_bytes(state);
}

// The nodes as the previous text had them: a save after a change of a setting.
void BM_StoreFileText(benchmark::State& state) {
  for (auto _ : state) {
    auto text = storage::store_file_text(generated_store());
    benchmark::DoNotOptimize(text->data());
  }
  set_bytes(state);
}

// The untyped parse of the same bytes into one tree of values, no records
// built: the floor the load is held to.
void BM_UntypedParseFloor(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = json::parse_json(store_text());
    if (!parsed) state.SkipWithError("the store text did not parse");
    benchmark::DoNotOptimize(parsed->is_object());
  }
  set_bytes(state);
}

// The read of a store file's text as the load does it.
void BM_DecodeStoreText(benchmark::State& state) {
  for (auto _ : state) {
    auto decoded = storage::decode_store_text(store_text());
    if (!decoded || decoded->data.nodes.size() != k_nodes) state.SkipWithError("a generated node failed to decode");
    benchmark::DoNotOptimize(decoded->data.nodes);
  }
  set_bytes(state);
}

// The same read through the whole document as one tree of values.
void BM_DecodeStoreValue(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = json::parse_json(store_text());
    auto decoded = storage::decode_store(*parsed);
    if (decoded.data.nodes.size() != k_nodes) state.SkipWithError("a generated node failed to decode");
    benchmark::DoNotOptimize(decoded.data.nodes);
  }
  set_bytes(state);
}

void BM_PersistStore(benchmark::State& state) {
  ScratchDir dir;
  const auto path = storage::store_path_for(dir.path());
  // Two states that differ, so that every save really writes.
  StoreData states[2] = {generated_store(), generated_store()};
  states[1].settings.mixed_port = 7890;
  std::size_t i = 0;
  for (auto _ : state) {
    if (!storage::persist_store(states[i++ % 2], path)) state.SkipWithError("save failed");
  }
  set_bytes(state);
}

void BM_LoadStore(benchmark::State& state) {
  ScratchDir dir;
  const auto path = storage::store_path_for(dir.path());
  if (!storage::persist_store(generated_store(), path)) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto loaded = storage::load_store(path);
    if (!loaded || loaded->nodes.size() != k_nodes) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded->nodes);
  }
  set_bytes(state);
}

BENCHMARK(BM_CopyFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimdjsonParseFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreFileTextEveryNodeChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreFileText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UntypedParseFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeStoreText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeStoreValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PersistStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadStore)->Unit(benchmark::kMillisecond);

}  // namespace
