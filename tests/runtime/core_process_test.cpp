#include "runtime/core_process.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/port_owners.hpp"
#include "support/core_run.hpp"
#include "support/stand_in_core.hpp"
#include "support/temp_dir.hpp"
#include "support/v2ray_core.hpp"
#include "support/wait.hpp"

namespace brevanto::runtime {
namespace {

using namespace std::chrono_literals;
using testing::free_port;

// A file that cannot be opened reads as an empty string, so a waiting loop may call this before
// the log exists.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The members are built in declaration order and depend on it: bin is made inside dir, and manager
// takes launcher and bin. Destruction runs the other way, so the directory goes last.
class CoreProcessTest : public ::testing::Test {
 protected:
  CoreProcessTest()
      : bin(testing::make_stand_in_bin(dir.path())),
        launcher(platform::make_process_launcher()),
        manager(launcher, {bin}) {}
  // A failed assertion can leave a test with its core still running, so the core is discarded
  // here, while the manager and the directory still exist. The faults are cleared after that.
  ~CoreProcessTest() override {
    manager.discard_core_process(core);
    testing::set_stand_in_faults(bin, std::nullopt);
  }

  // Faults every later stand-in run reads, the configuration check included.
  void faults(const nlohmann::json& f) {
    testing::set_stand_in_faults(bin, dir.write("control.json", f.dump()));
  }

