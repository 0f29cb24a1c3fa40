#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace brevanto::platform {
namespace {

struct Received {
  std::mutex mutex;
  std::vector<SecondLaunch> launches;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return launches.size();
  }
};

DataDirClaimRequest request(const std::filesystem::path& data_dir, std::vector<std::filesystem::path> socket_dirs,
                            SecondLaunch self = {}) {
  return {.data_dir = data_dir, .socket_dirs = std::move(socket_dirs), .key = "instance-test", .self = std::move(self),
          .on_launch = [](SecondLaunch) { ADD_FAILURE() << "a launch that does not own the data must not listen"; }};
}

// Claims `data_dir` as its owner, every later launch recorded in `got`.
std::optional<DataDirOwner> own(const std::filesystem::path& data_dir, std::vector<std::filesystem::path> socket_dirs,
                                Received& got) {
  auto r = request(data_dir, std::move(socket_dirs));
  r.on_launch = [&got](SecondLaunch l) {
    std::lock_guard lock(got.mutex);
    got.launches.push_back(std::move(l));
  };
  auto claim = claim_data_dir(r);
  EXPECT_TRUE(claim.has_value()) << (claim ? "" : claim.error());
  if (!claim || !std::holds_alternative<DataDirOwner>(*claim)) return std::nullopt;
  return std::move(std::get<DataDirOwner>(*claim));
}

// Connects to the socket, sends `bytes` and answers what the listener replied.
std::string raw_send(const std::filesystem::path& socket_path, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[16];
  std::string reply;
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

TEST(LaunchMessage, RoundTripsAnyBytesAndRefusesForeignInput) {
  SecondLaunch launch{{"clash://install-config?url=a%20b", "", "two\nlines"}, "/home/u"};
  auto back = decode_launch_message(encode_launch_message(launch));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->args, launch.args);
  EXPECT_EQ(back->cwd, launch.cwd);

  for (std::string_view bad : {"", "BRV1", "XXXX/\0", "BRV1/home/u\0clash:no-terminator"}) {
    EXPECT_FALSE(decode_launch_message(bad).has_value()) << bad;
  }
}

// Whatever runtime folder a later launch has (another login's, none at all),
// the data directory's lock makes it hand over to the owner, through the
// socket the owner recorded, and never own the data beside it.
TEST(DataDirClaim, ALaterLaunchOnTheSameDataHandsOverWhateverItsRuntimeFolder) {
  testing::TempDir dir;
  Received got;
  // The owner's runtime folder is missing: it listens in the next folder.
  auto owner = own(dir.path(), {dir / "run-a" / "brevanto", dir / "instance"}, got);
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner->listener) << owner->listen_error;
  EXPECT_TRUE(std::filesystem::exists(dir / "instance" / "instance-test.sock"));
  EXPECT_EQ(std::filesystem::status(dir / "instance").permissions(), std::filesystem::perms::owner_all);

  const std::vector<std::vector<std::filesystem::path>> later_folders = {{dir / "run-b" / "brevanto"}, {}};
  for (std::size_t i = 0; i < later_folders.size(); ++i) {
    SCOPED_TRACE(i);
    auto later = claim_data_dir(request(dir.path(), later_folders[i], {{"clash://x" + std::to_string(i)}, "/w"}));
    ASSERT_TRUE(later.has_value()) << later.error();
    ASSERT_TRUE(std::holds_alternative<HandedOver>(*later));
    ASSERT_TRUE(testing::wait_until([&] { return got.count() == i + 1; }));
    EXPECT_EQ(got.launches[i].args, std::vector<std::string>{"clash://x" + std::to_string(i)});
    EXPECT_EQ(got.launches[i].cwd, "/w");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "run-b"));

  // Once the owner ends, the next launch owns the data, over the socket
  // file a killed owner would have left.
  owner.reset();
  Received again;
  EXPECT_TRUE(own(dir.path(), {dir / "instance"}, again));
}

// A later launch reads the owner's record from the lock file while the
// owner rewrites it there. Read at any moment it is the earlier owner's,
// none yet, or the new owner's own: never the new pid beside the earlier
// owner's socket line, which a later launch would take as the new owner's
// word ("listens for no later launch") and give up on at once.
TEST(DataDirClaim, ARecordReadWhileItIsRewrittenIsNeverHalfOfEach) {
  testing::TempDir dir;
  const auto lock_file = dir / "running.lock";
  const std::string pid = std::to_string(::getpid());
  // An earlier owner with a pid as long as ours, that listened for none.
  std::string earlier = pid;
  earlier.back() = earlier.back() == '1' ? '2' : '1';
  int mixed = 0;
  for (int round = 0; round < 300 && mixed == 0; ++round) {
    std::ofstream(lock_file, std::ios::trunc) << earlier << "\n\n";
    std::atomic<bool> reading{false}, done{false};
    std::thread reader([&] {
      const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
      char buf[512];
      while (!done) {
        reading = true;
        const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        const std::string_view text(buf, static_cast<std::size_t>(n));
        const auto first = text.find('\n');
        const auto second = first == std::string_view::npos ? first : text.find('\n', first + 1);
        if (second != std::string_view::npos && text.substr(0, first) == pid && second == first + 1) ++mixed;
      }
      ::close(fd);
    });
    while (!reading) std::this_thread::yield();
    Received got;
    auto owner = own(dir.path(), {dir / "instance"}, got);
    done = true;
    reader.join();
    ASSERT_TRUE(owner && owner->listener);
  }
  EXPECT_EQ(mixed, 0);
}

