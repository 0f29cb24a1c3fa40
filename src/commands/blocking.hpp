// Moving a command's slow or blocking work (files, child processes, core
// transitions, controller queries) to the blocking pool.
#pragma once
#include <functional>
#include <string_view>

#include "commands/command.hpp"

namespace brevanto::commands {

// Runs `work` on the blocking pool and waits for its result. When the pool
// task fails (an exception, or a runtime that is shutting down), answers
// `task_prefix` followed by the failure's text, e.g. "start proxy task: …".
// Without a running application (unit tests) `work` runs in place.
CommandResult run_blocking(std::string_view task_prefix, std::function<CommandResult()> work);

}  // namespace brevanto::commands
