#include "platform/quit_signals.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "log/app_log.hpp"

namespace brevanto::platform {
namespace {

sigset_t quit_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void block_quit_signals() {
  const sigset_t set = quit_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ignore_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

struct QuitSignalWatcher::Impl {
  int signal_fd = -1;
  int wake_fd = -1;
  std::thread thread;
};

QuitSignalWatcher::QuitSignalWatcher(std::function<void(int)> on_signal) : impl_(std::make_unique<Impl>()) {
  const sigset_t set = quit_set();
  impl_->signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl_->signal_fd < 0 || impl_->wake_fd < 0) {
    append_app_log(LogLevel::Error, "app", "cannot watch quit signals: signalfd or eventfd failed");
    return;
  }
  impl_->thread = std::thread([impl = impl_.get(), on_signal = std::move(on_signal)] {
    pollfd fds[2] = {{impl->signal_fd, POLLIN, 0}, {impl->wake_fd, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      signalfd_siginfo info{};
      if (::read(impl->signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        on_signal(static_cast<int>(info.ssi_signo));
      }
    }
  });
}

QuitSignalWatcher::~QuitSignalWatcher() {
  if (impl_->thread.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake_fd, &one, sizeof one);
    impl_->thread.join();
  }
  if (impl_->signal_fd >= 0) ::close(impl_->signal_fd);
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
