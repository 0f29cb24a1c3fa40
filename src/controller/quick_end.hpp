// A controller stream that ends quietly right after it opened is reopened only
// after a pause, so a controller that accepts and closes at once is not
// reconnected in a hot loop.
#pragma once
#include <chrono>

namespace brevanto::controller {

struct QuickEndPause {
  std::chrono::milliseconds within{1000};  // an end this soon after opening is "quick"
  std::chrono::milliseconds pause{300};

  bool ended_quickly(std::chrono::steady_clock::time_point opened) const {
    return std::chrono::steady_clock::now() - opened < within;
  }
};

}  // namespace brevanto::controller
