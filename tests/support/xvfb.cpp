#include "support/xvfb.hpp"

#include <signal.h>
#include <sys/wait.h>

#include "support/spawned.hpp"

namespace brevanto::testing {

std::unique_ptr<Xvfb> Xvfb::start() {
  // Xvfb writes the display number it took once it accepts connections.
  const auto started =
      spawn_ready({.argv = {"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}},
                  std::chrono::seconds(10));
  if (!started) return nullptr;
  return std::unique_ptr<Xvfb>(new Xvfb(started->first, ":" + started->second));
}

Xvfb::~Xvfb() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace brevanto::testing
