/*
 * Starts Linux child processes, follows them to their end and cleans up what they leave in their
 * process group. A spawn request becomes ready-made argv, environment and pipes before the fork;
 * the child then sets itself up and execs, and a close-on-exec pipe tells the parent whether that
 * worked. This happens either on one long-lived thread fed through a mutex-guarded queue or
 * directly on the caller's thread. The resulting child object pairs the pid, which is also the
 * group id, with a pidfd. Its end is handled in a fixed order: see that the leader ended, kill the
 * group, then reap, because the unreaped leader keeps the group id from being reused.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/file_io.hpp"
#include "platform/spawn_attributes.hpp"

extern char** environ;

namespace brevanto::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gives each caller a string of its own, whereas strerror may share one buffer between threads.
std::string errno_text(int err) { return std::generic_category().message(err); }

// Returns -1 with errno set on failure. The kernel makes the new descriptor close-on-exec by
// itself.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A bare name is looked up on PATH here, before the fork, so the child only
// has to call execve.
std::expected<std::string, std::string> resolve_executable(const std::filesystem::path& exe) {
  const std::string text = exe.string();
  if (text.empty()) return std::unexpected(std::string("no program given"));
  // A text with a slash is taken as a path and not checked here; a missing file then shows up as
  // the exec's error.
  if (text.find('/') != std::string::npos) return text;
  const char* path_env = ::getenv("PATH");
  std::string_view rest = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH entry means the current folder: with "/opt/bin::/bin", "tool" is tried as
    // /opt/bin/tool, ./tool and /bin/tool. A PATH that is set but empty gives one look in the
    // current folder, while an unset one uses the default list above.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + text;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::unexpected(text + ": " + errno_text(ENOENT));
}

// Inherited entries that `extra` does not replace come first, then the extras in their own order.
// Extras A=1, B=2, A=3 drop any inherited A and B and add B=2, A=3, so no name from `extra`
// appears twice.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra,
                                           bool inherit) {
  std::vector<std::string> env;
  for (char** e = inherit ? environ : nullptr; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    // For an entry without '=', find gives npos and the whole entry counts as the name.
    const auto name = entry.substr(0, eq);
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& kv) { return kv.first == name; });
    if (!replaced) env.emplace_back(entry);
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    // A name given twice: the last one wins.
    const bool later = std::any_of(extra.begin() + static_cast<std::ptrdiff_t>(i) + 1, extra.end(),
                                   [&](const auto& kv) { return kv.first == extra[i].first; });
    if (!later) env.push_back(extra[i].first + "=" + extra[i].second);
  }
  return env;
}

// The pointers lead into `texts`, which must outlive the result and must not grow or change
// afterwards. The closing null is the end mark that exec expects.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus status_from(const siginfo_t& info) {
  // For an exit si_status holds the exit code; for a child killed by a signal, with or without a
  // core dump, it holds the signal number.
  if (info.si_code == CLD_EXITED) return {false, info.si_status};
  return {true, info.si_status};
}

// The tie a child should have: its own group, this process its parent.
std::expected<void, std::string> default_tie_check(pid_t pid) {
  const std::string stat = read_whole_text("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or ')', so parsing starts
  // after the last one. "1234 (a) b) S 1200 1234 ..." gives state S, parent 1200, group 1234.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::unexpected("cannot read /proc/" + std::to_string(pid) + "/stat");
  char state = 0;
  long ppid = 0, pgrp = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3)
    return std::unexpected(std::string("cannot read the process state"));
  if (pgrp != pid) return std::unexpected("process " + std::to_string(pid) + " is not in a group of its own");
  if (ppid != ::getpid()) return std::unexpected("process " + std::to_string(pid) + " has another parent");
  return {};
}

// Reaps what a killed group left behind: orphaned grandchildren become our
// children (the program is their subreaper) and stay zombies otherwise.
// Bounded: a member stuck in the kernel is left for a later look.
void reap_group_leftovers(pid_t pgid) {
  const auto deadline = Clock::now() + 500ms;
  while (true) {
    // Cleared on each round: with WNOHANG waitid also returns 0 when children exist but none has
    // ended, and si_pid staying 0 is what tells the two apart.
    siginfo_t info{};
    if (::waitid(P_PGID, static_cast<id_t>(pgid), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      return;  // ECHILD: none of the group is our child any more
    }
    // One was reaped, so look for the next without a pause; the deadline is tested only when
    // nothing was ready.
    if (info.si_pid != 0) continue;
    if (Clock::now() >= deadline) return;
    std::this_thread::sleep_for(10ms);
  }
}

// Moves between three states. While the child is followed, pidfd_ is valid and status_ empty; once
// reaped, status_ is set and pidfd_ closed; after hand_to_reaper both are empty and try_wait
// answers with an error. Signals to the group depend on status_ being empty, since the pid is free
// for reuse after the reaping.
class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, UniqueFd pidfd, UniqueFd out, UniqueFd err, UniqueFd in, std::optional<std::string> warning)
      : pid_(pid),
        pidfd_(std::move(pidfd)),
        out_(std::move(out)),
        err_(std::move(err)),
        in_(std::move(in)),
        warning_(std::move(warning)) {}

  ~LinuxChild() override {
    // Already reaped: the number in pid_ may name a stranger's group by now, so nothing is
    // signalled.
    if (status_) return;
    ::kill(-pid_, SIGKILL);
    hand_to_reaper();
  }

  pid_t pid() const override { return pid_; }
  UniqueFd take_stdout() override { return std::move(out_); }
  UniqueFd take_stderr() override { return std::move(err_); }
  UniqueFd take_stdin() override { return std::move(in_); }
  std::optional<std::string> tie_warning() const override { return warning_; }

  std::expected<std::optional<ExitStatus>, std::string> try_wait() override {
    // The answer is kept, so calls after the end return the same status without asking the kernel
    // again.
    if (status_) return status_;
    if (!pidfd_) return std::unexpected(std::string("child no longer followed"));
    // Look without reaping first: while the ended leader is unreaped its pid
    // (and so its group id) cannot be reused, so the group kill below can
    // only reach what the core left behind.
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0)
      return std::unexpected("wait: " + errno_text(errno));
    // WNOHANG left si_pid at 0: the child still runs.
    if (info.si_pid == 0) return std::optional<ExitStatus>{};
    ::kill(-pid_, SIGKILL);
    info = {};
    // This second call, without WNOWAIT, does the reaping. It does not block for long, as the
    // leader was just seen to have ended.
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0) {
      if (errno != EINTR) return std::unexpected("wait: " + errno_text(errno));
    }
    status_ = status_from(info);
    pidfd_.reset();
    // Comes after the group kill, so that the members it waits for are already on their way out.
    reap_group_leftovers(pid_);
    return status_;
  }

  // Looks at least once, even with a limit of zero, and returns at once on an error or a status.
  // The deadline is fixed at the start, so interrupted or shortened polls do not stretch the wait.
  std::expected<std::optional<ExitStatus>, std::string> wait_for(std::chrono::milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    while (true) {
      auto now = try_wait();
      if (!now || *now) return now;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::optional<ExitStatus>{};
      pollfd p{pidfd_.get(), POLLIN, 0};
      // The cast above drops fractions, so one is added to avoid waking just short of the
      // deadline: 2.7 ms left becomes 2 and polls for 3. The cap keeps the value within poll's
      // int; a limit of 150 s is waited as about 60, 60 and 30 s.
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
      if (rc < 0 && errno != EINTR) return std::unexpected("wait: " + errno_text(errno));
    }
  }

  UniqueFd exit_notice() override {
    // The duplicate is independent of pidfd_, so it stays open for its holder when try_wait closes
    // the original after reaping.
    if (!pidfd_) return {};
    return UniqueFd(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
  }

  // Never after the leader was reaped: its pid may belong to someone else by then.
  bool signal_group(int sig) override { return !status_ && ::kill(-pid_, sig) == 0; }

  // `limit` covers both phases. With grace 1500 ms and limit 5000 ms, a child that ignores SIGTERM
  // gets SIGKILL after about 1500 ms and some 3500 ms more to go. A failed wait at any stage skips
  // the remaining steps and is returned as the error.
  std::expected<ExitStatus, std::string> stop(std::chrono::milliseconds grace, std::chrono::milliseconds limit) override {
    const auto start = Clock::now();
    auto ended = try_wait();
    if (ended && !*ended) {
      signal_group(SIGTERM);
      // A limit shorter than the grace cuts the grace, so SIGKILL is still sent within the limit.
      ended = wait_for(std::min(grace, limit));
      if (ended && !*ended) {
        signal_group(SIGKILL);
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        // When the grace used up the limit the difference may be negative; zero still gives one
        // last look.
        ended = wait_for(std::max(limit - spent, 0ms));
      }
    }
    if (!ended) return std::unexpected(ended.error());
    if (!*ended) {
      hand_to_reaper();
      return std::unexpected(std::string("core did not exit"));
    }
    return **ended;
  }

 private:
  // A child that would not go within its limit is waited for on a thread of
  // its own, so no lock is held for it and no zombie stays.
  void hand_to_reaper() {
    // The move below empties pidfd_, so a second call, such as the destructor's after a failed
    // stop, starts no second thread.
    if (!pidfd_) return;
    // Captures the pidfd and the group id by value and not `this`, because the object may be
    // destroyed while the thread still waits.
    std::thread([pidfd = std::move(pidfd_), pgid = pid_]() {
      siginfo_t info{};
      const auto fd = static_cast<id_t>(pidfd.get());
      // Blocks until the leader ends but leaves it unreaped, which keeps its group id reserved for
      // the kill that follows.
      while (::waitid(static_cast<idtype_t>(P_PIDFD), fd, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      ::kill(-pgid, SIGKILL);  // the leader is not reaped yet: its group id is still ours
      while (::waitid(static_cast<idtype_t>(P_PIDFD), fd, &info, WEXITED) != 0 && errno == EINTR) {
      }
      reap_group_leftovers(pgid);
    }).detach();
  }

  // Also the id of the child's process group, hence the negated pid in the kill calls.
  pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd out_, err_, in_;
  std::optional<std::string> warning_;
  std::optional<ExitStatus> status_;
};

struct Pipe {
  UniqueFd read, write;
};

// The error is the errno value (a text here trips a false warning of g++ 12).
std::expected<Pipe, int> make_pipe() {
  int fds[2];
  // Close-on-exec from the moment of creation, so a fork and exec on another thread cannot carry
  // an end away and hold the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Everything the child needs, built before the fork: after it, the child of
// a threaded program may only make async-signal-safe calls.
struct Prepared {
  std::string exe;
  std::vector<std::string> argv_store, env_store;
  // Null-terminated pointers into the two stores above. A copy of this struct would still point
  // into the original's strings.
  std::vector<char*> argv, envp;
  std::string cwd;
  std::optional<RunAs> run_as;
  int exe_fd = -1, cwd_fd = -1;
  std::vector<int> keep_fds;
};

// Sends the errno value through the report pipe, where spawn_now turns it into the spawn error.
// _exit skips exit handlers and stdio buffers, which are copies of the parent's and must not run
// or be flushed twice.
[[noreturn]] void child_fail(int report_fd, int err) {
  [[maybe_unused]] auto n = ::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// Runs in the child between fork and exec.
[[noreturn]] void child_exec(const Prepared& p, pid_t parent, int in_fd, int out_fd, int err_fd, int report_fd) {
  // Done before the exec, so whatever the program starts is born into this group and the group
  // kills reach it.
  if (::setpgid(0, 0) != 0) child_fail(report_fd, errno);
  // Before the parent-death signal: a change of identity clears it.
  if (p.run_as)
    if (const int err = become_run_as(*p.run_as)) child_fail(report_fd, err);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, errno);
  // The launcher may have gone between the fork and the prctl.
  if (::getppid() != parent) ::_exit(127);
  // The signal mask and ignored signals survive an exec, so without this the program would start
  // with whatever the launcher blocked or ignored.
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  // SIGKILL and SIGSTOP cannot be changed; those calls fail and the result is left unread on
  // purpose of covering the whole range in one loop.
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) child_fail(report_fd, errno);
  // dup2 leaves close-on-exec off on the new number, so 0, 1 and 2 survive the exec while the
  // originals close.
  if (::dup2(in_fd >= 0 ? in_fd : devnull, 0) < 0) child_fail(report_fd, errno);
  if (::dup2(out_fd >= 0 ? out_fd : devnull, 1) < 0) child_fail(report_fd, errno);
  if (::dup2(err_fd >= 0 ? err_fd : devnull, 2) < 0) child_fail(report_fd, errno);
  // Every other descriptor closes on exec; the report pipe stays usable
  // until then.
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = 3; fd < 65536; ++fd)
      if (fd != report_fd) ::close(fd);
  }
  // Must follow the close_range call, which marks these descriptors too; clearing the flag is what
  // keeps them open under their own numbers.
  for (const int fd : p.keep_fds)
    if (::fcntl(fd, F_SETFD, 0) != 0) child_fail(report_fd, errno);
  // An open folder wins over the name. Either way the change happens after become_run_as, so it is
  // made with the child's new rights, and before the exec, so a relative program path starts from
  // the new folder.
  if (p.cwd_fd >= 0) {
    if (::fchdir(p.cwd_fd) != 0) child_fail(report_fd, errno);
  } else if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) {
    child_fail(report_fd, errno);
  }
  if (p.exe_fd >= 0)
    ::syscall(SYS_execveat, p.exe_fd, "", p.argv.data(), p.envp.data(), AT_EMPTY_PATH);
  else
    ::execve(p.exe.c_str(), p.argv.data(), p.envp.data());
  // Reached only when the exec failed, since a successful one does not return.
  child_fail(report_fd, errno);
}

std::expected<std::unique_ptr<ChildProcess>, std::string> spawn_now(const SpawnRequest& request,
                                                                   const TieCheck& check) {
  Prepared p;
  // With a descriptor given there is no PATH search; the name serves just for argv[0] and error
  // texts.
  if (request.exe_fd >= 0) {
    p.exe = request.exe.string();
  } else {
    auto exe = resolve_executable(request.exe);
    if (!exe) return std::unexpected(exe.error());
    p.exe = *exe;
  }
  p.argv_store.push_back(request.arg0.empty() ? p.exe : request.arg0);
  p.argv_store.insert(p.argv_store.end(), request.args.begin(), request.args.end());
  p.env_store = child_environment(request.extra_env, request.inherit_env);
  // Taken once both stores are complete: a later push_back could move the strings and leave these
  // pointers dangling.
  p.argv = c_strings(p.argv_store);
  p.envp = c_strings(p.env_store);
  if (request.cwd) p.cwd = request.cwd->string();
  p.run_as = request.run_as;
  p.exe_fd = request.exe_fd;
  p.cwd_fd = request.cwd_fd;
  p.keep_fds = request.keep_fds;

  std::optional<Pipe> in, out, err;
  if (request.pipe_stdin) {
    auto made = make_pipe();
    if (!made) return std::unexpected("pipe: " + errno_text(made.error()));
    in = std::move(*made);
  }
  if (request.capture_output) {
    auto o = make_pipe();
    if (!o) return std::unexpected("pipe: " + errno_text(o.error()));
    auto e = make_pipe();
    if (!e) return std::unexpected("pipe: " + errno_text(e.error()));
    out = std::move(*o);
    err = std::move(*e);
  }
  auto report = make_pipe();
  if (!report) return std::unexpected("pipe: " + errno_text(report.error()));

  // Read before the fork so the child can compare it with getppid and notice a launcher that has
  // already gone.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(request.exe.string() + ": " + errno_text(errno));
  if (pid == 0) {
    child_exec(p, parent, in ? in->read.get() : -1, out ? out->write.get() : -1, err ? err->write.get() : -1,
               report->write.get());
  }
  // Set here as well, so the group exists before anyone signals it.
  ::setpgid(pid, pid);
  // The child cannot have been reaped yet, so the pid still names it even if it has already ended.
  UniqueFd pidfd(pidfd_open(pid));
  // Saved now, because the calls below may overwrite errno before it is reported.
  const int open_err = errno;
  // The parent's own write end must go first, or the read below would never see the end of the
  // pipe.
  report->write.reset();
  int child_errno = 0;
  ssize_t got = 0;
  do {
    // Blocks until the child's write end closes. A successful exec closes it and gives 0 bytes;
    // child_fail writes one int first, so a positive count means the program did not start.
    got = ::read(report->read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int status = 0;
    // The failed child exits right after its report; it is reaped here because no ChildProcess
    // will exist to do it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(request.exe.string() + ": " + errno_text(child_errno));
  }
  // The program is already running but could not be followed safely past pid reuse, so it is
  // killed and reaped and the spawn fails.
  if (!pidfd) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected("pidfd_open: " + errno_text(open_err));
  }
  std::optional<std::string> warning;
  if (auto tied = check ? check(pid) : default_tie_check(pid); !tied) warning = tied.error();
  // Only the parent's ends move into the child object. The child's ends close with the local pipes
  // on return, which lets a reader of the output see its end once the last writer is gone.
  return std::make_unique<LinuxChild>(pid, std::move(pidfd), out ? std::move(out->read) : UniqueFd(),
                                      err ? std::move(err->read) : UniqueFd(), in ? std::move(in->write) : UniqueFd(),
                                      std::move(warning));
}

// Forks every child from one thread that lives as long as the launcher, so
// PDEATHSIG fires only when the launcher (or the program) goes.
class LinuxLauncher final : public ProcessLauncher {
 public:
  explicit LinuxLauncher(TieCheck check) : check_(std::move(check)), thread_([this] { run(); }) {}

  ~LinuxLauncher() override {
    {
      // Set under the mutex, so run cannot test the flag, miss the change and then sleep through
      // the wake-up. Jobs already queued are still carried out before the join returns.
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(const SpawnRequest& request) override {
    // Lives on this caller's stack and the queue holds just its address. That holds because the
    // call does not return before run has marked the job finished.
    Job job{&request, {}, false};
    std::unique_lock lock(mutex_);
    if (closing_) return std::unexpected(std::string("launcher closed"));
    queue_.push_back(&job);
    wake_.notify_all();
    done_.wait(lock, [&] { return job.finished; });
    return std::move(job.result);
  }

 private:
  struct Job {
    const SpawnRequest* request;
    std::expected<std::unique_ptr<ChildProcess>, std::string> result;
    bool finished;
  };

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      // Closing ends the loop only once the queue is empty, so no caller is left waiting for its
      // result.
      if (queue_.empty() && closing_) return;
      Job* job = queue_.front();
      queue_.pop_front();
      // The fork, the wait for the exec and the tie check run without the lock, so other callers
      // can queue meanwhile. The result is stored after locking again, since the waiting caller
      // reads it under the mutex.
      lock.unlock();
      auto result = spawn_now(*job->request, check_);
      lock.lock();
      job->result = std::move(result);
      job->finished = true;
      // The waiting callers share one condition and each tests its own job, so all are woken;
      // waking one could pick the wrong caller.
      done_.notify_all();
    }
  }

  TieCheck check_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<Job*> queue_;
  bool closing_ = false;
  // Declared last so it is constructed last: run starts at once and uses the mutex, conditions and
  // queue above.
  std::thread thread_;
};

// Has no queue, lock or thread: spawn_now runs on the caller's thread, and the end of that thread
// is what fires the child's parent-death signal.
class SameThreadLauncher final : public ProcessLauncher {
 public:
  explicit SameThreadLauncher(TieCheck check) : check_(std::move(check)) {}
  std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(const SpawnRequest& request) override {
    return spawn_now(request, check_);
  }

 private:
  TieCheck check_;
};

// Null for signals not listed, such as the real-time ones; ExitStatus::text then shows the number
// alone.
const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

}  // namespace

std::expected<std::filesystem::path, std::string> current_executable() {
  std::error_code ec;
  // Reads the link's text without resolving it further. If the file was removed while running,
  // Linux adds " (deleted)" to that text.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return p;
}

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("no program given"));
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  // posix_spawnp takes non-const pointers for historical reasons but does not write to the
  // strings.
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);

  // A session of its own makes the child a group leader, so its pid is also the group id that the
  // reaping thread waits on.
  const ChildSpawnAttributes attributes(ChildSpawnAttributes::Grouping::OwnSession);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, raw[0], nullptr, attributes.get(), raw.data(), environ);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(std::generic_category().message(rc));
  // Reap the child in the background so it leaves no zombie behind, and
  // with it whatever it leaves in its session's group: a launcher such as
  // xdg-open exits at once and its browser becomes our child (the program
  // is a subreaper).
  std::thread([pid] {
    siginfo_t info{};
    // Blocks for one member at a time and ends with ECHILD when no child of ours is left in the
    // group.
    while (::waitid(P_PGID, static_cast<id_t>(pid), &info, WEXITED) == 0 || errno == EINTR) {
    }
  }).detach();
  return {};
}

std::expected<void, std::string> become_child_subreaper() {
  // Without this, orphaned grandchildren would go to another reaper, and reap_group_leftovers
  // would find none of them among our children.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::string ExitStatus::text() const {
  if (!signaled) return "exit status: " + std::to_string(code);
  std::string out = "signal: " + std::to_string(code);
  if (const char* name = signal_name(code)) out += std::string(" (") + name + ")";
  return out;
}

std::unique_ptr<ProcessLauncher> make_process_launcher(TieCheck check) {
  return std::make_unique<LinuxLauncher>(std::move(check));
}

std::unique_ptr<ProcessLauncher> make_same_thread_launcher(TieCheck check) {
  return std::make_unique<SameThreadLauncher>(std::move(check));
}

std::optional<std::uint64_t> resident_memory_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("VmRSS:")) continue;
    unsigned long long kib = 0;
    // Skips the six characters of "VmRSS:" and reads the figure, which the kernel gives in kB:
    // 2048 becomes 2048 * 1024 = 2097152 bytes.
    if (std::sscanf(line.c_str() + 6, " %llu", &kib) != 1) return std::nullopt;
    return static_cast<std::uint64_t>(kib) * 1024;
  }
  // Reached when the file could not be opened or has no such line, as for a zombie or a kernel
  // thread.
  return std::nullopt;
}

std::string command_line_text(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  auto quoted = [](const std::string& a) {
    // An empty argument is quoted too, so that it stays visible as "". An argument like say "hi"
    // becomes "say \"hi\"", while a\b, without blanks or quotes, is shown as it is.
    if (!a.empty() && a.find_first_of(" \t\"'") == std::string::npos) return a;
    std::string out = "\"";
    for (char c : a) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  std::string out = quoted(exe.string());
  for (const auto& a : args) out += " " + quoted(a);
  return out;
}

}  // namespace brevanto::platform
