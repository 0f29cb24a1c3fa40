// Long lists whose items are handled each on its own (nodes written or read)
// are cut into a few runs handled side by side; the caller joins the runs'
// results in order, so the outcome is the one a single pass gives.
#pragma once
#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <string_view>

namespace brevanto {

// How many runs `count` items make: one per `per_run` items, at most
// `most_runs` and never more than the machine's threads; 1 when the list is
// too short to gain from more.
std::size_t run_count(std::size_t count, std::size_t per_run, std::size_t most_runs);

// Runs run(0) … run(runs - 1): the first on the calling thread, the others
// on kept threads where one is free in time, else on the calling thread too.
// Returns when every run has ended; the first failure in run order is
// rethrown then. Runs may start runs of their own.
void run_side_by_side(std::size_t runs, const std::function<void(std::size_t)>& run);

// Calls work(run, begin, end) for `runs` runs covering [0, count) in order,
// side by side as run_side_by_side does.
template <class Work>
void for_each_run(std::size_t count, std::size_t runs, Work&& work) {
  runs = std::max<std::size_t>(1, runs);
  const std::size_t per_run = (count + runs - 1) / runs;
  const auto run_range = [&](std::size_t run) {
    const std::size_t begin = std::min(count, run * per_run);
    work(run, begin, std::min(count, begin + per_run));
  };
  run_side_by_side(runs, std::cref(run_range));
}

// a == b, long texts compared in runs side by side (one thread takes about
// 0.4 ms over a 6 MB store).
bool same_bytes(std::string_view a, std::string_view b);

}  // namespace brevanto
