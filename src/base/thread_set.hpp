// Threads that end on their own and are joined later. Each thread marks
// itself ended; the ended ones are joined as new ones start and when the set
// is asked to finish. Joining rather than detaching lets an owner wait for
// its threads before the process exits: a thread still ending while the exit
// handlers free the TLS and resolver libraries' per-thread state crashes the
// process.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace brevanto {

class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  // Waits for every thread to end, those left to run alone too.
  ~ThreadSet();

  // Runs `work` on a new thread. Throws std::system_error when no thread can
  // be made; `work` itself must not throw.
  void start(std::function<void()> work);

  // Threads started and not yet joined.
  int running();

  // Joins every thread whose work has ended, waiting until `deadline` for
  // the rest; true when none is left.
  bool join_until(std::chrono::steady_clock::time_point deadline);

  // Lets the threads still running go on alone, for an owner that may end
  // the process without waiting for them; they still mark this set when
  // they end.
  void detach_running();

 private:
  struct Entry {
    std::thread thread;
    bool done = false;
  };
  void reap(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Entry> entries_;  // stable addresses: a thread marks its own entry
};

}  // namespace brevanto
