#include "platform/private_paths.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

namespace brevanto::platform {
namespace {

namespace fs = std::filesystem;

constexpr int k_most_links = 40;  // as the kernel's own look-up allows

// Whether another account than `uid` has `gid` as its primary group: such
// an account writes what the group may write without being listed in it.
bool someone_elses_primary_group(gid_t gid, uid_t uid) {
  bool found = false;
  std::vector<char> buffer(16384);
  ::setpwent();
  while (true) {
    passwd entry{};
    passwd* got = nullptr;
    const int rc = ::getpwent_r(&entry, buffer.data(), buffer.size(), &got);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !got) break;
    if (got->pw_gid == gid && got->pw_uid != uid) {
      found = true;
      break;
    }
  }
  ::endpwent();
  return found;
}

struct GroupEntry {
  std::string name;
  std::vector<std::string> members;
};

std::optional<GroupEntry> group_entry(gid_t gid) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  while (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (!found || !found->gr_name) return std::nullopt;
  GroupEntry out{found->gr_name, {}};
  for (char** member = found->gr_mem; member && *member; ++member) out.members.emplace_back(*member);
  return out;
}

// The account's own group, as user-private-group systems make one for each
// account: named after it, no one else listed in it, and no other account's
// primary group.
bool is_own_group(gid_t gid, uid_t uid, const std::string& account) {
  if (account.empty()) return false;
  const auto found = group_entry(gid);
  if (!found || found->name != account) return false;
  for (const auto& member : found->members)
    if (member != account) return false;
  return !someone_elses_primary_group(gid, uid);
}

// The write grants of a POSIX access ACL (the xattr's layout: a version
// word, then entries of tag, permissions and id).
struct AclWriters {
  bool present = false;
  bool owning_group = false;      // the file's group, under the mask
  std::vector<uid_t> users;       // named users, under the mask
  std::vector<gid_t> groups;      // named groups, under the mask
};

constexpr std::uint16_t k_acl_user = 0x02, k_acl_group_obj = 0x04, k_acl_group = 0x08, k_acl_mask = 0x10;
constexpr std::uint16_t k_acl_write = 0x02;

std::expected<AclWriters, std::string> acl_writers(int fd) {
  AclWriters out;
  // An O_PATH descriptor has no xattr calls of its own; its /proc link
  // reaches the same inode.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<unsigned char> raw(1024);
  ssize_t n = 0;
  while (true) {
    n = ::getxattr(link.c_str(), "system.posix_acl_access", raw.data(), raw.size());
    if (n >= 0) break;
    if (errno == ENODATA || errno == ENOTSUP) return out;
    if (errno == ERANGE && raw.size() < (1u << 20)) {
      raw.resize(raw.size() * 4);
      continue;
    }
    return std::unexpected(std::string(std::strerror(errno)));
  }
  if (n < 4 || (n - 4) % 8 != 0) return std::unexpected(std::string("unreadable ACL"));
  out.present = true;
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  std::vector<Entry> entries;
  for (ssize_t at = 4; at + 8 <= n; at += 8) {
    Entry e{};
    std::memcpy(&e.tag, raw.data() + at, 2);
    std::memcpy(&e.perm, raw.data() + at + 2, 2);
    std::memcpy(&e.id, raw.data() + at + 4, 4);
    entries.push_back(e);
  }
  std::uint16_t mask = 0x07;
  for (const auto& e : entries)
    if (e.tag == k_acl_mask) mask = e.perm;
  for (const auto& e : entries) {
    if (!(e.perm & mask & k_acl_write)) continue;
    if (e.tag == k_acl_user) out.users.push_back(e.id);
    if (e.tag == k_acl_group) out.groups.push_back(e.id);
    if (e.tag == k_acl_group_obj) out.owning_group = true;
  }
  return out;
}

// Why what `fd` opened at `at` is not private to `uid`, or none.
std::optional<std::string> judge(int fd, const struct stat& st, const fs::path& at, uid_t uid,
                                 const std::string& account) {
  const auto where = at.string();
  if (st.st_uid != 0 && st.st_uid != uid) return where + " belongs to " + account_text(st.st_uid);
  // In a sticky folder of root's only an entry's owner may rename it.
  const bool others_write = st.st_mode & S_IWOTH;
  if (others_write) {
    if (st.st_uid == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return std::nullopt;
    return where + " is writable by every user";
  }
  auto acl = acl_writers(fd);
  if (!acl) return "cannot read the ACL of " + where + ": " + acl.error();
  for (const uid_t user : acl->users)
    if (user != 0 && user != uid) return where + " is writable by " + account_text(user) + " through its ACL";
  for (const gid_t gid : acl->groups)
    if (!is_own_group(gid, uid, account))
      return where + " is writable by the group " + group_text(gid) + " through its ACL";
  // With an ACL the mode's group bits are its mask; the group's own grant
  // is its entry.
  const bool group_writes = acl->present ? acl->owning_group : (st.st_mode & S_IWGRP) != 0;
  if (group_writes && !is_own_group(st.st_gid, uid, account))
    return where + " is writable by its group " + group_text(st.st_gid);
  return std::nullopt;
}

struct Level {
  UniqueFd fd;
  fs::path path;
  struct stat st{};
};

std::string errno_at(const fs::path& at) { return at.string() + ": " + std::strerror(errno); }

void push_components(std::deque<std::string>& rest, const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    const auto text = part.string();
    if (!text.empty() && text != ".") parts.push_back(text);
  }
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

}  // namespace

std::string login_name(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  return found && found->pw_name ? std::string(found->pw_name) : std::string();
}

std::string account_text(uid_t uid) {
  const auto name = login_name(uid);
  const auto id = "uid " + std::to_string(uid);
  return name.empty() ? id : name + " (" + id + ")";
}

std::string group_text(gid_t gid) {
  const auto found = group_entry(gid);
  const auto id = "gid " + std::to_string(gid);
  return found ? found->name + " (" + id + ")" : id;
}

std::expected<CheckedPath, std::string> open_private(const fs::path& path, uid_t uid) {
  if (!path.is_absolute()) return std::unexpected(path.string() + " is not an absolute path");
  const std::string account = login_name(uid);
  std::vector<Level> stack;
  {
    Level root{UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/", {}};
    if (!root.fd || ::fstat(root.fd.get(), &root.st) != 0) return std::unexpected(errno_at("/"));
    if (auto problem = judge(root.fd.get(), root.st, "/", uid, account)) return std::unexpected(*problem);
    stack.push_back(std::move(root));
  }
  std::deque<std::string> rest;
  push_components(rest, path);
  int links = 0;
  while (!rest.empty()) {
    const auto name = std::move(rest.front());
    rest.pop_front();
    if (name == "..") {
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    const Level& here = stack.back();
    const auto at = here.path / name;
    if (!S_ISDIR(here.st.st_mode)) return std::unexpected(here.path.string() + " is not a folder");
    Level next{UniqueFd(::openat(here.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)), at, {}};
    if (!next.fd || ::fstat(next.fd.get(), &next.st) != 0) return std::unexpected(errno_at(at));
    if (S_ISLNK(next.st.st_mode)) {
      // Followed as the kernel would for the caller, from the folder that
      // holds it, and judged again component by component where it leads.
      if (++links > k_most_links) return std::unexpected(at.string() + ": too many links");
      std::vector<char> target(PATH_MAX + 1);
      const auto n = ::readlinkat(next.fd.get(), "", target.data(), target.size());
      if (n < 0) return std::unexpected(errno_at(at));
      if (static_cast<std::size_t>(n) >= target.size()) return std::unexpected(at.string() + ": link too long");
      const fs::path to(std::string(target.data(), static_cast<std::size_t>(n)));
      if (to.is_absolute()) stack.resize(1);
      push_components(rest, to);
      continue;
    }
    if (auto problem = judge(next.fd.get(), next.st, at, uid, account)) return std::unexpected(*problem);
    stack.push_back(std::move(next));
  }
  CheckedPath out;
  out.is_directory = S_ISDIR(stack.back().st.st_mode);
  out.is_regular = S_ISREG(stack.back().st.st_mode);
  out.path = stack.back().path;
  out.fd = std::move(stack.back().fd);
  if (stack.size() > 1) {
    out.folder = std::move(stack[stack.size() - 2].fd);
  } else {
    out.folder.reset(::fcntl(out.fd.get(), F_DUPFD_CLOEXEC, 0));
  }
  return out;
}

std::optional<std::string> not_private_to(const fs::path& path, uid_t uid) {
  auto opened = open_private(path, uid);
  if (!opened) return opened.error();
  return std::nullopt;
}

std::optional<std::string> refused_as_root(const std::filesystem::path& program) {
  if (::geteuid() != 0) return std::nullopt;
  std::error_code ec;
  const auto real = fs::canonical(program, ec);
  if (ec) return std::nullopt;
  if (auto problem = not_private_to(real, 0)) return "refused to run " + real.string() + " as root: " + *problem;
  return std::nullopt;
}

}  // namespace brevanto::platform
