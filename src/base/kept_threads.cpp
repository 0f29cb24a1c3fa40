#include "base/kept_threads.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace brevanto {
namespace {

class KeptThreads {
 public:
  bool post(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(work));
    // One more thread while more work waits than threads are free to take it.
    if (queue_.size() > idle_ && started_ < most_threads()) {
      try {
        std::thread([this] { serve(); }).detach();
        ++started_;
        ++idle_;  // counted free from now: it takes work as soon as it runs
      } catch (const std::system_error&) {
        if (started_ == 0) {
          queue_.pop_back();
          return false;
        }
      }
    }
    lock.unlock();
    ready_.notify_one();
    return true;
  }

 private:
  // One thread fewer than the machine has (the caller of a run works too),
  // and no more than the runs ever ask for at once.
  static std::size_t most_threads() { return std::clamp<std::size_t>(machine_threads(), 2, 8) - 1; }

  [[noreturn]] void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [this] { return !queue_.empty(); });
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

bool post_to_kept_threads(std::function<void()> work) { return kept_threads().post(std::move(work)); }

std::size_t machine_threads() {
  static const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  return threads;
}

}  // namespace brevanto
