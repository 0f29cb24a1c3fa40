#include "base/loop_thread.hpp"

#include <pthread.h>

#include <system_error>

namespace brevanto {

std::expected<void, std::string> LoopThread::start(std::function<void()> turn) {
  try {
    thread_ = std::thread([this, turn = std::move(turn)] {
      pthread_setname_np(pthread_self(), name_.c_str());
      while (!stopping()) turn();
    });
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void LoopThread::stop() {
  {
    // Under the lock: a nap between its look at `stop_` and its wait would
    // otherwise miss the wake-up and sleep its whole time.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool LoopThread::nap(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, time, [this] { return stop_.load(); });
}

}  // namespace brevanto
