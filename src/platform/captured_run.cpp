/*
 * Spawns a program with its two output streams on pipes, drains both in one poll loop, then reaps
 * the child and decodes its wait status. A single deadline, taken just after the spawn, bounds the
 * reading and the waiting together. Reading comes first because a child blocked on a full pipe
 * would never exit to be reaped.
 */
#include "platform/captured_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/spawn_attributes.hpp"

extern char** environ;

namespace brevanto::platform {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// Closes its descriptor on every early return. The -1 left by reset() also tells the read loop
// that this stream is finished.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

std::expected<CapturedRun, std::string> run_captured(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::milliseconds timeout, std::size_t max_output) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into argv_text, which must therefore be complete by now and outlive the
  // spawn.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves 1 and 2 open across exec, while O_CLOEXEC closes the original pipe ends in the
  // child.
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  // A group of its own, so a timeout ends the helper and anything it started.
  const ChildSpawnAttributes attributes(ChildSpawnAttributes::Grouping::OwnGroup);
  pid_t pid = 0;
  // The error comes back as the result, not in errno, and PATH is not searched.
  const int rc = posix_spawn(&pid, argv[0], &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(errno_text(rc));
  // While the parent held a write end, its reads would never see end of file.
  out_w.reset();
  err_w.reset();

  CapturedRun run;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string* sinks[2] = {&run.out, &run.err};
  Fd* sources[2] = {&out_r, &err_r};
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (sources[i]->fd < 0) continue;
      fds[n] = {sources[i]->fd, POLLIN, 0};
      // Maps a poll slot back to its stream: once stdout is closed, stderr sits in slot 0 and
      // which[0] is 1.
      which[n++] = i;
    }
    const int ready = ::poll(fds, n, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      ::kill(-pid, SIGKILL);
      break;
    }
    for (nfds_t k = 0; ready > 0 && k < n; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      const ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        std::string& sink = *sinks[which[k]];
        // With max_output 10000 and 8192 bytes kept, another 8192 read adds 1808; later reads add
        // nothing.
        sink.append(buf, std::min<std::size_t>(static_cast<std::size_t>(got), max_output - std::min(max_output, sink.size())));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        sources[which[k]]->reset();
      }
    }
  }
  // Both streams closed: the helper is ending, or closed them and went on.
  int status = 0;
  for (;;) {
    // Blocks only after a timeout kill; otherwise it returns 0 while the child runs, and the loop
    // checks the deadline between short sleeps.
    const pid_t done = ::waitpid(pid, &status, run.timed_out ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return std::unexpected(errno_text(errno));
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        run.timed_out = true;
        ::kill(-pid, SIGKILL);
      } else {
        ::usleep(5000);
      }
    }
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

}  // namespace brevanto::platform
