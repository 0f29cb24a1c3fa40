/*
 * Hands out one shared clock that reads the system time, built once on the first call.
 */
#include "base/clock.hpp"

namespace brevanto {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace brevanto
