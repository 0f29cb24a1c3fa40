// Reads of the store while it is being changed, on a store of 10,000
// generated nodes kept in a scratch folder: the latency of get_settings
// (p50, p99; one read every 0.5 ms) with 32 threads renaming nodes as fast
// as the store lets them,
// printed beside the same reads with no writer (the floor). And what one
// rename allocates, beside the size of the store's file text, which every
// save has to make.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.hpp"
#include "app/state.hpp"
#include "commands/config.hpp"
#include "commands/nodes.hpp"
#include "generated_store.hpp"
#include <nlohmann/json.hpp>

#include "json/value.hpp"
#include "storage/store_file.hpp"
#include "storage/store_persist.hpp"

namespace {

// Bytes allocated by every thread while counting is on (one rename runs
// then, and nothing else).
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocated{0};

}  // namespace

void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocated.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace brevanto;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t k_nodes = 10'000;
constexpr int k_writers = 32;
constexpr auto k_window = std::chrono::seconds(3);

using bench::ScratchDir;

struct Program {
  ScratchDir dir;
  AppState state{dir.path(), std::nullopt, bench::generated_store(k_nodes)};
  Program() { (void)storage::persist_store(*state.store.read(), state.store_path); }
  std::string node_id(std::size_t i) { return state.store.read()->nodes[i % k_nodes].node.id; }
};

double percentile_ms(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[at];
}

// get_settings for the window, with `writers` threads renaming nodes meanwhile.
void read_settings(benchmark::State& state, int writers) {
  Program program;
  std::vector<std::string> ids;
  for (int w = 0; w < writers; ++w) ids.push_back(program.node_id(static_cast<std::size_t>(w) * 97));
  std::atomic<bool> stop{false};
  std::atomic<long> renames{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; !stop; ++round) {
        const json::Value args{{"id", ids[static_cast<std::size_t>(w)]}, {"name", "n" + std::to_string(round)}};
        if (commands::rename_node(program.state, args)) ++renames;
      }
    });
  }
  std::vector<double> samples;
  const json::Value none = json::Value::object();
  for (auto _ : state) {
    const auto end = Clock::now() + k_window;
    // One read every half millisecond, as a page asking at its own pace
    // would: a read that arrives while the store is held waits, and the
    // share of reads that wait shows in the percentiles.
    while (Clock::now() < end) {
      const auto start = Clock::now();
      auto answer = commands::get_settings(program.state, none);
      benchmark::DoNotOptimize(answer);
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      std::this_thread::sleep_until(start + std::chrono::microseconds(500));
    }
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  state.counters["reads"] = static_cast<double>(samples.size());
  state.counters["renames"] = static_cast<double>(renames.load());
  state.counters["p50_ms"] = percentile_ms(samples, 0.50);
  state.counters["p99_ms"] = percentile_ms(samples, 0.99);
  state.counters["max_ms"] = samples.empty() ? 0 : samples.back();
}

void BM_GetSettingsAloneFloor(benchmark::State& state) { read_settings(state, 0); }
void BM_GetSettingsWith32Renamers(benchmark::State& state) { read_settings(state, k_writers); }

// What one rename of a node allocates, the save's text included, beside the
// size of that text.
void BM_RenameOneNodeAllocated(benchmark::State& state) {
  Program program;
  const auto id = program.node_id(4242);
  const auto text_bytes = storage::store_file_text(*program.state.store.read())->size();
  std::size_t allocated = 0;
  int round = 0;
  for (auto _ : state) {
    const json::Value args{{"id", id}, {"name", "renamed " + std::to_string(++round)}};
    g_allocated = 0;
    g_counting = true;
    auto renamed = commands::rename_node(program.state, args);
    g_counting = false;
    allocated = g_allocated;
    if (!renamed) state.SkipWithError("the rename failed");
  }
  state.counters["allocated_bytes"] = static_cast<double>(allocated);
  state.counters["text_bytes_floor"] = static_cast<double>(text_bytes);
}

BENCHMARK(BM_GetSettingsAloneFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetSettingsWith32Renamers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenameOneNodeAllocated)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