// An owner that cannot be reached ends the later launch with the owner's pid
// and the reason, at once.
TEST(DataDirClaim, AnOwnerThatCannotBeReachedIsNamedByItsPid) {
  struct Case {
    const char* name;
    bool listens;  // the owner found a folder to listen in
    const char* why;
  };
  const Case cases[] = {{"no folder to listen in", false, "it listens for no later launch"},
                        {"its socket removed", true, "does not answer: No such file or directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Received got;
    auto owner = own(dir.path(), {c.listens ? dir / "instance" : dir / "missing" / "brevanto"}, got);
    ASSERT_TRUE(owner);
    ASSERT_EQ(owner->listener != nullptr, c.listens) << owner->listen_error;
    if (c.listens) std::filesystem::remove(dir / "instance" / "instance-test.sock");
    const auto begin = std::chrono::steady_clock::now();
    auto later = claim_data_dir(request(dir.path(), {dir / "other"}, {{"clash://x"}, "/w"}));
    ASSERT_TRUE(later.has_value()) << later.error();
    ASSERT_TRUE(std::holds_alternative<OwnedElsewhere>(*later));
    const auto& elsewhere = std::get<OwnedElsewhere>(*later);
    EXPECT_EQ(elsewhere.pid, ::getpid());
    EXPECT_NE(elsewhere.why.find(c.why), std::string::npos) << elsewhere.why;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    EXPECT_FALSE(std::filesystem::exists(dir / "other"));
    EXPECT_EQ(got.count(), 0u);
  }
}

TEST(DataDirClaim, DropsOversizedAndMalformedMessagesUnparsed) {
  testing::TempDir dir;
  Received got;
  auto owner = own(dir.path(), {dir / "run"}, got);
  ASSERT_TRUE(owner && owner->listener);
  const auto socket = dir / "run" / "instance-test.sock";
  EXPECT_EQ(raw_send(socket, "BRV1" + std::string(k_max_launch_message, 'a') + '\0'), "");
  EXPECT_EQ(raw_send(socket, "hello"), "");
  EXPECT_EQ(raw_send(socket, encode_launch_message({{"a"}, "/"})), "ok");
  ASSERT_TRUE(testing::wait_until([&] { return got.count() == 1; }));
  EXPECT_EQ(got.launches[0].args, std::vector<std::string>{"a"});
}

TEST(DataDirClaim, RefusesPeersOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  testing::TempDir dir;
  Received got;
  auto owner = own(dir.path(), {dir / "run"}, got);
  ASSERT_TRUE(owner && owner->listener);
  // Let the other user reach the socket, so only the credential check stops it.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir / "run").c_str(), 0755);
  ::chmod((dir / "run" / "instance-test.sock").c_str(), 0777);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const auto reply = raw_send(dir / "run" / "instance-test.sock", encode_launch_message({{"clash://x"}, "/"}));
    ::_exit(reply.empty() ? 0 : reply == "connect failed" ? 2 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the foreign peer got an answer; 2: it could not even connect";
  EXPECT_EQ(got.count(), 0u);
}

// The lock belongs to the copy that took it: a later launch finds it held
// while the owner lives, a child the owner started keeps none of it, and it
// is free again once the owner drops it.
TEST(DataDirClaim, TheLockIsHeldForItsOwnersLifeAndByNoChild) {
  testing::TempDir dir;
  Received got;
  auto owner = own(dir.path(), {dir / "run"}, got);
  ASSERT_TRUE(owner);
  EXPECT_EQ(std::filesystem::status(dir / "running.lock").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The pipe's end closes as the child's program replaces it: from then on
  // the child holds what a started core would.
  int exec_seen[2];
  ASSERT_EQ(::pipe2(exec_seen, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  ::close(exec_seen[1]);
  char byte;
  while (::read(exec_seen[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(exec_seen[0]);
  owner.reset();
  Received again;
  auto after = own(dir.path(), {dir / "run"}, again);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(after);

  EXPECT_FALSE(claim_data_dir(request(dir / "missing", {})));
}

TEST(EnsurePrivateDir, RefusesASymlinkAndTightensOurOwnFolder) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "target");
  std::filesystem::create_directory_symlink(dir / "target", dir / "link");
  EXPECT_FALSE(ensure_private_dir(dir / "link").has_value());

  std::filesystem::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  ASSERT_TRUE(ensure_private_dir(dir / "open").has_value());
  EXPECT_EQ(std::filesystem::status(dir / "open").permissions(), std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace brevanto::platform
