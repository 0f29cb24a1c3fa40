#include "platform/quit_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "log/app_log.hpp"

namespace brevanto::platform {
namespace {

constexpr int k_quit_signals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t quit_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : k_quit_signals) sigaddset(&set, s);
  return set;
}

// The pipe between the handler and the watcher. It lives as long as the
// process: a handler may still be running on another thread when a watcher
// goes away, and must never write to a descriptor that was reused.
int g_pipe_read = -1;
std::atomic<int> g_pipe_write{-1};

extern "C" void on_quit_signal(int signal) {
  // Only async-signal-safe calls here. A full pipe (thousands of unread
  // signals) drops the byte: the watcher already has plenty to act on.
  const int saved = errno;
  const int fd = g_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

bool install_handlers() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  g_pipe_read = fds[0];
  g_pipe_write.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  action.sa_mask = quit_set();  // one handler at a time keeps the bytes in order
  action.sa_flags = SA_RESTART;
  bool ok = true;
  for (int s : k_quit_signals) ok = ::sigaction(s, &action, nullptr) == 0 && ok;
  return ok;
}

bool handlers_installed() {
  static const bool ok = install_handlers();
  return ok;
}

}  // namespace

void catch_quit_signals() {
  const sigset_t set = quit_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  (void)handlers_installed();
}

void ignore_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

struct QuitSignalWatcher::Impl {
  int wake_fd = -1;
  std::thread thread;
};

QuitSignalWatcher::QuitSignalWatcher(std::function<void(int)> on_signal) : impl_(std::make_unique<Impl>()) {
  if (!handlers_installed()) {
    append_app_log(LogLevel::Error, "app", "cannot catch quit signals: pipe or sigaction failed");
    return;
  }
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl_->wake_fd < 0) {
    append_app_log(LogLevel::Error, "app", "cannot watch quit signals: eventfd failed");
    return;
  }
  impl_->thread = std::thread([impl = impl_.get(), on_signal = std::move(on_signal)] {
    // The one thread of ours that takes the signals: a signal still pending
    // from before, or one no other thread lets through, lands here.
    const sigset_t set = quit_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    pollfd fds[2] = {{g_pipe_read, POLLIN, 0}, {impl->wake_fd, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;  // our own handler ran on this thread
        break;
      }
      if (fds[1].revents) break;
      unsigned char bytes[64];
      const auto n = ::read(g_pipe_read, bytes, sizeof bytes);
      for (ssize_t i = 0; i < n; ++i) on_signal(bytes[i]);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  });
}

QuitSignalWatcher::~QuitSignalWatcher() {
  if (impl_->thread.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake_fd, &one, sizeof one);
    impl_->thread.join();
  }
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

const char* quit_signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

}  // namespace brevanto::platform
