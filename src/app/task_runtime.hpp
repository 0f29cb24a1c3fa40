// The program's task runtime: a few threads for asynchronous tasks and
// timers, a separate pool for blocking work (files, child processes) that
// grows on demand, threads of their own for work that waits on the network
// for as long as a peer makes it, one serial thread for work that must run
// one piece at a time in the order handed in, and one lane of the same kind
// for the edits of the store, which run one at a time anyway: an edit that
// waits for its turn or for the disk holds no thread a read needs. Code that needs Asio's own
// types (timers, coroutines) includes task_runtime_asio.hpp in its .cpp.
#pragma once
#include <chrono>
#include <functional>
#include <memory>

namespace brevanto {

class TaskRuntime {
 public:
  struct Options {
    unsigned async_threads = 4;
    unsigned max_blocking_threads = 64;
  };
  struct Impl;

  explicit TaskRuntime(Options options);
  TaskRuntime() : TaskRuntime(Options{}) {}
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs `task` on an async thread. Tasks handed in after shutdown are dropped.
  void spawn(std::function<void()> task);
  // Runs `task` on the blocking pool; false when the runtime is shutting down.
  bool spawn_blocking(std::function<void()> task);
  // Runs `task` on a new thread of its own, so that a wait of any length
  // holds no thread that other work shares; false when the runtime is
  // shutting down. When no thread can be made the task runs as an async
  // task instead.
  bool spawn_thread(std::function<void()> task);
  // Runs `task` on the serial thread, after every serial task handed in
  // before it; false when the runtime is shutting down.
  bool spawn_serial(std::function<void()> task);
  // Runs `task` on the edit lane, after every edit handed in before it;
  // false when the runtime is shutting down.
  bool spawn_edit(std::function<void()> task);

  // Stops taking work, drops queued work and waits up to `timeout` for
  // running work to end. False when some is still running: its threads are
  // then left behind, and the caller should end the process without
  // running destructors.
  bool shutdown(std::chrono::milliseconds timeout);

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevanto
