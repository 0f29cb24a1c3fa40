/*
 * Checks how the program finds out who holds a port and frees it from cores it left behind. The
 * socket table parser is tested on fixed text, and the rest uses real listeners. A listener is
 * ended when its program lies in a given bin folder, is reported as foreign when it lies
 * elsewhere, and is spared when it is the test process itself. The last test covers the wording
 * for a listener of another account and needs root. Each listener must be up before its port is
 * asked about, so the helper waits for the core's start message.
 */
#include "platform/port_owners.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "support/core_run.hpp"
#include "support/other_user_listener.hpp"
#include "support/stand_in_core.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::platform {
namespace {

using namespace std::chrono_literals;
using testing::free_port;
using testing::port_listening;

TEST(ParseProcNetTcp, ListenersOnlyWithPortInodeAndUid) {
  // Ports are in hexadecimal: 1ED2 is 7890, 0050 is 80 and 1F90 is 8080. State 0A marks a
  // listening socket, so row 1, a connection on the same port in state 01, is dropped. The garbage
  // row is skipped without ending the parse, and the long IPv6 address of row 4 is accepted too,
  // which leaves three.
  const std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1ED2 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 51234 1 0 100 0 0 10 0\n"
      "   1: 0100007F:1ED2 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000  1000        0 51240 1 0 20 4 30 10 -1\n"
      "   2: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 777 1 0 100 0 0 10 0\n"
      "   3: garbage\n"
      "   4: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 9001 1 0 100 0 0 10 0\n";
  const auto got = parse_proc_net_tcp(text);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].port, 7890);
  EXPECT_EQ(got[0].inode, 51234u);
  EXPECT_EQ(got[0].uid, 1000u);
  EXPECT_EQ(got[1].port, 80);
  EXPECT_EQ(got[2].port, 8080);
  EXPECT_EQ(got[2].inode, 9001u);
}

class PortOwners : public ::testing::Test {
 protected:
  PortOwners() : bin(testing::make_stand_in_bin(dir.path())), launcher(make_process_launcher()) {}

  // A stand-in sing-box at `exe` listening on `port`.
  std::unique_ptr<testing::CoreRun> listener(const std::filesystem::path& exe, std::uint16_t port) {
    // The port is part of the file name, so two listeners in one test would not overwrite each
    // other's configuration.
    const auto config = dir.write("c" + std::to_string(port) + ".json",
                                  nlohmann::json{{"inbounds",
                                                  {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen_port", port}}}}}
                                      .dump());
    // The start message is waited for before returning; without that, a caller could look up the
    // port before it is open.
    auto run = std::make_unique<testing::CoreRun>(*launcher, SpawnRequest{.exe = exe, .args = {"run", "-c", config.string()}});
    EXPECT_FALSE(run->wait_out("sing-box started").empty());
    return run;
  }

  // Must stay above bin, which the constructor fills from dir.path(). Members are initialised in
  // this order, and destroyed in reverse, so the folder goes last.
  testing::TempDir dir;
  std::filesystem::path bin;
  std::unique_ptr<ProcessLauncher> launcher;
};

TEST_F(PortOwners, OurOwnStrayCoreIsEnded) {
  const auto port = free_port();
  auto stray = listener(bin / "sing-box", port);
  // One check connects and the other asks whether the port can be taken, so they have to disagree
  // here.
  EXPECT_TRUE(loopback_port_accepting(port));
  EXPECT_FALSE(loopback_port_free(port));
  const auto owners = port_owners(port);
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].pid, stray->child().pid());
  EXPECT_EQ(owners[0].name, "sing-box");
  EXPECT_EQ(owners[0].exe, bin / "sing-box");

  // The second argument lists the folders whose programs count as ours. The stray sits in bin, so
  // it is ended and its pid reported.
  const auto release = free_port_from_own_cores(port, {bin});
  EXPECT_TRUE(release.free);
  EXPECT_EQ(release.ended, std::vector<pid_t>{stray->child().pid()});
  EXPECT_TRUE(release.foreign.empty());
  // The exit status shows a kill that the core could not handle or delay, and the port is closed
  // by the time it is checked again.
  EXPECT_EQ(stray->wait_exit()->text(), "signal: 9 (SIGKILL)");
  EXPECT_FALSE(loopback_port_accepting(port));
}

TEST_F(PortOwners, AForeignListenerIsLeftAloneAndNamed) {
  // The same program outside our bin folder is someone else's.
  const auto elsewhere = dir / "other" / "sing-box";
  std::filesystem::create_directories(elsewhere.parent_path());
  // An exact copy with the same name leaves the path as the one difference, so a match by name or
  // content would wrongly end it.
  std::filesystem::copy_file(bin / "sing-box", elsewhere);
  const auto port = free_port();
  auto foreign = listener(elsewhere, port);

  // Nothing was ended, so nothing can free the port: the answer comes
  // without waiting out the limit.
  const auto asked = std::chrono::steady_clock::now();
  // The limit is set far above the 60 s allowed below, so a call that waited it out would fail
  // clearly while a slow machine still passes.
  const auto release = free_port_from_own_cores(port, {bin}, 120s);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 60s);
  EXPECT_FALSE(release.free);
  EXPECT_TRUE(release.ended.empty());
  ASSERT_EQ(release.foreign.size(), 1u);
  EXPECT_EQ(release.foreign[0].pid, foreign->child().pid());
  const auto holder = port_holder(port);
  ASSERT_TRUE(holder);
  EXPECT_EQ(port_holder_text(port, *holder), "port " + std::to_string(port) + " is held by a sing-box core (pid " +
                                                 std::to_string(foreign->child().pid()) + ")");
  EXPECT_TRUE(port_listening(port));
  // The process has not exited, which an open port alone would not prove for this pid.
  EXPECT_FALSE(foreign->child().try_wait().value());
}

TEST_F(PortOwners, ThisProcessIsNeverEnded) {
  // The test process listens by itself here, without a core. The port in the zeroed address is 0,
  // so the kernel picks one, and getsockname reads it back.
  UniqueFd own(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(own.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(own.get(), 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(own.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const auto port = ntohs(addr.sin_port);
  ASSERT_EQ(port_owners(port).size(), 1u);
  // Even with our own folder counted as a bin folder.
  const auto release = free_port_from_own_cores(port, {current_executable()->parent_path()}, 50ms);
  EXPECT_FALSE(release.free);
  EXPECT_TRUE(release.ended.empty());
  EXPECT_TRUE(release.foreign.empty());
  EXPECT_EQ(port_holder_text(port, port_holder(port).value()),
            "port " + std::to_string(port) + " is held by this program");
}

// Another account's listener, seen as root sees it: the process by its
// name, and the account's name beside its uid.
TEST(PortHolder, AnotherAccountsListenerIsNamedWithTheAccount) {
  // Listening under another uid takes root, so the test is skipped rather than failed for ordinary
  // users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account to listen as";
  const auto port = free_port();
  testing::OtherUsersListener listener(port, nobody->pw_uid);  // it calls itself brevanto
  ASSERT_TRUE(listener.listening());
  const auto holder = port_holder(port);
  // Root can see the other account's process, so both its pid and its user are expected. The text
  // then names the program as well as the account.
  ASSERT_TRUE(holder && holder->process);
  EXPECT_EQ(holder->user, "nobody");
  EXPECT_EQ(port_holder_text(port, *holder), "port " + std::to_string(port) + " is held by a copy of Brevanto (pid " +
                                                 std::to_string(holder->process->pid) + ") of user nobody (uid " +
                                                 std::to_string(nobody->pw_uid) + ")");
  // What a user who may not see the process reads.
  EXPECT_EQ(port_holder_text(port, {.uid = nobody->pw_uid, .user = "nobody"}),
            "port " + std::to_string(port) + " is held by a program of user nobody (uid " +
                std::to_string(nobody->pw_uid) + ")");
}

}  // namespace
}  // namespace brevanto::platform
