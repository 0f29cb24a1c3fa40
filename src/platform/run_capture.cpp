/*
 * Spawns a program with its output and error streams on two pipes, drains both in one poll loop
 * until both end or the deadline passes, then reaps the child and turns its wait status into a
 * CommandOutput. Both pipes are served together because a child blocked on a full one would never
 * finish the other.
 */
#include "platform/run_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace brevanto::platform {
namespace {

constexpr std::size_t k_max_stream_bytes = 1024 * 1024;

// Closes on every return path. The -1 left by close() makes a second close harmless and tells the
// read loop that the stream has ended. A copy would close the same descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

std::string CommandOutput::status_text() const {
  if (!signaled) return "exit status: " + std::to_string(code);
  const char* abbrev = sigabbrev_np(code);
  return "signal: " + std::to_string(code) + (abbrev ? std::string(" (SIG") + abbrev + ")" : std::string());
}

std::expected<CommandOutput, std::string> run_and_capture(const std::filesystem::path& exe,
                                                          const std::vector<std::string>& args,
                                                          std::chrono::milliseconds limit) {
  auto fail = [&](int err) { return std::unexpected(exe.string() + ": " + std::strerror(err)); };
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno);
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(errno);
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 lack close-on-exec, so 1 and 2 survive the exec while the pipe's
  // original descriptors do not.
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  // Nothing else of ours reaches the child, whatever forgot its CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Its own group, so a run past the limit is ended with what it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_text{exe.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers aim into argv_text, which must not grow or change from here until the spawn.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number, so errno is not consulted.
  if (spawned != 0) return fail(spawned);
  // While we hold a write end, the matching read end never reports end of file.
  out_w.close();
  err_w.close();

  CommandOutput result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  std::array<char, 8192> buffer{};
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    // poll skips a negative descriptor, so a finished stream keeps its slot and index 0 stays
    // stdout.
    std::array<pollfd, 2> fds{{{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}}};
    // The cap keeps the cast within int; a limit of 2500 ms is waited out as about 1000, 1000 and
    // 500.
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const auto n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      auto& sink = i == 0 ? result.out : result.err;
      if (n <= 0) {
        (i == 0 ? out_r : err_r).close();
        continue;
      }
      // Past the cap, bytes are still read but dropped, so the child does not block. With 1048000
      // bytes kept, room is 576.
      const auto room = k_max_stream_bytes - std::min(k_max_stream_bytes, sink.size());
      sink.append(buffer.data(), std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A run we killed reports SIGKILL whatever its wait status says.
  if (killed) {
    result.signaled = true;
    result.code = SIGKILL;
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.code = WTERMSIG(status);
  } else {
    result.code = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace brevanto::platform
