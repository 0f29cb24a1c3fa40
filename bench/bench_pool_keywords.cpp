// Keyword pools are resolved against every node name when a configuration is
// built: 10,000 names, mixed ASCII and non-ASCII, against one pool's keywords,
// beside the copy floor for the same name bytes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "domain/pool_keywords.hpp"
#include "floor.hpp"

namespace {

const std::vector<std::string>& names() {
  static const std::vector<std::string> list = [] {
    const char* regions[] = {"HK Premium", "香港 高速", "JP Tokyo", "ΕΛΛΑΣ", "SG IPLC", "US West"};
    std::vector<std::string> out;
    for (int i = 0; i < 10'000; ++i) out.push_back(std::string(regions[i % 6]) + " " + std::to_string(i));
    return out;
  }();
  return list;
}

const std::string& name_bytes() {
  static const std::string all = [] {
    std::string s;
    for (const auto& n : names()) s += n;
    return s;
  }();
  return all;
}

const std::vector<std::string> k_include = {" hk ", "香港", "sg"};
const std::vector<std::string> k_exclude = {"iplc", "Σ"};

void BM_CopyFloor(benchmark::State& state) { brevanto::bench::copy_floor(state, name_bytes()); }

void BM_PreparedMatches(benchmark::State& state) {
  const auto prepared = brevanto::prepare_pool_keywords(k_include, k_exclude);
  for (auto _ : state) {
    std::size_t admitted = 0;
    for (const auto& n : names()) admitted += brevanto::pool_keyword_matches(n, prepared);
    benchmark::DoNotOptimize(admitted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * name_bytes().size()));
}

void BM_UnpreparedMatches(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t admitted = 0;
    for (const auto& n : names()) admitted += brevanto::pool_keyword_matches(n, k_include, k_exclude);
    benchmark::DoNotOptimize(admitted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * name_bytes().size()));
}

BENCHMARK(BM_CopyFloor);
BENCHMARK(BM_PreparedMatches);
BENCHMARK(BM_UnpreparedMatches);

}  // namespace
