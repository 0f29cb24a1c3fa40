#include "platform/capabilities.hpp"

#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace brevanto::platform {
namespace {

using CapMask = std::uint64_t;

CapMask mask_of(const std::vector<int>& caps) {
  CapMask mask = 0;
  for (int cap : caps)
    if (cap >= 0 && cap < 64) mask |= CapMask{1} << cap;
  return mask;
}

// capset with the three sets as 64-bit masks (the kernel's version 3 layout:
// two 32-bit halves, low half first).
int set_caps(CapMask effective, CapMask permitted, CapMask inheritable) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  for (int half = 0; half < 2; ++half) {
    data[half].effective = static_cast<std::uint32_t>(effective >> (32 * half));
    data[half].permitted = static_cast<std::uint32_t>(permitted >> (32 * half));
    data[half].inheritable = static_cast<std::uint32_t>(inheritable >> (32 * half));
  }
  return ::syscall(SYS_capset, &header, data) == 0 ? 0 : errno;
}

}  // namespace

std::vector<int> network_capabilities() { return {CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE}; }

std::expected<RunAs, std::string> account_run_as(uid_t uid, std::vector<int> capabilities) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (!found) return std::unexpected("no account for uid " + std::to_string(uid));
  RunAs who;
  who.uid = uid;
  who.gid = found->pw_gid;
  who.home = found->pw_dir ? found->pw_dir : "";
  who.name = found->pw_name ? found->pw_name : "";
  who.capabilities = std::move(capabilities);
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0 && count <= 65536)
    groups.resize(static_cast<std::size_t>(count));
  groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  who.groups = std::move(groups);
  return who;
}

int become_run_as(const RunAs& who) {
  const CapMask keep = mask_of(who.capabilities);
  // The identity changes below need these for a moment; they go at the end.
  const CapMask changing = keep | (CapMask{1} << CAP_SETUID) | (CapMask{1} << CAP_SETGID) | (CapMask{1} << CAP_SETPCAP);

  if (::setgroups(who.groups.size(), who.groups.data()) != 0) return errno;
  if (::setresgid(who.gid, who.gid, who.gid) != 0) return errno;
  // The bounding set first, while CAP_SETPCAP is still ours: no later exec
  // can bring back what is dropped here. The kernel's last capability is
  // found by asking until it says there is no such one.
  for (int cap = 0; cap < 64; ++cap) {
    if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) < 0) break;
    if (!(keep & (CapMask{1} << cap)) && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return errno;
  }
  if (int err = set_caps(changing, changing, keep)) return err;
  for (int cap : who.capabilities)
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) return errno;
  // Root is an ordinary uid from here on, a change of uid no longer touches
  // the capability sets, and no ambient capability can be raised again.
  constexpr unsigned long bits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                 SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE |
                                 SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
  if (::prctl(PR_SET_SECUREBITS, bits, 0, 0, 0) != 0) return errno;
  if (::setresuid(who.uid, who.uid, who.uid) != 0) return errno;
  // The ambient set survives: what it holds stays in both the permitted and
  // the inheritable set.
  if (int err = set_caps(keep, keep, keep)) return err;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  return 0;
}

std::expected<void, std::string> drop_to_for_good(const RunAs& who) {
  RunAs bare = who;
  bare.capabilities.clear();
  if (const int err = become_run_as(bare))
    return std::unexpected("drop to uid " + std::to_string(who.uid) + ": " + std::strerror(err));
  if (who.uid != 0 && ::setuid(0) == 0) return std::unexpected(std::string("uid 0 could be taken back"));
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return std::unexpected(std::string("capget: ") + std::strerror(errno));
  for (const auto& half : data)
    if (half.effective || half.permitted || half.inheritable)
      return std::unexpected(std::string("capabilities are left"));
  const CapMask all = ~CapMask{0};
  if (set_caps(all, all, 0) == 0) return std::unexpected(std::string("capabilities could be raised again"));
  return {};
}

FileLookupsAs::FileLookupsAs(const RunAs& who) {
  if (::geteuid() != 0 || who.uid == 0) return;
  const int count = ::getgroups(0, nullptr);
  if (count >= 0) {
    saved_groups_.resize(static_cast<std::size_t>(count));
    if (::getgroups(count, saved_groups_.data()) < 0) saved_groups_.clear();
  }
  changed_ = true;
  const bool grouped = ::setgroups(who.groups.size(), who.groups.data()) == 0;
  ::setfsgid(who.gid);
  ::setfsuid(who.uid);
  // setfsuid answers the previous id whatever happens: asking again (with
  // an id it refuses) tells whether the change held.
  active_ = grouped && static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == who.uid &&
            static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == who.gid;
}

FileLookupsAs::~FileLookupsAs() {
  if (!changed_) return;
  ::setfsuid(0);
  ::setfsgid(0);
  ::setgroups(saved_groups_.size(), saved_groups_.data());
}

}  // namespace brevanto::platform
