#include "base/background_threads.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace brevanto {
namespace {

struct Registry {
  struct Entry {
    std::thread thread;
    bool done = false;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::list<Entry> entries;  // stable addresses: a thread marks its own entry

  // Joins the ended threads; the caller holds the lock. A finished thread
  // only has its exit left, so the join is short.
  void reap(std::unique_lock<std::mutex>& lock) {
    std::list<Entry> ended;
    for (auto it = entries.begin(); it != entries.end();) {
      auto next = std::next(it);
      if (it->done) ended.splice(ended.end(), entries, it);
      it = next;
    }
    lock.unlock();
    for (auto& e : ended) e.thread.join();
    lock.lock();
  }
};

// Never destroyed: threads may still mark their entries during exit.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

void start_background_thread(std::function<void()> work) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.reap(lock);
  auto& entry = r.entries.emplace_back();
  entry.thread = std::thread([&r, &entry, work = std::move(work)] {
    try {
      work();
    } catch (...) {
      // The work reports through its own promise or inbox; nothing to do here.
    }
    std::lock_guard done_lock(r.mutex);
    entry.done = true;
    r.changed.notify_all();
  });
}

int background_threads_running() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return static_cast<int>(r.entries.size());
}

bool join_background_threads(std::chrono::milliseconds limit) {
  auto& r = registry();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(r.mutex);
  while (true) {
    r.reap(lock);
    if (r.entries.empty()) return true;
    if (r.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      r.reap(lock);
      return r.entries.empty();
    }
  }
}

}  // namespace brevanto
