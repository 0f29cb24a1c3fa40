#include "platform/core_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace brevanto::platform {
namespace {

using namespace std::chrono_literals;

// Writes whole lines to the report pipe, one writer at a time, so the
// program never sees two lines mixed.
class LineSink {
 public:
  explicit LineSink(int fd) : fd_(fd) {}
  void write(std::string_view text) {
    std::lock_guard lock(mutex_);
    while (!text.empty()) {
      const auto n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the program is gone; the stop follows from stdin
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::mutex mutex_;
};

void forward_lines(UniqueFd from, LineSink& sink) {
  std::string pending;   // never longer than a line may be
  bool cutting = false;  // the rest of a cut line is being dropped
  char buf[8192];
  while (true) {
    const auto n = ::read(from.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view got(buf, static_cast<std::size_t>(n));
    while (!got.empty()) {
      const auto newline = got.find('\n');
      const auto piece = got.substr(0, newline);
      if (!cutting) {
        const auto room = k_longest_core_line - pending.size();
        pending.append(piece.substr(0, room));
        if (piece.size() >= room && newline == std::string_view::npos) cutting = true;
      }
      if (newline == std::string_view::npos) {
        if (cutting && !pending.empty()) {
          sink.write(pending + "\n");
          pending.clear();
        }
        break;
      }
      if (!cutting) sink.write(pending + "\n");
      pending.clear();
      cutting = false;
      got.remove_prefix(newline + 1);
    }
  }
  if (!pending.empty()) sink.write(pending + "\n");
}

}  // namespace

int host_core(ProcessLauncher& launcher, const SpawnRequest& core, int control_fd, int report_fd,
              const std::function<std::expected<void, std::string>()>& after_start) {
  // A program that went away must not kill the helper through its pipe.
  ::signal(SIGPIPE, SIG_IGN);
  SpawnRequest request = core;
  request.capture_output = true;
  request.pipe_stdin = false;
  auto spawned = launcher.spawn(request);
  if (!spawned) {
    std::fprintf(stderr, "core helper: start %s\n", spawned.error().c_str());
    return k_helper_core_not_started;
  }
  auto child = std::move(*spawned);
  if (auto warning = child->tie_warning()) {
    std::fprintf(stderr, "core helper: %s\n", warning->c_str());
    (void)child->stop(0ms, 2s);
    return k_helper_core_untied;
  }
  if (after_start) {
    if (auto done = after_start(); !done) {
      std::fprintf(stderr, "core helper: %s\n", done.error().c_str());
      (void)child->stop(0ms, 2s);
      return k_helper_core_untied;
    }
  }

  // Shared with the output threads, which may outlive this call.
  struct Streams {
    explicit Streams(int fd) : sink(fd) {}
    LineSink sink;
    std::mutex mutex;
    std::condition_variable drained;
    int open = 2;
  };
  auto streams = std::make_shared<Streams>(report_fd);
  streams->sink.write("started " + std::to_string(child->pid()) + "\n");
  auto forward = [streams](UniqueFd fd) {
    forward_lines(std::move(fd), streams->sink);
    std::lock_guard lock(streams->mutex);
    --streams->open;
    streams->drained.notify_all();
  };
  std::thread out_thread(forward, child->take_stdout());
  std::thread err_thread(forward, child->take_stderr());

  // The stop request: end of the control pipe. The watcher ends the core's
  // group, by force when it ignores SIGTERM; the main thread below sees the
  // exit either way.
  UniqueFd wake_read, wake_write;
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) wake_read.reset(fds[0]), wake_write.reset(fds[1]);
  }
  const pid_t group = child->pid();
  std::thread watcher([&] {
    pollfd fds[2] = {{control_fd, POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    char buf[256];
    while (true) {
      const int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || fds[1].revents) return;  // the core ended by itself
      const auto n = ::read(control_fd, buf, sizeof buf);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    ::kill(-group, SIGTERM);
    pollfd wake{wake_read.get(), POLLIN, 0};
    while (::poll(&wake, 1, 2000) < 0 && errno == EINTR) {
    }
    if (!wake.revents) ::kill(-group, SIGKILL);
  });

  int status = k_helper_wait_failed;
  while (true) {
    auto ended = child->wait_for(std::chrono::seconds(60));
    if (!ended) {
      std::fprintf(stderr, "core helper: %s\n", ended.error().c_str());
      break;
    }
    if (*ended) {
      status = (*ended)->shell_code();
      break;
    }
  }
  // Whatever the core left in its group goes with it.
  child->signal_group(SIGKILL);
  [[maybe_unused]] auto n = ::write(wake_write.get(), "x", 1);
  watcher.join();

  std::unique_lock lock(streams->mutex);
  const bool done = streams->drained.wait_for(lock, 2s, [&] { return streams->open == 0; });
  lock.unlock();
  if (done) {
    out_thread.join();
    err_thread.join();
  } else {
    // A grandchild still holds a pipe; the process ends regardless.
    out_thread.detach();
    err_thread.detach();
  }
  return status;
}

}  // namespace brevanto::platform
