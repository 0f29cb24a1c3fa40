// An X server of the test's own: Xvfb on a display number it picks itself,
// so tests that need a display run anywhere, in parallel, without a desktop.
#pragma once
#include <sys/types.h>

#include <memory>
#include <string>

namespace brevanto::testing {

class Xvfb {
 public:
  // Nothing when the server could not be started (Debian package xvfb).
  static std::unique_ptr<Xvfb> start();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":<n>", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

}  // namespace brevanto::testing
