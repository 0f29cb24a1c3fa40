#include "base/parallel_runs.hpp"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/kept_threads.hpp"

namespace brevanto {
namespace {

// Which runs have been taken, and by how many other threads runs are still
// going. Shared with the posted tasks, since one may only get to it after
// the caller has done its run itself and returned.
struct RunBoard {
  explicit RunBoard(std::size_t runs) : taken(runs, false), failures(runs) {}

  // Takes `run` unless another thread has; a run taken elsewhere is counted
  // in the same step, so the caller never misses it when it waits.
  bool take(std::size_t run, bool elsewhere) {
    std::lock_guard lock(mutex);
    if (taken[run]) return false;
    taken[run] = true;
    if (elsewhere) ++running_elsewhere;
    return true;
  }

  void ended_elsewhere() {
    std::lock_guard lock(mutex);
    if (--running_elsewhere == 0) ended.notify_all();
  }

  void wait_for_others() {
    std::unique_lock lock(mutex);
    ended.wait(lock, [this] { return running_elsewhere == 0; });
  }

  std::mutex mutex;
  std::condition_variable ended;
  std::vector<bool> taken;
  std::size_t running_elsewhere = 0;
  std::vector<std::exception_ptr> failures;  // each written only by the thread that took its run
};

void run_noting_failure(RunBoard& board, std::size_t run, const std::function<void(std::size_t)>& body) {
  try {
    body(run);
  } catch (...) {
    board.failures[run] = std::current_exception();
  }
}

}  // namespace

std::size_t run_count(std::size_t count, std::size_t per_run, std::size_t most_runs) {
  return std::max<std::size_t>(1, std::min({most_runs, machine_threads(), count / per_run}));
}

void run_side_by_side(std::size_t runs, const std::function<void(std::size_t)>& run) {
  if (runs == 1) return run(0);  // nothing to share out
  auto board = std::make_shared<RunBoard>(runs);
  std::vector<std::function<void()>> others;
  others.reserve(runs - 1);
  for (std::size_t i = 1; i < runs; ++i) {
    // `run` is only reached through a run taken before the caller's wait.
    others.emplace_back([board, i, body = &run] {
      if (!board->take(i, true)) return;
      run_noting_failure(*board, i, *body);
      board->ended_elsewhere();
    });
  }
  post_to_kept_threads(std::move(others));
  // Every run no kept thread has taken yet is done here, in order: a caller
  // never waits for work that is only queued, so runs within runs (or a
  // machine out of threads) cannot stall.
  for (std::size_t i = 0; i < runs; ++i)
    if (board->take(i, false)) run_noting_failure(*board, i, run);
  board->wait_for_others();
  for (const auto& failure : board->failures)
    if (failure) std::rethrow_exception(failure);
}

bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  constexpr std::size_t k_bytes_per_run = std::size_t{1} << 20;
  const std::size_t runs = run_count(a.size(), k_bytes_per_run, 4);
  if (runs == 1) return a == b;
  std::atomic<bool> differ{false};
  for_each_run(a.size(), runs, [&](std::size_t, std::size_t begin, std::size_t end) {
    if (std::memcmp(a.data() + begin, b.data() + begin, end - begin) != 0)
      differ.store(true, std::memory_order_relaxed);
  });
  return !differ.load(std::memory_order_relaxed);
}

}  // namespace brevanto
