// SIGTERM, SIGINT and SIGHUP as requests to quit. Logout sends SIGTERM: the
// program must get the chance to restore the system proxy before it ends.
#pragma once
#include <functional>
#include <memory>

namespace brevanto::platform {

// Blocks the three signals in the calling thread, so every thread started
// after this inherits the block and only the watcher sees them. Call it
// first thing, before any thread exists.
void block_quit_signals();

// Ignores SIGPIPE: a reader that closed our standard output or error (a
// script that read the address line and left) must not end the program
// without its clean-up. Children get default handling back when spawned.
void ignore_broken_pipes();

// Watches the blocked signals on a thread of its own and calls `on_signal`
// there with the signal's number. Dropping the watcher stops it.
class QuitSignalWatcher {
 public:
  struct Impl;
  explicit QuitSignalWatcher(std::function<void(int)> on_signal);
  ~QuitSignalWatcher();
  QuitSignalWatcher(const QuitSignalWatcher&) = delete;
  QuitSignalWatcher& operator=(const QuitSignalWatcher&) = delete;

 private:
  std::unique_ptr<Impl> impl_;
};

// "SIGTERM", "SIGINT", "SIGHUP" or the number as text.
const char* quit_signal_name(int signal);

}  // namespace brevanto::platform
