// The root helper against another account that may rename folders on the
// way to the user's core: the setups are refused with their reason, and
// while that account swaps its own files in, start after start, none of
// them ever runs. The accounts are the test's own, seen only in a mount
// namespace of its own where /etc/passwd and /etc/group carry them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/elevator.hpp"
#include "platform/private_paths.hpp"
#include "support/core_run.hpp"
#include "support/program_process.hpp"
#include "support/stand_in_core.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int k_starts = 100;

// The user (with a group of its own name) and the other account, in this
// thread's own mount namespace; threads started afterwards share it.
class PrivateAccounts {
 public:
  explicit PrivateAccounts(const testing::TempDir& dir) {
    if (::geteuid() != 0) return;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    user = free_id(61000);
    other = free_id(user + 1);
    std::ofstream(dir / "passwd") << std::ifstream("/etc/passwd").rdbuf() << name << ":x:" << user << ":" << user
                                  << "::" << (dir / "home").string() << ":/bin/false\n"
                                  << other_name << ":x:" << other << ":" << other << "::/nonexistent:/bin/false\n";
    std::ofstream(dir / "group") << std::ifstream("/etc/group").rdbuf() << name << ":x:" << user << ":\n"
                                 << other_name << ":x:" << other << ":\n";
    ready = bind(dir / "passwd", "/etc/passwd") && bind(dir / "group", "/etc/group");
  }
  ~PrivateAccounts() {
    ::umount2("/etc/passwd", MNT_DETACH);
    ::umount2("/etc/group", MNT_DETACH);
  }
  // The other account's primary group becomes the user's own group.
  void give_other_the_users_group(const testing::TempDir& dir) const {
    auto text = [&] {
      std::ifstream in(dir / "passwd");
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    const auto line = other_name + ":x:" + std::to_string(other) + ":" + std::to_string(other);
    text.replace(text.find(line), line.size(), other_name + ":x:" + std::to_string(other) + ":" + std::to_string(user));
    std::ofstream(dir / "passwd", std::ios::trunc) << text;  // in place: the bind mount keeps the file
  }

  bool ready = false;
  uid_t user = 0, other = 0;
  const std::string name = "brevanto-user", other_name = "brevanto-other";

 private:
  static uid_t free_id(uid_t from) {
    while (::getpwuid(from) || ::getgrgid(from)) ++from;
    return from;
  }
  static bool bind(const fs::path& from, const char* onto) {
    return ::mount(from.c_str(), onto, nullptr, MS_BIND, nullptr) == 0;
  }
};

void own(const fs::path& path, uid_t uid, gid_t gid) {
  ::lchown(path.c_str(), uid, gid);
  if (fs::is_directory(fs::symlink_status(path)))
    for (const auto& entry : fs::recursive_directory_iterator(path)) ::lchown(entry.path().c_str(), uid, gid);
}

// A data folder as the program leaves it, with a real copy of the core.
void make_data_folder(const fs::path& data, std::uint16_t port) {
  fs::create_directories(data / "bin");
  fs::create_directories(data / "logs");
  fs::create_directories(data / "config");
  fs::copy_file(testing::stand_in_core_path(), data / "bin" / "sing-box");
  std::ofstream(data / "config" / "active.json")
      << nlohmann::json{{"inbounds", {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen_port", port}}}}}.dump();
}

// An access ACL granting `uid` everything, written as the kernel stores it.
bool grant_by_acl(const fs::path& folder, uid_t uid) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const Entry entries[] = {{0x01, 7, ~0u}, {0x02, 7, uid}, {0x04, 7, ~0u}, {0x10, 7, ~0u}, {0x20, 0, ~0u}};
  std::string raw(4, '\0');
  raw[0] = 2;
  for (const auto& e : entries) raw.append(reinterpret_cast<const char*>(&e), sizeof e);
  return ::setxattr(folder.c_str(), "system.posix_acl_access", raw.data(), raw.size(), 0) == 0;
}

// The other account swapping `a` and `b` without end until told to stop
// (or a minute has passed).
class Swapper {
 public:
  Swapper(uid_t uid, gid_t gid, const fs::path& a, const fs::path& b) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      ::alarm(60);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(1);
      bool swapped = false;
      for (long i = 0;; ++i) {
        if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* RENAME_EXCHANGE */) == 0)
          swapped = true;
        pollfd p{fds[0], POLLIN, 0};
        if (i % 64 == 0 && ::poll(&p, 1, 0) != 0) ::_exit(swapped ? 0 : 3);
      }
    }
    ::close(fds[0]);
    stop_ = fds[1];
  }
  ~Swapper() { (void)stop(); }
  // Ends the swapping; true when the account could swap at all.
  bool stop() {
    if (stop_ >= 0) ::close(std::exchange(stop_, -1));
    int status = 0;
    if (pid_ <= 0 || ::waitpid(std::exchange(pid_, -1), &status, 0) <= 0) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
};

