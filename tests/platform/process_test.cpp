#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/exit_watch.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace brevanto::platform {
namespace {

using namespace std::chrono_literals;

// Everything a pipe delivers until it closes (or 10 s pass).
std::string read_all(UniqueFd fd) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const auto n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A process that exists and is no zombie.
bool process_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

SpawnRequest shell(std::string script) { return {.exe = "sh", .args = {"-c", std::move(script)}}; }

TEST(ExitStatus, TextsNameCodesAndSignals) {
  EXPECT_EQ((ExitStatus{false, 0}).text(), "exit status: 0");
  EXPECT_EQ((ExitStatus{false, 3}).text(), "exit status: 3");
  EXPECT_EQ((ExitStatus{true, 9}).text(), "signal: 9 (SIGKILL)");
  EXPECT_EQ((ExitStatus{true, 15}).text(), "signal: 15 (SIGTERM)");
  EXPECT_EQ((ExitStatus{true, 40}).text(), "signal: 40");
  EXPECT_EQ((ExitStatus{true, 9}).shell_code(), 137);
}

TEST(ProcessLauncher, CapturesOutputAndExitStatus) {
  auto launcher = make_process_launcher();
  testing::TempDir dir;
  auto req = shell("pwd; echo \"$BREVANTO_PROBE\"; echo oops >&2; exit 3");
  req.cwd = dir.path();
  req.extra_env = {{"BREVANTO_PROBE", "first"}, {"BREVANTO_PROBE", "second"}};
  auto child = launcher->spawn(req);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_all((*child)->take_stdout()), dir.path().string() + "\nsecond\n");
  EXPECT_EQ(read_all((*child)->take_stderr()), "oops\n");
  auto status = (*child)->wait_for(10s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->text(), "exit status: 3");
  EXPECT_FALSE((*child)->tie_warning());
}

TEST(ProcessLauncher, ChildSeesOnlyItsThreeStandardDescriptorsAndOwnGroup) {
  auto launcher = make_process_launcher();
  // A descriptor this process leaves inheritable must not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto child = launcher->spawn(shell("ls /proc/$$/fd; cut -d' ' -f5 /proc/$$/stat; read line; echo \"in:$line\""));
  ::close(leaked);
  ASSERT_TRUE(child) << child.error();
  const auto out = read_all((*child)->take_stdout());
  EXPECT_EQ(out, "0\n1\n2\n" + std::to_string((*child)->pid()) + "\nin:\n") << out;
}

TEST(ProcessLauncher, MissingExecutableIsAnErrorNotAChild) {
  auto launcher = make_process_launcher();
  auto child = launcher->spawn({.exe = "/nonexistent/sing-box"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "/nonexistent/sing-box: No such file or directory");
  EXPECT_FALSE(launcher->spawn({.exe = "brevanto-no-such-tool"}));
}

TEST(ProcessLauncher, StdinPipeClosingIsSeenByTheChild) {
  auto launcher = make_process_launcher();
  auto req = shell("read line; echo \"got:$line\"; read more || echo eof");
  req.pipe_stdin = true;
  auto child = launcher->spawn(req);
  ASSERT_TRUE(child) << child.error();
  {
    auto in = (*child)->take_stdin();
    ASSERT_TRUE(in);
    ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
  }
  EXPECT_EQ(read_all((*child)->take_stdout()), "got:hello\neof\n");
}

TEST(ProcessLauncher, SignalledChildReportsTheSignal) {
  auto launcher = make_process_launcher();
  auto child = launcher->spawn(shell("kill -9 $$"));
  ASSERT_TRUE(child) << child.error();
  auto status = (*child)->wait_for(10s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->text(), "signal: 9 (SIGKILL)");
}

TEST(ProcessLauncher, StopEndsTheWholeGroupIncludingGrandchildren) {
  auto launcher = make_process_launcher();
  auto child = launcher->spawn(shell("sleep 300 & echo $!; wait"));
  ASSERT_TRUE(child) << child.error();
  auto out = (*child)->take_stdout();
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t grandchild = std::stoi(line);
  ASSERT_TRUE(process_alive(grandchild));
  auto status = (*child)->stop();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->text(), "signal: 15 (SIGTERM)");
  EXPECT_TRUE(testing::wait_until([&] { return !process_alive(grandchild); }));
  // A second stop answers the known status.
  EXPECT_EQ((*child)->stop()->text(), "signal: 15 (SIGTERM)");
}

TEST(ProcessLauncher, StopOfAChildIgnoringSigtermIsBounded) {
  auto launcher = make_process_launcher();
  auto child = launcher->spawn(shell("trap '' TERM; echo ready; while :; do sleep 0.05; done"));
  ASSERT_TRUE(child) << child.error();
  auto out = (*child)->take_stdout();
  char c;
  ASSERT_EQ(::read(out.get(), &c, 1), 1);  // the trap is in place
  const auto start = std::chrono::steady_clock::now();
  auto status = (*child)->stop(300ms, 5s);
  const auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->text(), "signal: 9 (SIGKILL)");
  EXPECT_GE(spent, 300ms);
  EXPECT_LT(spent, 4s);
}

