// The process from its first instruction to the running event loop, and
// back out: the core-helper switch, the single instance, the shell and its
// bridge, the setup that builds the state, and the orderly end.
#pragma once
#include <span>
#include <string>

namespace brevanto::shell {

// Runs the program with the arguments after its path; answers the process's
// exit status: 0 after a quit, 1 after a stopped start-up, the core helper's
// own statuses in helper mode.
int run(std::span<const std::string> args);

}  // namespace brevanto::shell
