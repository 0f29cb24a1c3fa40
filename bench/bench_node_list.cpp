// The node page the UI asks for while the user types: one page of a searched
// and sorted list at 20,000 stored nodes, through the command itself (filter,
// sort, page cut and JSON), beside a floor that only copies the 20,000 ids.
// The page should answer within 20 ms.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "commands/nodes.hpp"
#include "generated_nodes.hpp"
#include "json/parse.hpp"

namespace {

constexpr std::size_t k_nodes = 20'000;

brevanto::AppState& state() {
  static const std::unique_ptr<brevanto::AppState> s = [] {
    brevanto::StoreData store{.schema_version = brevanto::k_store_schema_version};
    for (int i = 0; i < 7; ++i) {
      brevanto::Subscription sub;
      sub.id = "sub-" + std::to_string(i);
      sub.name = "Provider " + std::to_string(i);
      sub.enabled = true;
      store.subscriptions.push_back(std::move(sub));
    }
    store.nodes = brevanto::bench::generated_stored_nodes(k_nodes);
    // Nothing is written: the listing only reads.
    const auto dir = std::filesystem::temp_directory_path() / "brevanto-bench-node-list";
    return std::make_unique<brevanto::AppState>(dir, std::nullopt, std::move(store));
  }();
  return *s;
}

void BM_CopyIdsFloor(benchmark::State& bench) {
  std::vector<std::string> ids;
  for (const auto& n : state().store.lock()->nodes) ids.push_back(n.node.id);
  for (auto _ : bench) {
    auto copy = ids;
    benchmark::DoNotOptimize(copy.data());
  }
}

void run_page(benchmark::State& bench, std::string_view args_text) {
  const auto args = *brevanto::json::parse_json(args_text);
  for (auto _ : bench) {
    auto page = brevanto::commands::list_nodes_page(state(), args);
    benchmark::DoNotOptimize(page);
  }
}

void BM_PageSearchedByLatency(benchmark::State& bench) {
  run_page(bench, R"({"query":" iplc ","sortMode":"latency","offset":200,"limit":200})");
}
void BM_PageSearchedByName(benchmark::State& bench) {
  run_page(bench, R"({"query":"香港","sortMode":"name","limit":200})");
}
void BM_PageNarrowSearch(benchmark::State& bench) { run_page(bench, R"({"query":"node-1999","limit":200})"); }

BENCHMARK(BM_CopyIdsFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageSearchedByLatency)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageSearchedByName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageNarrowSearch)->Unit(benchmark::kMillisecond);

}  // namespace
