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
// Without a running application (unit tests), on a thread started by
// run_on_own_thread and while a BlockingInPlace lives on the calling thread,
// `work` runs in place with the same failure texts.
CommandResult run_blocking(std::string_view task_prefix, std::function<CommandResult()> work);

// While it lives, run_blocking runs work in place on the thread that made
// it: the thread's work is its own to wait for, and handing it to the pool
// would only move it to another thread. The edit lane holds one for each
// turn: an edit's batch takes the store's locks in its first edit and
// releases them at its close, and a mutex must be released by the thread
// that took it. Nests.
class BlockingInPlace {
 public:
  BlockingInPlace();
  ~BlockingInPlace();
  BlockingInPlace(const BlockingInPlace&) = delete;
  BlockingInPlace& operator=(const BlockingInPlace&) = delete;

 private:
  bool was_;
};

// Runs `task` on a thread of its own, for commands that wait on the network
// for as long as a peer makes them: neither the async threads that answer
// every other command nor the blocking pool is held meanwhile. False when
// the program is shutting down.
bool run_on_own_thread(AppHandle& app, std::function<void()> task);

}  // namespace brevanto::commands
