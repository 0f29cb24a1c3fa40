// The floor every benchmark prints beside its own figures: copying the same
// bytes in the same run, so a reader can see the ratio rather than a bare
// number that depends on the machine.
#pragma once
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace brevanto::bench {

inline void copy_floor(benchmark::State& state, const std::string& bytes) {
  std::string dest(bytes.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dest.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(dest.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

}  // namespace brevanto::bench
