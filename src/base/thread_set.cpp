#include "base/thread_set.hpp"

namespace brevanto {

ThreadSet::~ThreadSet() {
  std::unique_lock lock(mutex_);
  while (true) {
    reap(lock);
    if (entries_.empty()) return;
    changed_.wait(lock);
  }
}

void ThreadSet::reap(std::unique_lock<std::mutex>& lock) {
  std::list<Entry> ended;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->done) ended.splice(ended.end(), entries_, it);
    it = next;
  }
  // A finished thread only has its exit left, so the joins are short; they
  // run unlocked so that other threads can mark themselves meanwhile.
  lock.unlock();
  for (auto& e : ended) {
    if (e.thread.joinable()) e.thread.join();
  }
  lock.lock();
}

void ThreadSet::start(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  reap(lock);
  auto& entry = entries_.emplace_back();
  try {
    // The entry is marked under the lock this start still holds, so the
    // thread never finds it before its std::thread is in place.
    entry.thread = std::thread([this, &entry, work = std::move(work)] {
      work();
      std::lock_guard done_lock(mutex_);
      entry.done = true;
      changed_.notify_all();
    });
  } catch (...) {
    entries_.pop_back();
    throw;
  }
}

int ThreadSet::running() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(entries_.size());
}

bool ThreadSet::join_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  while (true) {
    reap(lock);
    if (entries_.empty()) return true;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      reap(lock);
      return entries_.empty();
    }
  }
}

void ThreadSet::detach_running() {
  std::unique_lock lock(mutex_);
  reap(lock);
  // The entries stay: their threads still mark them when they end.
  for (auto& e : entries_) {
    if (e.thread.joinable()) e.thread.detach();
  }
}

}  // namespace brevanto