TEST(ProcessLauncher, ChildrenDieWithTheLauncherThread) {
  auto launcher = make_process_launcher();
  auto child = launcher->spawn({.exe = "sleep", .args = {"300"}});
  ASSERT_TRUE(child) << child.error();
  launcher.reset();  // the forking thread ends; PDEATHSIG fires
  auto status = (*child)->wait_for(10s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->text(), "signal: 9 (SIGKILL)");
}

// What an elevated helper hands its core: a throwaway user's identity and
// the network capabilities alone, with the tie to the launcher kept (a change
// of identity clears the parent-death signal, so it must come after).
TEST(ProcessLauncher, AChildRunAsAnotherUserHasOnlyItsCapabilitiesAndStillDiesWithTheLauncher) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto launcher = make_process_launcher();
  auto child = launcher->spawn({.exe = "sleep",
                                .args = {"300"},
                                .run_as = RunAs{.uid = 54321, .gid = 54322, .capabilities = network_capabilities()}});
  ASSERT_TRUE(child) << child.error();
  std::map<std::string, std::string> status;
  std::ifstream in("/proc/" + std::to_string((*child)->pid()) + "/status");
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    status[line.substr(0, colon)] = value;
  }
  EXPECT_EQ(status["Uid"], "54321\t54321\t54321\t54321");
  EXPECT_EQ(status["Gid"], "54322\t54322\t54322\t54322");
  EXPECT_EQ(status["Groups"], "");
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
    EXPECT_EQ(status[set], "0000000000003400") << set;
  EXPECT_EQ(status["NoNewPrivs"], "1");
  launcher.reset();
  auto ended = (*child)->wait_for(10s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->text(), "signal: 9 (SIGKILL)");
}

TEST(ProcessLauncher, BrokenTieIsAWarningNotAFailure) {
  auto launcher = make_process_launcher([](pid_t) -> std::expected<void, std::string> {
    return std::unexpected(std::string("not tied"));
  });
  auto child = launcher->spawn(shell("exit 0"));
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ((*child)->tie_warning(), "not tied");
  EXPECT_TRUE((*child)->wait_for(10s));
}

// An end is told as it happens, once, whoever reaps the child, and an ended
// child's notice is told at once; a watch that goes tells nothing more.
TEST(ExitWatch, TellsEachEndOnceAndNothingAfterItGoes) {
  auto launcher = make_process_launcher();
  auto watch = ExitWatch::start();
  ASSERT_TRUE(watch) << watch.error();
  std::atomic<int> told{0};
  auto sleeper = launcher->spawn(shell("sleep 30"));
  auto quick = launcher->spawn(shell("exit 0"));
  ASSERT_TRUE(sleeper && quick);
  ASSERT_TRUE((*quick)->wait_for(10s).value_or(std::nullopt));
  EXPECT_FALSE((*quick)->exit_notice()) << "a reaped child has no notice left";

  auto ended = launcher->spawn(shell("exit 0"));
  ASSERT_TRUE(ended);
  auto ended_notice = (*ended)->exit_notice();
  ASSERT_TRUE((*ended)->wait_for(10s).value_or(std::nullopt));
  ASSERT_TRUE((*watch)->watch(std::move(ended_notice), [&] { ++told; }));
  ASSERT_TRUE(testing::wait_until([&] { return told == 1; }));

  ASSERT_TRUE((*watch)->watch((*sleeper)->exit_notice(), [&] { ++told; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(told, 1);
  ASSERT_TRUE((*sleeper)->signal_group(SIGKILL));
  ASSERT_TRUE(testing::wait_until([&] { return told == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(told, 2);

  auto later = launcher->spawn(shell("sleep 30"));
  ASSERT_TRUE(later);
  ASSERT_TRUE((*watch)->watch((*later)->exit_notice(), [&] { ++told; }));
  watch->reset();
  (*later)->signal_group(SIGKILL);
  ASSERT_TRUE((*later)->wait_for(10s).value_or(std::nullopt));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(told, 2);
}

// A watch whose thread has ended says so and takes no more notices: its
// owner must look at its children instead.
TEST(ExitWatch, AnEndedWatchSaysSoAndRefusesMore) {
  auto launcher = make_process_launcher();
  auto watch = ExitWatch::start();
  ASSERT_TRUE(watch) << watch.error();
  EXPECT_FALSE((*watch)->ended());
  (*watch)->end();
  EXPECT_TRUE((*watch)->ended());
  auto child = launcher->spawn(shell("sleep 30"));
  ASSERT_TRUE(child);
  EXPECT_FALSE((*watch)->watch((*child)->exit_notice(), [] {}));
  (*child)->signal_group(SIGKILL);
  EXPECT_TRUE((*child)->wait_for(10s).value_or(std::nullopt));
}

TEST(ProcessMemory, ResidentMemoryOfALiveProcessOnly) {
  auto own = resident_memory_bytes(::getpid());
  ASSERT_TRUE(own);
  EXPECT_GT(*own, 1024u * 1024u);
  EXPECT_FALSE(resident_memory_bytes(0x7ffffff0));
}

TEST(CommandLineText, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(command_line_text("/opt/bin/sing-box", {"run", "-c", "/home/a b/active.json", ""}),
            "/opt/bin/sing-box run -c \"/home/a b/active.json\" \"\"");
}

}  // namespace
}  // namespace brevanto::platform
