// SIGTERM, SIGINT and SIGHUP as requests to quit. Logout sends SIGTERM: the
// program must get the chance to restore the system proxy before it ends.
#pragma once
#include <functional>
#include <memory>

namespace brevanto::platform {

// Catches the three signals for the whole process: a handler that only
// writes the signal's number to a pipe the watcher reads. A signal may land
// on any thread whose mask lets it through, including threads that shared
// libraries start before main, so the handler, not the masks, is what keeps
// the default action (ending the process) from ever running. Also blocks
// the signals in the calling thread, so threads started from it afterwards
// are not interrupted by them. Call it first thing; calling it again is
// harmless.
void catch_quit_signals();

// Ignores SIGPIPE: a reader that closed our standard output or error (a
// script that read the address line and left) must not end the program
// without its clean-up. Children get default handling back when spawned.
void ignore_broken_pipes();

// Calls `on_signal` with each caught signal's number, on a thread of its
// own, in the order the signals came. Signals caught before the watcher
// existed are delivered when it starts. Dropping the watcher stops it;
// signals after that are still caught, and left unanswered.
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
