// Moving a command's slow or blocking work (files, child processes, core
// transitions, controller queries) to the blocking pool.
#pragma once
#include <functional>
#include <string_view>

#include "commands/command.hpp"

namespace brevanto {
class AppHandle;
}

namespace brevanto::commands {

// Runs `work` on the blocking pool and waits for its result. When the pool
// task fails (an exception, or a runtime that is shutting down), answers
// `task_prefix` followed by the failure's text, e.g. "start proxy task: …".
// Without a running application (unit tests), and on a thread started by
// run_on_own_thread, `work` runs in place with the same failure texts.
CommandResult run_blocking(std::string_view task_prefix, std::function<CommandResult()> work);

// Runs `task` on a thread of its own, for commands that wait on the network
// for as long as a peer makes them: neither the async threads that answer
// every other command nor the blocking pool is held meanwhile. False when
// the program is shutting down.
bool run_on_own_thread(AppHandle& app, std::function<void()> task);

}  // namespace brevanto::commands