  // The port goes both into the configuration file and into the request, and the two have to
  // agree. Each call rewrites the same active.json, so the latest call decides what a later start
  // reads.
  CoreStartRequest request(std::uint16_t port) {
    const auto config = dir.write(
        "config/active.json",
        nlohmann::json{{"inbounds", {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen_port", port}}}}}.dump());
    return {.kind = CoreKind::Singbox, .exe = bin / "sing-box", .config = config, .log_dir = dir / "logs",
            .listen_port = port};
  }

  testing::TempDir dir;
  std::filesystem::path bin;
  std::shared_ptr<platform::ProcessLauncher> launcher;
  CoreProcessManager manager;
  CoreProcess core;
};

TEST_F(CoreProcessTest, StartsServesLogsAndStops) {
  const auto port = free_port();
  ASSERT_TRUE(manager.start_core_process(core, request(port)));
  EXPECT_EQ(core.state, CoreState::Running);
  EXPECT_EQ(core.mode, CoreProcessMode::Child);
  ASSERT_TRUE(core.pid);
  EXPECT_TRUE(platform::loopback_port_accepting(port));
  EXPECT_EQ(core.listen_ports, std::vector<std::uint16_t>{port});
  // A missing reading counts as 0 and so fails the comparison.
  EXPECT_TRUE(manager.resident_bytes(*core.pid).value_or(0) > 0);
  // A second start of a running core leaves it be.
  const auto pid = *core.pid;
  ASSERT_TRUE(manager.start_core_process(core, request(port)));
  EXPECT_EQ(core.pid, pid);

  // Its output lands in this hour's sing-box log, where the tail finds it.
  auto log = core_log_path(core);
  ASSERT_TRUE(log);
  // The child writes in its own time, so the log is polled until the start line shows up.
  EXPECT_TRUE(testing::wait_until([&] { return read_all(*log).find("sing-box started") != std::string::npos; }));
  auto tail = read_core_log_tail(core, 500);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->path, *log);
  EXPECT_FALSE(tail->lines.empty());

  ASSERT_TRUE(manager.stop_core_process(core));
  EXPECT_EQ(core.state, CoreState::Stopped);
  EXPECT_EQ(core.mode, CoreProcessMode::None);
  EXPECT_FALSE(core.pid);
  EXPECT_FALSE(core.child);
  // The port list and the port itself are checked after this wait, not straight after the stop.
  manager.wait_ports_released(core);
  EXPECT_TRUE(core.listen_ports.empty());
  EXPECT_TRUE(platform::loopback_port_free(port));
  // Signal 0 delivers nothing and just asks whether the pid exists. An ended but unreaped child
  // would still answer 0, so -1 also shows that the child was reaped. The saved pid is used
  // because the record has dropped its own.
  EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), -1);

  // The record still knows its log after the stop. Clearing empties the file but leaves it in
  // place, as file_size would throw on a missing one.
  ASSERT_TRUE(truncate_core_log(core));
  EXPECT_EQ(std::filesystem::file_size(*log), 0u);
}

// A program run as root (a `sudo -E` keeps the caller's environment) gives
// its core root's fixed environment and nothing of the caller's.
TEST_F(CoreProcessTest, AsRootTheCoreGetsAFixedEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* root = ::getpwuid(0);
  ASSERT_TRUE(root);
  // HOME, LOGNAME and USER come from root's account entry rather than from literals. The strings
  // are copied into the map at once, since a later getpwuid call may overwrite its static result.
  const std::map<std::string, std::string> fixed{{"HOME", root->pw_dir},
                                                 {"LOGNAME", root->pw_name},
                                                 {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                                                 {"USER", root->pw_name}};
  ::setenv("LD_LIBRARY_PATH", "/nonexistent-lib", 1);
  ::setenv("BREVANTO_CALLERS", "1", 1);
  const auto port = free_port();
  // The result is reduced to a bool so that both variables are unset before an assertion can leave
  // the test.
  const bool started = manager.start_core_process(core, request(port)).has_value();
  ::unsetenv("LD_LIBRARY_PATH");
  ::unsetenv("BREVANTO_CALLERS");
  ASSERT_TRUE(started && core.pid);
  std::map<std::string, std::string> env;
  // This file holds NAME=value entries separated by NUL bytes, hence the '\0' delimiter. Each
  // entry is split at its first '=', so a value with another '=' in it stays whole.
  std::ifstream in("/proc/" + std::to_string(*core.pid) + "/environ", std::ios::binary);
  for (std::string entry; std::getline(in, entry, '\0');)
    if (const auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  // Comparing whole maps fails on an extra variable as well as on a missing or changed one.
  EXPECT_EQ(env, fixed);
}

TEST_F(CoreProcessTest, AFailedCheckNamesConfigBinaryAndTheCoresComplaint) {
  faults({{"fail_check", "outbound[0]: unknown type"}});
  const auto req = request(free_port());
  auto started = manager.start_core_process(core, req);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, AppErrorKind::Core);
  EXPECT_EQ(started.error().text, "sing-box check failed (exit status: 1)\nconfig: " + req.config.string() +
                                      "\nbinary: " + req.exe.string() + "\nFATAL[0000] outbound[0]: unknown type");
  // A refused configuration leaves the record Stopped, whereas a core that dies just after its
  // launch leaves it in Error.
  EXPECT_EQ(core.state, CoreState::Stopped);
  EXPECT_FALSE(core.child);
}

TEST_F(CoreProcessTest, AMissingExecutableFailsTheCheck) {
  auto req = request(free_port());
  req.exe = dir / "nowhere" / "sing-box";
  auto started = manager.start_core_process(core, req);
  ASSERT_FALSE(started);
  // The check is the first thing to run the executable, so a missing one shows up there. The rest
  // of the text is left open.
  EXPECT_TRUE(started.error().text.starts_with("check spawn failed: ")) << started.error().text;
}

TEST_F(CoreProcessTest, ACoreThatDiesAtOnceFailsWithItsLastFailureLine) {
  // The exit line carries terminal colour codes around FATAL, while the text expected below has
  // none: they must be stripped before the line is reported.
  faults({{"exit_after_ms", 0}, {"exit_code", 1}, {"no_listen", true},
          {"exit_line", "\x1b[31mFATAL\x1b[0m[0000] start service: initialize cache-file: timeout"}});
  auto started = manager.start_core_process(core, request(free_port()));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().text.starts_with("FATAL[0000] start service: initialize cache-file: timeout"))
      << started.error().text;
  // The diagnosis explains the held cache file.
  EXPECT_GT(started.error().text.size(), std::string("FATAL[0000] start service: initialize cache-file: timeout").size());
  EXPECT_EQ(core.state, CoreState::Error);
  EXPECT_EQ(core.mode, CoreProcessMode::None);
  // A stop of the ended core keeps the text for the user.
  ASSERT_TRUE(manager.stop_core_process(core));
  EXPECT_EQ(core.state, CoreState::Stopped);
  EXPECT_TRUE(core.last_error);
}

TEST_F(CoreProcessTest, ALaterDeathIsNoticedByThePollWithItsFailureLine) {
  // The 2500 ms have to outlast the start, or the death would fail the start itself instead of
  // being left for the poll.
  faults({{"exit_after_ms", 2500}, {"exit_code", 3}, {"exit_line", "ERROR[0002] router: connection lost"}});
  ASSERT_TRUE(manager.start_core_process(core, request(free_port())));
  EXPECT_EQ(core.state, CoreState::Running);
  // Each round polls first, because it is the poll that moves the record out of Running.
  ASSERT_TRUE(testing::wait_until([&] {
    manager.poll_core_exit(core);
    return core.state != CoreState::Running;
  }));
  EXPECT_EQ(core.state, CoreState::Error);
  EXPECT_FALSE(core.child);
  ASSERT_TRUE(core.last_error);
  // The failure line, not the earlier start-up output, is what the user reads.
  EXPECT_EQ(*core.last_error, "ERROR[0002] router: connection lost");
}

TEST_F(CoreProcessTest, OurOwnStrayCoreOnThePortIsEndedBeforeTheStart) {
  const auto port = free_port();
  // The stray runs from the same bin directory but is launched past the manager, which therefore
  // has no record of it. Waiting for its start line makes sure it is up before the second core
  // comes.
  testing::CoreRun stray(*launcher, platform::SpawnRequest{.exe = bin / "sing-box",
                                                           .args = {"run", "-c", request(port).config.string()}});
  ASSERT_FALSE(stray.wait_out("sing-box started").empty());
  ASSERT_TRUE(manager.start_core_process(core, request(port)));
  EXPECT_EQ(core.state, CoreState::Running);
  // A different pid shows that a new core was started and the stray was not adopted.
  EXPECT_NE(*core.pid, static_cast<std::uint32_t>(stray.child().pid()));
  EXPECT_TRUE(stray.wait_exit());
}

// v2ray binds beside an earlier listener (SO_REUSEPORT), and the kernel
// would then share the port's connections between the two: the start cannot
// take the core's successful bind for a free port.
TEST_F(CoreProcessTest, APortAnotherProgramListensOnFailsTheStartNamingTheHolder) {
  ASSERT_TRUE(testing::v2ray_available()) << "v2ray is missing: scripts/install-deps installs it";
  const auto port = free_port();
  const auto config = dir.write("socks.json", nlohmann::json{{"inbounds", {{{"listen", "127.0.0.1"},
                                                                             {"port", port},
                                                                             {"protocol", "socks"},
                                                                             {"settings", nlohmann::json::object()}}}},
                                                             {"outbounds", {{{"protocol", "freedom"}}}}}
                                                  .dump());
  testing::CoreRun other(*launcher, platform::SpawnRequest{.exe = testing::k_v2ray, .args = {"-config", config.string()}});
  ASSERT_TRUE(testing::wait_until([&] { return testing::port_listening(port); }, 20s));

  std::filesystem::remove(bin / "xray");  // the stand-in's: the wrapper takes its place
  testing::make_v2ray_xray_wrapper(bin);
  // A manager of its own with a 100 ms port wait, so that a start bound to fail gives up quickly.
  CoreProcessManager quick(launcher, {bin}, system_clock(), {.free_port_wait = 100ms});
  CoreProcess xray;
  const auto started = quick.start_core_process(
      xray, {.kind = CoreKind::Xray, .exe = bin / "xray", .config = config, .log_dir = dir / "logs", .listen_port = port});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text,
            "port in use: port " + std::to_string(port) + " is held by v2ray (pid " +
                std::to_string(other.child().pid()) + ")");
  EXPECT_FALSE(xray.child);
  EXPECT_TRUE(testing::port_listening(port)) << "the other program's listener was left alone";
}

TEST(CoreLogTail, KeepsTheLastLinesAndDropsACutFirstLine) {
  testing::TempDir dir;
  CoreProcess core;
  core.log_path = dir / "core.log";
  EXPECT_FALSE(read_core_log_tail(CoreProcess{}, 10));
  {
    std::ofstream out(*core.log_path, std::ios::binary);
    // The first line is longer than what the tail reads back, so the reading begins inside it and
    // that cut piece is dropped: asking for 10 lines gives 3. The "\r" is stripped from "second",
    // and "fourth" counts although no newline ends it.
    out << std::string(300000, 'x') << "\nsecond\r\nthird\nfourth";
  }
  auto tail = read_core_log_tail(core, 2);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->lines, (std::vector<std::string>{"third", "fourth"}));
  tail = read_core_log_tail(core, 10);
  EXPECT_EQ(tail->lines, (std::vector<std::string>{"second", "third", "fourth"}));

  // A file that is gone: its path with no lines; clearing it is no error.
  std::filesystem::remove(*core.log_path);
  tail = read_core_log_tail(core, 10);
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->lines.empty());
  EXPECT_TRUE(truncate_core_log(core));
  // Clearing a missing log must not create an empty one.
  EXPECT_FALSE(std::filesystem::exists(*core.log_path));
}

}  // namespace
}  // namespace brevanto::runtime
