/*
 * Finds who holds a TCP port by joining two views of /proc: the socket tables give a listener's
 * inode and uid, and the processes' descriptor links lead from that inode to a pid. Whether a port
 * is free is decided by a trial bind on loopback, not by the tables. Freeing a port runs probe,
 * search, kill and probe again, and the diagnosis uses the same probe and search. Nothing is
 * cached, so each answer is a snapshot that may be outdated by the time it is used.
 */
#include "platform/port_owners.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/file_io.hpp"
#include "log/app_log.hpp"
#include "platform/private_paths.hpp"
#include "platform/unique_fd.hpp"

namespace brevanto::platform {
namespace {

// Takes the first number of the "Uid:" line, the real uid, which is what is_own_core compares with
// getuid(). None when the process has gone or its status cannot be read.
std::optional<uid_t> process_uid(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    unsigned long uid = 0;
    if (std::sscanf(line.c_str() + 4, " %lu", &uid) == 1) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::filesystem::path process_exe(pid_t pid) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

PortOwner describe(pid_t pid) {
  PortOwner owner;
  owner.pid = pid;
  owner.name = read_whole_text("/proc/" + std::to_string(pid) + "/comm");
  while (!owner.name.empty() && owner.name.back() == '\n') owner.name.pop_back();
  owner.exe = process_exe(pid);
  // An unreadable uid becomes the largest uid_t value, because the field's default of 0 would pass
  // for root.
  owner.uid = process_uid(pid).value_or(static_cast<uid_t>(-1));
  return owner;
}

// The folder is resolved first because the kernel's exe link already has its symlinks resolved;
// comparing it with an unresolved folder would miss a match.
bool inside(const std::filesystem::path& file, const std::filesystem::path& dir) {
  std::error_code ec;
  const auto canon_dir = std::filesystem::weakly_canonical(dir, ec);
  if (ec || canon_dir.empty()) return false;
  auto rel = file.lexically_relative(canon_dir);
  // For the folder /opt/app/bin, /opt/app/bin/xray gives "xray" and is inside, while
  // /opt/app/other gives "../other" and is not.
  return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

}  // namespace

std::vector<ListeningSocket> parse_proc_net_tcp(std::string_view text) {
  std::vector<ListeningSocket> out;
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Only the leading ten columns are read, up to the inode; a shorter line fails here and is
    // skipped.
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (state != "0A") continue;
    // The port follows the last colon in hexadecimal: "0100007F:1F90" gives 0x1F90, which is 8080.
    // The inode and uid columns are decimal.
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned port = 0;
    unsigned long long node = 0;
    unsigned long owner = 0;
    const auto port_text = std::string_view(local).substr(colon + 1);
    if (std::from_chars(port_text.data(), port_text.data() + port_text.size(), port, 16).ec != std::errc() ||
        port > 0xffff)
      continue;
    if (std::from_chars(inode.data(), inode.data() + inode.size(), node).ec != std::errc()) continue;
    if (std::from_chars(uid.data(), uid.data() + uid.size(), owner).ec != std::errc()) continue;
    out.push_back({static_cast<std::uint16_t>(port), node, static_cast<uid_t>(owner)});
  }
  return out;
}

std::vector<PortOwner> port_owners(std::uint16_t port) {
  std::set<std::uint64_t> inodes;
  // An IPv6 socket may serve IPv4 clients too, so a holder may appear in the tcp6 table alone.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (const auto& s : parse_proc_net_tcp(read_whole_text(table)))
      if (s.port == port && s.inode != 0) inodes.insert(s.inode);
  }
  std::vector<PortOwner> owners;
  // Without a listener there is nothing to match, which spares the walk over every process's
  // descriptors.
  if (inodes.empty()) return owners;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    pid_t pid = 0;
    // Entries of /proc that are not processes, such as "self" or "net", do not parse as a number.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid <= 0) continue;
    std::error_code fd_ec;
    // With the error code, a process that has ended or whose descriptors are barred yields an
    // empty walk instead of an exception.
    for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const auto target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:[")) continue;
      std::uint64_t node = 0;
      // "socket:[48213]" loses its first eight characters and the closing bracket, leaving 48213.
      // If that does not parse, node stays 0, which the set never contains.
      std::from_chars(target.data() + 8, target.data() + target.size() - 1, node);
      if (inodes.contains(node)) {
        owners.push_back(describe(pid));
        // One match is enough: a process with several descriptors on the port is listed once.
        // Processes that share an inherited socket are each listed.
        break;
      }
    }
  }
  std::sort(owners.begin(), owners.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return owners;
}

std::optional<std::uint16_t> loopback_free_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address still has port 0, which lets the kernel choose; getsockname then reads the choice
  // back.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::nullopt;
  // Only the number is returned, so the port is not reserved for the caller.
  return ntohs(addr.sin_port);
}

