/*
 * One thread sleeps in epoll over a set of descriptors and runs a descriptor's callback, once,
 * when it turns readable. start() puts a wake eventfd into the epoll set before the thread exists,
 * so a failure up to there leaves no thread behind. watch() adds a descriptor with its callback
 * under the mutex; the thread takes the entry out under the same mutex and calls back after
 * releasing it. end() writes to the eventfd, which makes the thread return, and joins it; the
 * destructor does the same.
 */
#include "platform/exit_watch.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "log/app_log.hpp"

namespace brevanto::platform {
namespace {

std::string system_text(int err) { return std::generic_category().message(err); }

}  // namespace

struct ExitWatch::Impl {
  struct Watched {
    UniqueFd notice;
    std::function<void()> on_exit;
  };

  UniqueFd poller;
  UniqueFd wake;
  std::mutex mutex;
  std::map<int, Watched> watched;  // by the notice's descriptor
  std::atomic<bool> ended{false};
  // Lets several threads call end(): one joins, and the others wait and then find nothing
  // joinable.
  std::mutex join_mutex;
  std::thread thread;

  void run_until_end() {
    run();
    ended = true;
  }

  void run() {
    epoll_event ready[16];
    while (true) {
      const int n = ::epoll_wait(poller.get(), ready, 16, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        append_app_log(LogLevel::Error, "process", "exit watch stopped: " + system_text(errno));
        return;
      }
      for (int i = 0; i < n; ++i) {
        const int fd = ready[i].data.fd;
        // The eventfd is not read, so it stays readable. Notices later in the same batch are left
        // without their callbacks.
        if (fd == wake.get()) return;
        Watched ended;
        {
          // Waits for a watch() that has added the descriptor to epoll but not yet stored its
          // entry.
          std::lock_guard lock(mutex);
          auto found = watched.find(fd);
          if (found == watched.end()) continue;
          ::epoll_ctl(poller.get(), EPOLL_CTL_DEL, fd, nullptr);
          ended = std::move(found->second);
          watched.erase(found);
        }
        // Runs without the lock, so a callback may itself call watch(). The notice is closed when
        // this `ended` leaves scope.
        ended.on_exit();
      }
    }
  }
};

std::expected<std::unique_ptr<ExitWatch>, std::string> ExitWatch::start() {
  auto impl = std::make_unique<Impl>();
  impl->poller = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!impl->poller) return std::unexpected("epoll: " + system_text(errno));
  impl->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!impl->wake) return std::unexpected("eventfd: " + system_text(errno));
  epoll_event wake_event{};
  wake_event.events = EPOLLIN;
  wake_event.data.fd = impl->wake.get();
  if (::epoll_ctl(impl->poller.get(), EPOLL_CTL_ADD, impl->wake.get(), &wake_event) != 0)
    return std::unexpected("epoll: " + system_text(errno));
  return std::unique_ptr<ExitWatch>(new ExitWatch(std::move(impl)));
}

ExitWatch::ExitWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run_until_end(); });
  ::pthread_setname_np(impl_->thread.native_handle(), "exit-watch");
}

ExitWatch::~ExitWatch() { end(); }

bool ExitWatch::ended() const { return impl_->ended; }

// Not for use inside a callback: the thread would be joining itself.
void ExitWatch::end() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake.get(), &one, sizeof one);
  std::lock_guard join(impl_->join_mutex);
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::expected<void, std::string> ExitWatch::watch(UniqueFd notice, std::function<void()> on_exit) {
  if (!notice) return std::unexpected(std::string("no exit notice"));
  if (impl_->ended) return std::unexpected(std::string("the exit watch has ended"));
  // Taken before `notice` is moved into the map, because it is also the map's key.
  const int fd = notice.get();
  std::lock_guard lock(impl_->mutex);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (::epoll_ctl(impl_->poller.get(), EPOLL_CTL_ADD, fd, &event) != 0)
    return std::unexpected("epoll: " + system_text(errno));
  impl_->watched.insert_or_assign(fd, Impl::Watched{std::move(notice), std::move(on_exit)});
  return {};
}

}  // namespace brevanto::platform
