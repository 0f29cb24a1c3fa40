// A clock that moves only when the test moves it.
#pragma once
#include <atomic>
#include <chrono>

#include "base/clock.hpp"

namespace brevanto::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t start_ms = 1'700'000'000'000) : ms_(start_ms) {}

  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms_.load()));
  }
  void set_ms(std::int64_t ms) { ms_ = ms; }
  void advance(std::chrono::milliseconds d) { ms_ += d.count(); }

 private:
  std::atomic<std::int64_t> ms_;
};

}  // namespace brevanto::testing
