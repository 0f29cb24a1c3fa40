#include "base/kept_threads.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/allocator.hpp"

namespace brevanto {
namespace {

class KeptThreads {
 public:
  // Starts the threads not started yet, one at a time, so that work posted
  // meanwhile waits for one start at most.
  void start_all() {
    while (true) {
      std::lock_guard lock(mutex_);
      if (started_ >= most_threads()) return;
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        return;
      }
      ++started_;
      ++idle_;
    }
  }

  std::size_t post(std::vector<std::function<void()>> works) {
    if (works.empty()) return 0;
    const std::size_t count = works.size();
    std::unique_lock lock(mutex_);
    for (auto& work : works) queue_.push_back(std::move(work));
    // More threads while more work waits than threads are free to take it.
    while (queue_.size() > idle_ && started_ < most_threads()) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        break;
      }
      ++started_;
      ++idle_;  // counted free from now: it takes work as soon as it runs
    }
    if (started_ == 0) {
      queue_.erase(queue_.end() - static_cast<std::ptrdiff_t>(count), queue_.end());
      return 0;
    }
    lock.unlock();
    if (count == 1) {
      ready_.notify_one();
    } else {
      ready_.notify_all();
    }
    return count;
  }

 private:
  // One thread fewer than the machine has (the caller of a run works too),
  // and no more than the runs ever ask for at once: a large store's save
  // asks for about that many (its nodes in sixteen runs, beside a pasted
  // list's text and what readers will ask of the new version).
  static std::size_t most_threads() { return std::clamp<std::size_t>(machine_threads(), 2, 16) - 1; }

  [[noreturn]] void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      wait_resting_when_idle(ready_, lock, [this] { return !queue_.empty(); });
      auto work = std::move(queue_.front());
      queue_.pop_front();
      --idle_;
      lock.unlock();
      work();
      work = nullptr;  // what it holds is let go before the next wait
      lock.lock();
      ++idle_;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t started_ = 0;
  std::size_t idle_ = 0;
};

// Never destroyed: its threads wait on it until the process ends.
KeptThreads& kept_threads() {
  static auto* threads = new KeptThreads;
  return *threads;
}

}  // namespace

bool post_to_kept_threads(std::function<void()> work) {
  std::vector<std::function<void()>> works;
  works.push_back(std::move(work));
  return kept_threads().post(std::move(works)) == 1;
}

std::size_t post_to_kept_threads(std::vector<std::function<void()>> works) {
  return kept_threads().post(std::move(works));
}

void start_kept_threads() {
  // From a kept thread: the caller goes on at once.
  if (!post_to_kept_threads([] { kept_threads().start_all(); })) kept_threads().start_all();
}

std::size_t machine_threads() {
  static const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  return threads;
}

}  // namespace brevanto