struct RaceSetup {
  std::string name;
  fs::path data;          // the user's data folder
  fs::path swap_a, swap_b;  // what the other account exchanges
  std::string reason;     // why the setup is refused
};

TEST(HelperRaces, AnotherAccountsSwapsNeverRunItsFileAndTheSetupsAreRefused) {
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  PrivateAccounts accounts(dir);
  if (!accounts.ready) GTEST_SKIP() << "needs root and a mount namespace of its own";
  // Made after the accounts: its forking thread must see them.
  auto launcher = platform::make_process_launcher();
  const uid_t u = accounts.user, u2 = accounts.other;
  const auto port = testing::free_port();
  const auto base = fs::canonical(dir.path());
  fs::create_directories(base / "home");
  own(base / "home", u, u);

  // A folder of the user's (0770) with its data folder, and the other
  // account's decoy beside it.
  const auto user_folder = [&](const fs::path& folder, gid_t decoy_group) {
    make_data_folder(folder / "data", port);
    make_data_folder(folder / "decoy", port);
    own(folder, u, u);
    own(folder / "decoy", u2, decoy_group);
    ::chmod(folder.c_str(), 0770);
  };
  // 1. One the other account may write through its ACL.
  const auto acl = base / "home" / "acl";
  user_folder(acl, u2);
  ASSERT_TRUE(grant_by_acl(acl, u2));
  // 2. One of the user's own group, the other account's primary group.
  const auto shared = base / "home" / "shared";
  user_folder(shared, u);
  // 3. A home in a folder of the other account's.
  const auto other = base / "other";
  make_data_folder(other / "home-u" / "data", port);
  make_data_folder(other / "decoy-home" / "data", port);
  own(other, u2, u2);
  own(other / "home-u", u, u);

  const auto users = platform::account_text(u), others = platform::account_text(u2);
  const std::vector<RaceSetup> setups = {
      {"ACL", acl / "data", acl / "data", acl / "decoy", acl.string() + " is writable by " + others + " through its ACL"},
      {"primary group", shared / "data", shared / "data", shared / "decoy",
       shared.string() + " is writable by its group " + platform::group_text(u)},
      {"foreign parent", other / "home-u" / "data", other / "home-u", other / "decoy-home",
       other.string() + " belongs to " + others},
  };
  accounts.give_other_the_users_group(dir);
  ASSERT_NE(users.find(accounts.name), std::string::npos) << users;

  auto elevator = platform::make_command_elevator(*launcher, {"env", "PKEXEC_UID=" + std::to_string(u)});
  const auto program = testing::program_under_test(BREVANTO_BUILT_PROGRAM);
  for (const auto& setup : setups) {
    SCOPED_TRACE(setup.name);
    const auto start = [&] {
      const auto& d = setup.data;
      return elevator->start({program, d / "bin" / "sing-box", d / "config" / "active.json", d / "logs", d});
    };
    auto refused = start();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("(exit status: 4)"), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find(setup.reason), std::string::npos) << refused.error();

    // Start after start while the other account swaps its folder in.
    Swapper swapper(u2, ::getpwuid(u2)->pw_gid, setup.swap_a, setup.swap_b);
    int others_ran = 0, started = 0;
    for (int i = 0; i < k_starts; ++i) {
      auto core = start();
      if (!core) continue;
      ++started;
      struct stat exe{};
      if (::stat(("/proc/" + std::to_string((*core)->core_pid()) + "/exe").c_str(), &exe) == 0 && exe.st_uid == u2)
        ++others_ran;
      (void)(*core)->stop();
    }
    EXPECT_TRUE(swapper.stop()) << "the other account could not swap its folder in";
    EXPECT_EQ(others_ran, 0);
    EXPECT_EQ(started, 0);  // the setup stays refused whichever way round it is
  }
}

}  // namespace
}  // namespace brevanto::e2e
