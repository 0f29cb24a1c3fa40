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
#include <charconv>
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

// Whoever is at the other end of `fd` runs as our user.
bool peer_is_us(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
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
  UniqueFd listener;
  UniqueFd wake;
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
      if (fds[0].revents & POLLIN) handle(UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)));
    }
  }

  void handle(UniqueFd conn) {
    if (!conn) return;
    if (!peer_is_us(conn.get())) {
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
  // The data directory's lock is still held here, so the socket is ours to remove.
  ::unlink(impl_->socket_path.c_str());
}

namespace {

// What the owner wrote into the lock file: its pid on the first line, and on
// the second the socket it listens on (empty: none). Each line counts only
// once its line end is there, so a record read while it is written is
// taken as not yet written.
struct OwnerRecord {
  long pid = 0;
  std::optional<std::string> socket;
};

OwnerRecord read_owner_record(int fd) {
  char buf[4096];
  ssize_t n;
  while ((n = ::pread(fd, buf, sizeof buf, 0)) < 0 && errno == EINTR) {
  }
  OwnerRecord record;
  if (n <= 0) return record;
  const std::string_view text(buf, static_cast<std::size_t>(n));
  const auto first = text.find('\n');
  if (first == std::string_view::npos) return record;
  std::from_chars(text.data(), text.data() + first, record.pid);
  const auto second = text.find('\n', first + 1);
  if (second != std::string_view::npos) record.socket = std::string(text.substr(first + 1, second - first - 1));
  return record;
}

// The record lives in the lock file itself (a new file renamed over it
// would not carry the lock), so it is replaced in place: emptied first, then
// written whole. A reader sees no record, then this one's lines as they
// grow, never this pid beside the line of the copy that held the file
// before (which it would take as this copy's answer).
void write_owner_record(int fd, std::string_view record) {
  [[maybe_unused]] auto cut = ::ftruncate(fd, 0);
  [[maybe_unused]] auto written = ::pwrite(fd, record.data(), record.size(), 0);
}

std::expected<std::unique_ptr<InstanceListener>, std::string> listen_in(const std::filesystem::path& dir,
                                                                        const DataDirClaimRequest& request) {
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  const auto socket_path = dir / (request.key + ".sock");
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());
  // We own the data directory: a socket file left is from a copy that ended
  // without cleaning up.
  ::unlink(socket_path.c_str());
  auto impl = std::make_unique<InstanceListener::Impl>();
  impl->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listener) return std::unexpected("socket: " + sys_text(errno));
  if (::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(impl->listener.get(), 8) != 0) {
    return std::unexpected(socket_path.string() + ": " + sys_text(errno));
  }
  impl->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!impl->wake) return std::unexpected("eventfd: " + sys_text(errno));
  impl->socket_path = socket_path;
  impl->on_launch = request.on_launch;
  impl->reply = request.reply;
  return std::make_unique<InstanceListener>(std::move(impl));
}

DataDirOwner own_data_dir(UniqueFd lock, const DataDirClaimRequest& request) {
  const std::string pid_line = std::to_string(::getpid()) + "\n";
  write_owner_record(lock.get(), pid_line);
  std::unique_ptr<InstanceListener> listener;
  std::string socket, errors = request.socket_dirs.empty() ? "no folder for the instance socket" : "";
  for (const auto& dir : request.socket_dirs) {
    auto listening = listen_in(dir, request);
    if (listening) {
      listener = std::move(*listening);
      socket = (dir / (request.key + ".sock")).string();
      errors.clear();
      break;
    }
    errors += (errors.empty() ? "" : "; ") + listening.error();
  }
  write_owner_record(lock.get(), pid_line + socket + "\n");
  return DataDirOwner{DataDirLock(std::move(lock)), std::move(listener), std::move(errors)};
}

// One attempt at the owner's socket: connected, the answer (HandedOver, or
// OwnedElsewhere when it did not confirm); not connected, nothing.
std::optional<DataDirClaim> hand_over(const std::string& socket, const SecondLaunch& self, long pid,
                                      int& connect_error) {
  auto addr = socket_address(socket);
  if (!addr) return OwnedElsewhere{pid, addr.error()};
  UniqueFd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!conn) return OwnedElsewhere{pid, "socket: " + sys_text(errno)};
  if (::connect(conn.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    connect_error = errno;
    return std::nullopt;
  }
  // The path came from our own data directory; whoever listens there must
  // still be us before it is told anything.
  if (!peer_is_us(conn.get())) return OwnedElsewhere{pid, socket + " belongs to another user"};
  set_timeouts(conn.get(), std::chrono::seconds(5));
  if (!send_all(conn.get(), encode_launch_message(self)) || ::shutdown(conn.get(), SHUT_WR) != 0)
    return OwnedElsewhere{pid, "sending to the running copy: " + sys_text(errno)};
  auto reply = read_capped(conn.get(), k_max_launch_reply + k_ack.size());
  if (!reply || !reply->starts_with(k_ack)) return OwnedElsewhere{pid, "the running copy did not confirm"};
  return HandedOver{reply->substr(k_ack.size())};
}

}  // namespace

std::expected<DataDirClaim, std::string> claim_data_dir(const DataDirClaimRequest& request) {
  const auto path = request.data_dir / "running.lock";
  // flock belongs to the open file: close-on-exec keeps it from every child.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(path.string() + ": " + sys_text(errno));
  // The owner names its socket a moment after it takes the lock; one that
  // named it and does not answer may be ending (the lock then comes free).
  const auto start = std::chrono::steady_clock::now();
  constexpr auto k_unnamed_wait = std::chrono::seconds(5);
  constexpr auto k_silent_wait = std::chrono::seconds(1);
  while (true) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return own_data_dir(std::move(fd), request);
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(path.string() + ": " + sys_text(errno));
    const auto record = read_owner_record(fd.get());
    const auto waited = std::chrono::steady_clock::now() - start;
    if (record.socket && record.socket->empty())
      return OwnedElsewhere{record.pid, "it listens for no later launch"};
    if (record.socket) {
      int connect_error = 0;
      if (auto answer = hand_over(*record.socket, request.self, record.pid, connect_error)) return std::move(*answer);
      if (waited >= k_silent_wait)
        return OwnedElsewhere{record.pid, *record.socket + " does not answer: " + sys_text(connect_error)};
    } else if (waited >= k_unnamed_wait) {
      return OwnedElsewhere{record.pid, "it has not named its socket"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace brevanto::platform