bool loopback_port_free(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // Connections lingering in TIME_WAIT do not make a port busy; a listener does.
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Any failure counts as busy, including a lack of permission to bind a low port.
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool loopback_port_accepting(std::uint16_t port, std::chrono::milliseconds limit) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  // A non-blocking connect normally reports EINPROGRESS and finishes later; another error is a
  // final refusal.
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  // Zero means the limit ran out and a negative result means poll failed; both count as not
  // accepting.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  int error = 0;
  socklen_t len = sizeof error;
  // The socket also becomes ready when the connection fails, so SO_ERROR has to tell success from
  // a refusal.
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

bool is_own_core(const PortOwner& owner, const std::vector<std::filesystem::path>& bin_dirs) {
  // An executable that could not be read proves nothing about the process, so its holder counts as
  // foreign and is not killed.
  if (owner.uid != ::getuid() || owner.exe.empty()) return false;
  return std::any_of(bin_dirs.begin(), bin_dirs.end(), [&](const auto& dir) { return inside(owner.exe, dir); });
}

PortRelease free_port_from_own_cores(std::uint16_t port, const std::vector<std::filesystem::path>& bin_dirs,
                                     std::chrono::milliseconds wait) {
  PortRelease release;
  if (loopback_port_free(port)) {
    release.free = true;
    return release;
  }
  for (const auto& owner : port_owners(port)) {
    // This process is passed over without being recorded, so a port it holds itself comes back as
    // not free with both lists empty.
    if (owner.pid == ::getpid()) continue;
    if (!is_own_core(owner, bin_dirs)) {
      append_app_log(LogLevel::Warn, "core", "port " + std::to_string(port) + " is held by " + owner.name +
                                                 " (pid " + std::to_string(owner.pid) + "); left alone");
      release.foreign.push_back(owner);
      continue;
    }
    // Through a pidfd, and only after the executable is checked once more
    // on it, so a pid reused in between is never hit.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, owner.pid, 0)));
    // A holder that has exited or now runs another executable is skipped and appears in neither
    // list.
    if (!pidfd || process_exe(owner.pid) != owner.exe) continue;
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0) {
      append_app_log(LogLevel::Info, "core", "ended stray core " + owner.name + " (pid " + std::to_string(owner.pid) +
                                                 ") holding port " + std::to_string(port));
      release.ended.push_back(owner.pid);
    }
  }
  // Only a core that was ended gives the port back: for a port another
  // program holds the answer is known now.
  release.free = loopback_port_free(port);
  // With nothing killed, waiting could not be expected to help, so the caller gets the answer at
  // once.
  if (release.ended.empty()) return release;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // SIGKILL returns before the process has released its sockets, hence the polling. The probe
  // comes before the clock check, so the port is tried at least once more even with a wait of
  // zero, and release.free keeps the last result.
  while (!(release.free = loopback_port_free(port)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return release;
}

std::optional<PortHolder> port_holder(std::uint16_t port) {
  if (loopback_port_free(port)) return std::nullopt;
  auto owners = port_owners(port);
  if (!owners.empty()) {
    // The list is sorted by pid, so the lowest pid speaks for a port that several processes share.
    auto& owner = owners.front();
    // Braced initializers run left to right, so the uid is read before the owner is moved away;
    // process must stay last.
    return PortHolder{.uid = owner.uid, .user = login_name(owner.uid), .process = std::move(owner)};
  }
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // The socket tables name the uid even when the process's descriptors cannot be read, so the
    // holder is returned without a process.
    for (const auto& s : parse_proc_net_tcp(read_whole_text(table)))
      if (s.port == port) return PortHolder{.uid = s.uid, .user = login_name(s.uid)};
  }
  return std::nullopt;
}

std::string port_holder_text(std::uint16_t port, const PortHolder& holder) {
  // Taken from the listener's uid, which is known even when the process is not.
  const bool ours = holder.uid == ::getuid();
  std::string text = "port " + std::to_string(port) + " is held by ";
  if (!holder.process) {
    text += "a program";
  } else if (holder.process->pid == ::getpid()) {
    // Returns early, because a pid or an account would add nothing about this very process.
    return text + "this program";
  } else {
    const auto& name = holder.process->name;
    // Matched exactly against the process name, which Linux cuts to 15 characters; a longer name
    // added here would never match.
    constexpr std::string_view cores[] = {"sing-box", "xray", "mihomo"};
    if (name == "brevanto") {
      text += ours ? "another copy of Brevanto" : "a copy of Brevanto";
    } else if (std::find(std::begin(cores), std::end(cores), name) != std::end(cores)) {
      text += "a " + name + " core";
    } else {
      text += name.empty() ? std::string("a program") : name;
    }
    text += " (pid " + std::to_string(holder.process->pid) + ")";
  }
  // The account is named only when it differs from this program's own.
  if (ours) return text;
  const auto uid = std::to_string(holder.uid);
  return text + (holder.user.empty() ? " of another user (uid " + uid + ")"
                                     : " of user " + holder.user + " (uid " + uid + ")");
}

}  // namespace brevanto::platform
