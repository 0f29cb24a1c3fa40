// Polls a condition until it holds or the deadline passes; tests wait with
// this instead of sleeping a fixed time.
#pragma once
#include <chrono>
#include <thread>

namespace brevanto::testing {

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace brevanto::testing
