// Long lists whose items are handled each on its own (nodes written or read)
// are cut into a few runs handled side by side; the caller joins the runs'
// results in order, so the outcome is the one a single pass gives.
#pragma once
#include <algorithm>
#include <cstddef>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

namespace brevanto {

// How many runs `count` items make: one per `per_run` items, at most
// `most_runs` and never more than the machine's threads; 1 when the list is
// too short to gain from more.
inline std::size_t run_count(std::size_t count, std::size_t per_run, std::size_t most_runs) {
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min({most_runs, threads, count / per_run}));
}

// Calls work(run, begin, end) for `runs` runs covering [0, count) in order:
// the first on the calling thread, the others each on a thread of its own
// (or on the calling thread too, when no thread can be started). Returns
// when every run has ended; a run's exception is rethrown then.
template <class Work>
void for_each_run(std::size_t count, std::size_t runs, Work&& work) {
  runs = std::max<std::size_t>(1, runs);
  const std::size_t per_run = (count + runs - 1) / runs;
  const auto run_range = [&](std::size_t run) {
    const std::size_t begin = std::min(count, run * per_run);
    work(run, begin, std::min(count, begin + per_run));
  };
  std::vector<std::future<void>> later;
  later.reserve(runs - 1);
  std::size_t started = 1;
  try {
    for (; started < runs; ++started) later.push_back(std::async(std::launch::async, run_range, started));
  } catch (const std::system_error&) {
    // Out of threads: the runs not started are done here, after the first.
  }
  run_range(0);
  for (std::size_t run = started; run < runs; ++run) run_range(run);
  for (auto& run : later) run.get();
}

}  // namespace brevanto
