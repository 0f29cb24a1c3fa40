// A named thread that runs one turn after another until it is stopped, and
// the naps between turns, which a stop cuts short so that stopping never
// waits out a nap.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace brevanto {

class LoopThread {
 public:
  // `name` as the system shows the thread (at most 15 bytes).
  explicit LoopThread(std::string name) : name_(std::move(name)) {}
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  ~LoopThread() { stop(); }

  // Runs `turn` again and again on the thread until stop(); the error is the
  // system's text when no thread can be made. `turn` must not throw.
  std::expected<void, std::string> start(std::function<void()> turn);
  // Ends the naps, waits for the running turn to end and joins the thread.
  void stop();

  bool stopping() const { return stop_.load(); }
  // Waits `time` unless stopped first; false when stopped. Also for turns
  // run on other threads (tests run them one at a time).
  bool nap(std::chrono::milliseconds time);

 private:
  std::string name_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace brevanto
