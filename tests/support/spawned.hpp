// Child processes of the test helpers: the environment they are given, and a
// start with standard input and output silenced, in a process group of its
// own where all it starts must end with it.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brevanto::testing {

// Variables to set (a value) or remove (nothing), applied in order.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// This process's environment with `changes` applied, as KEY=VALUE texts.
std::vector<std::string> environment_with(const EnvChanges& changes);

struct Spawn {
  std::vector<std::string> argv;            // argv[0] is looked up on PATH unless it holds a '/'
  EnvChanges env;                           // on top of this process's environment
  std::vector<std::pair<int, int>> placed;  // a descriptor, and the number the child has it at
  std::vector<int> closed;                  // descriptors the child must not keep
  bool own_group = false;                   // a process group of its own, led by the child
};

// Starts the child with standard input, output and error on /dev/null; its
// pid, or nothing when it could not be started.
std::optional<pid_t> spawn_quiet(const Spawn& spawn);

// Starts a server that says on a descriptor of its own when it is ready
// (Xvfb's -displayfd, dbus-daemon's --print-address=): "{fd}" in its argv
// stands for that descriptor's number. Answers its pid and the first line it
// writes there, trimmed; nothing when it writes none within `timeout`, and it
// is then ended (with its group when it has one).
std::optional<std::pair<pid_t, std::string>> spawn_ready(Spawn spawn, std::chrono::milliseconds timeout);

// Ends the process group `leader` leads: SIGTERM, up to 5 s for the leader to
// end, then SIGKILL; `leader` is -1 afterwards. Nothing when it is not above 0.
void end_group(pid_t& leader);

}  // namespace brevanto::testing
