#include "platform/private_paths.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace brevanto::platform {
namespace {

namespace fs = std::filesystem;

struct Account {
  std::string name;
  fs::path home;
};

std::optional<Account> account_of(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (!found) return std::nullopt;
  return Account{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
}

// The account's own group, as user-private-group systems make one for each
// account: named after it, and no one else listed in it.
bool is_own_group(gid_t gid, const std::string& account) {
  if (account.empty()) return false;
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  while (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (!found || !found->gr_name || account != found->gr_name) return false;
  for (char** member = found->gr_mem; member && *member; ++member)
    if (account != *member) return false;
  return true;
}

bool inside_or_at(const fs::path& path, const fs::path& root) {
  const auto rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

std::optional<std::string> component_problem(const fs::path& at, uid_t uid, const std::string& account) {
  struct stat st{};
  if (::lstat(at.c_str(), &st) != 0) return at.string() + ": " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return at.string() + " is a link";
  if (st.st_uid != 0 && st.st_uid != uid) return at.string() + " belongs to uid " + std::to_string(st.st_uid);
  const bool group_writes = st.st_mode & S_IWGRP;
  const bool others_write = st.st_mode & S_IWOTH;
  // In a sticky folder of root's only an entry's owner may rename it.
  if (others_write && !(st.st_uid == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)))
    return at.string() + " is writable by every user";
  if (group_writes && !others_write && !is_own_group(st.st_gid, account))
    return at.string() + " is writable by its group (gid " + std::to_string(st.st_gid) + ")";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> not_private_to(const fs::path& path, uid_t uid) {
  if (!path.is_absolute() || path.lexically_normal() != path) return path.string() + " is not a plain absolute path";
  const auto account = account_of(uid);
  fs::path from = "/";
  if (account && !account->home.empty()) {
    std::error_code ec;
    const auto home = fs::canonical(account->home, ec);
    if (!ec && inside_or_at(path, home)) from = home;
  }
  const std::string name = account ? account->name : "";
  fs::path at = from;
  if (auto problem = component_problem(at, uid, name)) return problem;
  for (const auto& part : path.lexically_relative(from)) {
    if (part == ".") continue;
    at /= part;
    if (auto problem = component_problem(at, uid, name)) return problem;
  }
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
