// Processes the program starts or asks about: its own executable, helper
// tools started and forgotten, and the long-lived children (proxy cores and
// the core helper) whose lives the runtime follows.
//
// Every child is started without a shell (argv is a vector, never a joined
// text), with standard input from /dev/null unless asked for, and with every
// descriptor of this process closed except the pipes it was given.
//
// A core's life on Linux:
// - It runs in a process group of its own, so a stop ends it together with
//   anything it started (`signal_group`, `stop`).
// - It gets PR_SET_PDEATHSIG(SIGKILL), which fires when the *thread* that
//   forked it ends. `ProcessLauncher` therefore forks every child from one
//   thread of its own that lives as long as the launcher: destroying the
//   launcher (or the program dying for any reason) kills the children.
// - It is followed through a pidfd kept for its whole life, so no later act
//   ever lands on a reused pid.
// - `stop` is bounded: SIGTERM to the group, then SIGKILL, and a child that
//   still has not ended is handed to a background reaper and reported.
//
// Typical use by the runtime (under its lock, all waits bounded):
//   auto child = launcher.spawn({.exe = core, .args = args, .cwd = folder});
//   if (auto w = (*child)->tie_warning()) log the warning;
//   start one output thread each on take_stdout() and take_stderr();
//   poll: (*child)->try_wait()  → nothing while it runs, then its ExitStatus
//   told: watch.watch((*child)->exit_notice(), on_exit) → on_exit once it ends
//   stop: (*child)->stop()      → its ExitStatus, or "core did not exit"
// Elevated cores: elevator.hpp. Ports and stray cores: port_owners.hpp.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/capabilities.hpp"
#include "platform/unique_fd.hpp"

namespace brevanto::platform {

// The full path of the running executable; the error is the system's text.
std::expected<std::filesystem::path, std::string> current_executable();

// Starts `argv[0]` (looked up on PATH) with the given arguments and does not
// wait for it. The child gets default signal handling and an empty signal
// mask, whatever this process blocks. The error is the system's text.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

// Makes this process the reaper of its descendants' orphans, so that a
// core's grandchildren stay reachable (and killable by group) after the core
// itself ended. Called once at start-up; the error is the system's text.
std::expected<void, std::string> become_child_subreaper();

// How a child ended.
struct ExitStatus {
  bool signaled = false;
  int code = 0;  // the exit code, or the signal number when signaled

  // "exit status: 3", "signal: 9 (SIGKILL)".
  std::string text() const;
  // The status a shell would report: the code, or 128 + the signal.
  int shell_code() const { return signaled ? 128 + code : code; }
  bool success() const { return !signaled && code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct SpawnRequest {
  std::filesystem::path exe;  // a bare name is looked up on PATH
  std::vector<std::string> args;  // after argv[0]
  // argv[0] as the child sees it; the executable's path when empty.
  std::string arg0;
  std::optional<std::filesystem::path> cwd;
  // Set on top of this process's environment (a name given twice: last wins).
  std::vector<std::pair<std::string, std::string>> extra_env;
  // False: the child's environment is `extra_env` alone, nothing of this
  // process's (a child given to another account).
  bool inherit_env = true;
  bool capture_output = true;  // stdout and stderr to pipes, else /dev/null
  bool pipe_stdin = false;     // a pipe the caller writes, else /dev/null
  // The identity and the only capabilities the child gets (become_run_as)
  // before its exec; only a launcher running as root can grant it. Absent:
  // the child runs as this process does.
  std::optional<RunAs> run_as;
  // Descriptors of files checked before the start, used in place of names
  // so that no rename in between changes what the child gets: the
  // executable run from `exe_fd` (execveat; `exe` then only names it), the
  // working folder entered by `cwd_fd`, and `keep_fds` left open across the
  // exec under their own numbers (the child reaches them as
  // /proc/self/fd/<n>). -1 / empty: by name.
  int exe_fd = -1;
  int cwd_fd = -1;
  std::vector<int> keep_fds;
};

// One started child. Not thread-safe: the runtime's lock serialises its use.
// Destroying a child that still runs kills its group and reaps it in the
// background.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  virtual pid_t pid() const = 0;
  // The output pipes (read ends) and the input pipe (write end), handed over
  // once: the output threads own them afterwards. Invalid when not captured
  // or already taken.
  virtual UniqueFd take_stdout() = 0;
  virtual UniqueFd take_stderr() = 0;
  virtual UniqueFd take_stdin() = 0;

  // The exit status when the child has ended, without waiting. Seeing the
  // end also kills what the child left in its group and reaps it all.
  // An error when the question itself failed.
  virtual std::expected<std::optional<ExitStatus>, std::string> try_wait() = 0;
  // Waits at most `limit` for the child to end.
  virtual std::expected<std::optional<ExitStatus>, std::string> wait_for(std::chrono::milliseconds limit) = 0;
  // A descriptor of its own (a second pidfd of the child) that becomes
  // readable once the child has ended, for an ExitWatch (exit_watch.hpp);
  // reaping stays here. Invalid once the child was reaped, or when the
  // system could not give one.
  virtual UniqueFd exit_notice() = 0;
  // Sends a signal to the child's whole process group; false when nothing of
  // the group was left to receive it, or the child was already reaped.
  virtual bool signal_group(int sig) = 0;
  // Why the child may outlive a crash of the program, when it may.
  virtual std::optional<std::string> tie_warning() const = 0;

  // Ends the child and its group: SIGTERM, up to `grace` for it to go, then
  // SIGKILL, up to `limit` in all, and the rest of the group with it. A child
  // that outlives the limit is handed to a background reaper and the error is
  // "core did not exit". A child that had ended already answers its status.
  virtual std::expected<ExitStatus, std::string> stop(std::chrono::milliseconds grace = std::chrono::milliseconds(1500),
                                                      std::chrono::milliseconds limit = std::chrono::seconds(5)) = 0;
};

// Starts children. The runtime owns one for the program's life.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // The error is "<exe>: <system text>" (missing file, no permission…).
  virtual std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(const SpawnRequest& request) = 0;
};

// Checks after a spawn that the child is tied to the program (own group,
// this process its parent); the error is a warning, never a failure.
using TieCheck = std::function<std::expected<void, std::string>(pid_t pid)>;

// The Linux launcher with its own forking thread. A child whose parent is
// already gone when it sets PDEATHSIG exits at once with 127. After each
// spawn `check` (by default a look at /proc/<pid>/stat) verifies the tie; its
// complaint is kept as the child's `tie_warning` for the caller to log, since
// a core that may outlive a crash still serves the user.
std::unique_ptr<ProcessLauncher> make_process_launcher(TieCheck check = {});
// A launcher that forks on the calling thread, for a process whose calling
// thread outlives every child (PDEATHSIG follows that thread) and which must
// stay single-threaded: the core helper, which gives up root after its one
// spawn.
std::unique_ptr<ProcessLauncher> make_same_thread_launcher(TieCheck check = {});

// Resident memory of a process in bytes (VmRSS of /proc/<pid>/status);
// nothing when the process is gone or the figure missing.
std::optional<std::uint64_t> resident_memory_bytes(pid_t pid);

// The command line as one text for log lines: arguments with spaces or quotes
// are shown in double quotes. Only for reading, never for running.
std::string command_line_text(const std::filesystem::path& exe, const std::vector<std::string>& args);

}  // namespace brevanto::platform
