#include "platform/leftover_groups.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file_io.hpp"
#include "platform/port_owners.hpp"
#include "platform/unique_fd.hpp"

namespace brevanto::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<pid_t> pid_of(std::string_view name) {
  pid_t pid = 0;
  const auto end = name.data() + name.size();
  auto [ptr, ec] = std::from_chars(name.data(), end, pid);
  if (ec != std::errc() || ptr != end || pid <= 0) return std::nullopt;
  return pid;
}

// The processes of group `pgid`, read once each.
std::vector<ProcessStamp> group_members(pid_t pgid) {
  std::vector<ProcessStamp> members;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto pid = pid_of(it->path().filename().native());
    if (!pid) continue;
    if (auto stamp = process_stamp(*pid); stamp && stamp->pgid == pgid) members.push_back(*stamp);
  }
  return members;
}

}  // namespace

std::optional<ProcessStamp> process_stamp(pid_t pid) {
  const auto base = "/proc/" + std::to_string(pid);
  const auto stat = read_whole_text(base + "/stat");
  // The name in parentheses may hold spaces and parentheses itself.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice num_threads itrealvalue starttime
  std::string state;
  long long ppid = 0, pgrp = 0;
  if (!(fields >> state >> ppid >> pgrp)) return std::nullopt;
  std::string skipped;
  for (int i = 0; i < 16; ++i) fields >> skipped;
  std::uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;

  std::istringstream status(read_whole_text(base + "/status"));
  std::optional<uid_t> uid;
  for (std::string line; std::getline(status, line);) {
    unsigned long value = 0;
    if (line.starts_with("Uid:") && std::sscanf(line.c_str() + 4, " %lu", &value) == 1) {
      uid = static_cast<uid_t>(value);
      break;
    }
  }
  if (!uid) return std::nullopt;
  return ProcessStamp{pid, static_cast<pid_t>(pgrp), *uid, start};
}

std::string boot_id() {
  auto text = read_whole_text("/proc/sys/kernel/random/boot_id");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::vector<pid_t> end_recorded_group(const RecordedGroup& group, const std::vector<std::filesystem::path>& core_dirs,
                                      std::chrono::milliseconds wait) {
  std::vector<pid_t> ended;
  if (group.pgid <= 1 || group.boot_id.empty() || group.boot_id != boot_id()) return ended;
  // While any member of a group lives, its id cannot be handed out as a new
  // pid; a process holding the leader's pid with another start time thus
  // means the old group ended and the number now names someone else's.
  if (auto holder = process_stamp(group.pgid)) {
    if (holder->start_ticks != group.leader_start_ticks) return ended;
    // A leader still alive shows what the group is: only one of our cores
    // leads a group of ours. (One that has ended but is not yet reaped shows
    // no executable, as when it is gone.)
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(group.pgid) + "/exe", ec);
    if (!ec && !is_own_core({.pid = group.pgid, .exe = exe, .uid = holder->uid}, core_dirs)) return ended;
  }

  std::vector<UniqueFd> signalled;
  for (const auto& member : group_members(group.pgid)) {
    if (member.pid == ::getpid() || member.uid != ::getuid() || member.start_ticks < group.leader_start_ticks) continue;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, member.pid, 0)));
    // The pidfd names whatever held the pid when it was opened: one more
    // look tells that this is still the process that was checked.
    if (!pidfd || process_stamp(member.pid) != member) continue;
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) continue;
    ended.push_back(member.pid);
    signalled.push_back(std::move(pidfd));
  }

  // A pidfd becomes readable when its process has ended.
  const auto deadline = Clock::now() + wait;
  for (const auto& pidfd : signalled) {
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{pidfd.get(), POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc != 0 && !(rc < 0 && errno == EINTR)) break;
    }
  }
  return ended;
}

}  // namespace brevanto::platform
