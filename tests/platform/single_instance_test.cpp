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
#include <mutex>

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

std::unique_ptr<InstanceListener> claim_primary(const std::filesystem::path& dir, Received& got) {
  auto claim = claim_single_instance(dir, "instance-test", {}, [&got](SecondLaunch l) {
    std::lock_guard lock(got.mutex);
    got.launches.push_back(std::move(l));
  });
  EXPECT_TRUE(claim.has_value()) << (claim ? "" : claim.error());
  if (!claim || !std::holds_alternative<std::unique_ptr<InstanceListener>>(*claim)) return nullptr;
  return std::move(std::get<0>(*claim));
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

TEST(SingleInstance, ASecondLaunchHandsItsArgumentsToTheFirst) {
  testing::TempDir dir;
  Received got;
  auto first = claim_primary(dir / "run", got);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::filesystem::status(dir / "run").permissions(), std::filesystem::perms::owner_all);

  auto second = claim_single_instance(dir / "run", "instance-test", {{"clash://x"}, "/w"}, [](SecondLaunch) {
    ADD_FAILURE() << "the second copy must not listen";
  });
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  ASSERT_TRUE(testing::wait_until([&] { return got.count() == 1; }));
  EXPECT_EQ(got.launches[0].args, std::vector<std::string>{"clash://x"});
  EXPECT_EQ(got.launches[0].cwd, "/w");

  // Once the first copy ends, the next launch is the first copy again, over
  // the socket file it left behind.
  first.reset();
  Received again;
  EXPECT_TRUE(claim_primary(dir / "run", again));
}

TEST(SingleInstance, DropsOversizedAndMalformedMessagesUnparsed) {
  testing::TempDir dir;
  Received got;
  auto first = claim_primary(dir / "run", got);
  ASSERT_TRUE(first);
  const auto socket = dir / "run" / "instance-test.sock";
  EXPECT_EQ(raw_send(socket, "BRV1" + std::string(k_max_launch_message, 'a') + '\0'), "");
  EXPECT_EQ(raw_send(socket, "hello"), "");
  EXPECT_EQ(raw_send(socket, encode_launch_message({{"a"}, "/"})), "ok");
  ASSERT_TRUE(testing::wait_until([&] { return got.count() == 1; }));
  EXPECT_EQ(got.launches[0].args, std::vector<std::string>{"a"});
}

TEST(SingleInstance, RefusesPeersOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  testing::TempDir dir;
  Received got;
  auto first = claim_primary(dir / "run", got);
  ASSERT_TRUE(first);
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

// The lock belongs to the copy that took it: a second taker sees it held
// while it lives, a child the holder started keeps none of it, and it is free
// again once the holder drops it.
TEST(DataDirLock, IsHeldForItsHoldersLifeAndByNoChild) {
  testing::TempDir dir;
  auto first = try_lock_data_dir(dir.path());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  EXPECT_EQ(std::filesystem::status(dir / "running.lock").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto second = try_lock_data_dir(dir.path());
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);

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
  first->reset();
  auto after = try_lock_data_dir(dir.path());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(*after);

  EXPECT_FALSE(try_lock_data_dir(dir / "missing"));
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
