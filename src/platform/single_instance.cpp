#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "log/app_log.hpp"

namespace brevanto::platform {
namespace {

constexpr std::string_view k_magic = "BRV1";
constexpr std::string_view k_ack = "ok";

std::string sys_text(int err) { return std::generic_category().message(err); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& s = path.native();
  if (s.size() >= sizeof(addr.sun_path)) return std::unexpected("socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

void set_timeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side, giving up past `cap` bytes.
std::optional<std::string> read_capped(int fd, std::size_t cap) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > cap) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string encode_launch_message(const SecondLaunch& launch) {
  std::string out(k_magic);
  out += launch.cwd;
  out += '\0';
  for (const auto& a : launch.args) {
    out += a;
    out += '\0';
  }
  return out;
}

std::optional<SecondLaunch> decode_launch_message(std::string_view message) {
  if (message.size() > k_max_launch_message || !message.starts_with(k_magic)) return std::nullopt;
  message.remove_prefix(k_magic.size());
  if (message.empty() || message.back() != '\0') return std::nullopt;
  SecondLaunch launch;
  bool first = true;
  while (!message.empty()) {
    const auto nul = message.find('\0');
    auto field = std::string(message.substr(0, nul));
    message.remove_prefix(nul + 1);
    if (first) {
      launch.cwd = std::move(field);
      first = false;
    } else {
      launch.args.push_back(std::move(field));
    }
  }
  return launch;
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(dir.string() + ": " + sys_text(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(dir.string() + ": " + sys_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(dir.string() + ": " + sys_text(errno));
  }
  return {};
}

struct InstanceListener::Impl {
  Fd lock;
  Fd listener;
  Fd wake;
  std::filesystem::path socket_path;
  std::function<void(SecondLaunch)> on_launch;
  std::function<std::string(const SecondLaunch&)> reply;
  std::thread thread;

  void serve() {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        append_app_log(LogLevel::Error, "single_instance", "poll failed: " + sys_text(errno));
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) handle(Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)));
    }
  }

  void handle(Fd conn) {
    if (conn.get() < 0) return;
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
      append_app_log(LogLevel::Warn, "single_instance", "refused a launch message from another user");
      return;
    }
    set_timeouts(conn.get(), std::chrono::seconds(2));
    auto message = read_capped(conn.get(), k_max_launch_message);
    if (!message) {
      append_app_log(LogLevel::Warn, "single_instance", "dropped an unreadable or oversized launch message");
      return;
    }
    auto launch = decode_launch_message(*message);
    if (!launch) {
      append_app_log(LogLevel::Warn, "single_instance", "dropped a malformed launch message");
      return;
    }
    send_all(conn.get(), std::string(k_ack) + (reply ? reply(*launch).substr(0, k_max_launch_reply) : std::string()));
    conn.reset();
    on_launch(std::move(*launch));
  }
};

InstanceListener::InstanceListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

InstanceListener::~InstanceListener() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake.get(), &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
  // We still hold the lock here, so the socket is ours to remove.
  ::unlink(impl_->socket_path.c_str());
}

namespace {

std::expected<InstanceClaim, std::string> hand_over(const sockaddr_un& addr, const SecondLaunch& self) {
  // The first copy may hold the lock a moment before it listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int last_error = 0;
  while (true) {
    Fd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (conn.get() < 0) return std::unexpected("socket: " + sys_text(errno));
    if (::connect(conn.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      set_timeouts(conn.get(), std::chrono::seconds(5));
      if (!send_all(conn.get(), encode_launch_message(self)) || ::shutdown(conn.get(), SHUT_WR) != 0) {
        return std::unexpected("sending to the running instance: " + sys_text(errno));
      }
      auto reply = read_capped(conn.get(), k_max_launch_reply + k_ack.size());
      if (!reply || !reply->starts_with(k_ack))
        return std::unexpected(std::string("the running instance did not confirm"));
      return HandedOver{reply->substr(k_ack.size())};
    }
    last_error = errno;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected("the running instance does not answer: " + sys_text(last_error));
}

}  // namespace

std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& dir, std::string_view key,
                                                                const SecondLaunch& self,
                                                                std::function<void(SecondLaunch)> on_launch,
                                                                std::function<std::string(const SecondLaunch&)> reply) {
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  const auto lock_path = dir / (std::string(key) + ".lock");
  const auto socket_path = dir / (std::string(key) + ".sock");
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());

  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return std::unexpected(lock_path.string() + ": " + sys_text(errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(lock_path.string() + ": " + sys_text(errno));
    return hand_over(*addr, self);
  }

  // We hold the lock: any socket file left is from a copy that ended without
  // cleaning up.
  ::unlink(socket_path.c_str());
  auto impl = std::make_unique<InstanceListener::Impl>();
  impl->lock = std::move(lock);
  impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl->listener.get() < 0) return std::unexpected("socket: " + sys_text(errno));
  if (::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(impl->listener.get(), 8) != 0) {
    return std::unexpected(socket_path.string() + ": " + sys_text(errno));
  }
  impl->wake = Fd(::eventfd(0, EFD_CLOEXEC));
  if (impl->wake.get() < 0) return std::unexpected("eventfd: " + sys_text(errno));
  impl->socket_path = socket_path;
  impl->on_launch = std::move(on_launch);
  impl->reply = std::move(reply);
  return std::make_unique<InstanceListener>(std::move(impl));
}

std::expected<std::optional<DataDirLock>, std::string> try_lock_data_dir(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "running.lock";
  // flock belongs to the open file: close-on-exec keeps it from every child.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected(path.string() + ": " + sys_text(errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<DataDirLock>();
    return std::unexpected(path.string() + ": " + sys_text(errno));
  }
  return std::optional<DataDirLock>(DataDirLock(std::move(fd)));
}

}  // namespace brevanto::platform
