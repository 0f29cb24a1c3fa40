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

// A keyword pool's check on save: both lists cleaned, then compared, under
// the store locks. 20,000 keywords a side, half of them repeats in another
// case, none in both lists; beside the copy of the same keyword bytes.
const std::vector<std::string>& many_keywords(char side) {
  static std::vector<std::string> lists[2];
  auto& list = lists[side == 'i' ? 0 : 1];
  if (list.empty()) {
    for (int i = 0; i < 20'000; ++i)
      list.push_back((i % 2 ? " Node-" : "node-") + std::string(1, side) + std::to_string(i / 2) + " 香港");
  }
  return list;
}

void BM_KeywordCheckCopyFloor(benchmark::State& state) {
  std::string bytes;
  for (char side : {'i', 'e'})
    for (const auto& k : many_keywords(side)) bytes += k;
  brevanto::bench::copy_floor(state, bytes);
}

void BM_KeywordCheck20k(benchmark::State& state) {
  for (auto _ : state) {
    const auto include = brevanto::normalize_keyword_list(many_keywords('i'));
    const auto exclude = brevanto::normalize_keyword_list(many_keywords('e'));
    auto conflicts = brevanto::conflicting_keywords(include, exclude);
    benchmark::DoNotOptimize(conflicts);
  }
}

BENCHMARK(BM_CopyFloor);
BENCHMARK(BM_KeywordCheckCopyFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeywordCheck20k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreparedMatches);
BENCHMARK(BM_UnpreparedMatches);

}  // namespace
