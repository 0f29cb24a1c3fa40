// Reading a generated SRS set of 100,000 domains (exact names and suffixes in
// one domain trie): the check-only read that validates downloads and the full
// read that builds the source form, beside the floor of inflating the same
// zlib stream alone.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rules/srs_cursor.hpp"
#include "rules/srs_reader.hpp"
#include "support/srs_writer.hpp"

namespace {

using namespace brevanto;
namespace srs = testing::srs;

constexpr std::size_t k_domains = 100'000;

// The static is filled by the lambda on the first call, and later calls return the same bytes.
// Each benchmark asks for it before its loop, so generating the file is never timed.
const std::string& generated_file() {
  static const std::string file = [] {
    std::vector<std::string> exact, suffixes;
    const char* tlds[] = {"com", "net", "org", "cn", "io"};
    for (std::size_t i = 0; i < k_domains; ++i) {
      // 1,000,003 is a prime larger than the number of domains, so the host numbers never repeat
      // and no domain appears twice; the check-only read relies on this when it compares counts.
      // For i = 127 the product 1,005,713 leaves 5710, giving "host5710.site127.org", an exact
      // name because 127 is not a multiple of 3.
      std::string name = "host" + std::to_string(i * 7919 % 1'000'003) + ".site" + std::to_string(i % 997) + "." +
                         tlds[i % 5];
      (i % 3 == 0 ? suffixes : exact).push_back(std::move(name));
    }
    return srs::file({srs::default_rule({srs::domain_item(exact, suffixes)})}, 3);
  }();
  return file;
}

void BM_InflateFloor(benchmark::State& state) {
  const std::string& file = generated_file();
  std::size_t body = 0;
  for (auto _ : state) {
    // The zlib stream starts after the first four bytes of the file, so they are cut off here.
    auto inflated = rules::inflate_srs_body(std::string_view(file).substr(4), rules::k_srs_max_body);
    body = inflated->size();
    benchmark::DoNotOptimize(inflated);
  }
  // Throughput is counted in inflated bytes, not in the smaller number of compressed bytes read.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body));
}

void BM_ParseSrsCheckOnly(benchmark::State& state) {
  const std::string& file = generated_file();
  for (auto _ : state) {
    auto set = rules::parse_srs(file, false);
    // Even without building the rules the reader counts them, and a count other than the generated
    // number means the trie was not read in full.
    if (!set || set->rule_count != k_domains) state.SkipWithError("unexpected read");
    benchmark::DoNotOptimize(set);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k_domains));
}

void BM_ParseSrsWithRules(benchmark::State& state) {
  const std::string& file = generated_file();
  for (auto _ : state) {
    auto set = rules::parse_srs(file, true);
    if (!set) state.SkipWithError("unexpected read");
    // Inside the loop on purpose: the time covers both the parse that keeps the rules and their
    // conversion to the source form.
    auto doc = rules::srs_to_source_json(*set);
    benchmark::DoNotOptimize(doc);
  }
  // Counted in domains, like the check-only read, so the two rates compare directly.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k_domains));
}

BENCHMARK(BM_InflateFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSrsCheckOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSrsWithRules)->Unit(benchmark::kMillisecond);

}  // namespace
