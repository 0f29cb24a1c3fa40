// Wall-clock time as the program sees it. Code that stamps or ages things takes
// a Clock so tests can move time by hand.
#pragma once
#include <chrono>
#include <cstdint>

namespace brevanto {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;

  std::int64_t now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  }
  std::int64_t now_secs() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  }
};

// The real clock; lives for the whole process.
const Clock& system_clock();

}  // namespace brevanto
