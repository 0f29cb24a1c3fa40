// The core-helper mode of the real program, started as the elevator starts
// it but without pkexec (which needs a person at the password dialog).
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/elevator.hpp"
#include "support/core_run.hpp"
#include "support/program_process.hpp"
#include "support/stand_in_core.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The core's lines as the helper streams them back.
class Lines {
 public:
  explicit Lines(platform::UniqueFd fd)
      : thread_([this, fd = std::move(fd)] {
          std::string pending;
          char buf[4096];
          while (true) {
            const auto n = ::read(fd.get(), buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard lock(mutex_);
            text_.append(buf, static_cast<std::size_t>(n));
          }
        }) {}
  ~Lines() { thread_.join(); }
  bool wait_for(const std::string& part) {
    return testing::wait_until([&] {
      std::lock_guard lock(mutex_);
      return text_.find(part) != std::string::npos;
    });
  }

 private:
  std::mutex mutex_;
  std::string text_;
  std::thread thread_;
};

class CoreHelper : public ::testing::Test {
 protected:
  CoreHelper()
      : data(dir / "data"), bin(testing::make_stand_in_bin(data)), launcher(platform::make_process_launcher()) {
    mixed = testing::free_port();
    // The program makes the log folder before it asks for elevation.
    fs::create_directories(data / "logs");
    config = dir.write(
        "data/config/active.json",
        nlohmann::json{{"inbounds", {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen_port", mixed}}}}}.dump());
  }

  // The helper run directly (and the core's faults). A root helper gives
  // the core a fixed environment: the stand-in then finds its faults beside
  // itself.
  std::unique_ptr<platform::Elevator> elevator(const nlohmann::json& faults = nullptr) {
    std::error_code ec;
    fs::remove(bin / "stand-in-control.json", ec);
    std::vector<std::string> prefix{"env"};
    if (!faults.is_null()) {
      prefix.push_back("STAND_IN_CORE_CONTROL=" + dir.write("control.json", faults.dump()).string());
      std::ofstream(bin / "stand-in-control.json") << faults.dump();
    }
    return platform::make_command_elevator(*launcher, prefix);
  }

  platform::ElevatedLaunch launch(const std::string& core = "sing-box") const {
    return {testing::program_under_test(BREVANTO_BUILT_PROGRAM), bin / core, config, data / "logs", data};
  }
  platform::ElevatedLaunch launch_of(const fs::path& core, const fs::path& log_dir) const {
    return {testing::program_under_test(BREVANTO_BUILT_PROGRAM), core, config, log_dir, data};
  }

  testing::TempDir dir;
  fs::path data, bin, config;
  std::uint16_t mixed = 0;
  std::unique_ptr<platform::ProcessLauncher> launcher;
};

TEST_F(CoreHelper, RunsTheCoreStreamsItsOutputAndStopsItWhenThePipeCloses) {
  auto core = elevator()->start(launch());
  ASSERT_TRUE(core) << core.error();
  const pid_t core_pid = (*core)->core_pid();
  EXPECT_GT(core_pid, 0);
  EXPECT_NE(core_pid, (*core)->helper_pid());
  Lines lines((*core)->take_output());
  // The root helper hands the core the configuration it checked, by its
  // descriptor.
  EXPECT_TRUE(lines.wait_for("stand-in core: argv: sing-box run -c /proc/self/fd/"));
  EXPECT_TRUE(lines.wait_for("sing-box started\n"));
  EXPECT_TRUE(testing::port_listening(mixed));
  EXPECT_TRUE(platform::resident_memory_bytes(core_pid));

  auto status = (*core)->stop();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->text(), "exit status: 0");  // the core's own, after SIGTERM
  EXPECT_FALSE(testing::port_listening(mixed));
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(core_pid); }));
  EXPECT_TRUE(fs::is_empty(data / "logs"));  // the helper writes no file
}

TEST_F(CoreHelper, TheCoreDiesWithItsHelper) {
  auto core = elevator()->start(launch());
  ASSERT_TRUE(core) << core.error();
  const pid_t core_pid = (*core)->core_pid();
  ASSERT_TRUE(testing::process_alive(core_pid));
  ::kill((*core)->helper_pid(), SIGKILL);
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(core_pid); }));
  EXPECT_TRUE(testing::wait_until([&] { return !testing::port_listening(mixed); }));
}

TEST_F(CoreHelper, StatusesOfTheCoreAndOfTheHelperReachTheProgram) {
  // The core's own exit code, with its last words streamed back.
  auto dying = elevator({{"exit_after_ms", 300}, {"exit_code", 3}, {"exit_line", "FATAL[0000] boom"}})->start(launch());
  ASSERT_TRUE(dying) << dying.error();
  Lines lines((*dying)->take_output());
  EXPECT_TRUE(lines.wait_for("FATAL[0000] boom\n"));
  std::optional<platform::ExitStatus> ended;
  EXPECT_TRUE(testing::wait_until([&] { return (ended = (*dying)->try_wait().value_or(std::nullopt)).has_value(); }));
  EXPECT_EQ(ended.value_or(platform::ExitStatus{}).text(), "exit status: 3");

  // A core deaf to SIGTERM is killed by the helper.
  auto stubborn = elevator({{"ignore_sigterm", true}})->start(launch());
  ASSERT_TRUE(stubborn) << stubborn.error();
  Lines started((*stubborn)->take_output());
  ASSERT_TRUE(started.wait_for("sing-box started\n"));  // its SIGTERM is ignored by then
  EXPECT_EQ((*stubborn)->stop(10s).value_or(platform::ExitStatus{}).text(), "exit status: 137");

  // Refusals before any core starts.
  const auto other = data / "bin" / "other";
  fs::copy_file(bin / "sing-box", other);
  auto refused = elevator()->start(launch_of(other, data / "logs"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("core helper exited before the core started (exit status: 4): "))
      << refused.error();
  EXPECT_NE(refused.error().find("refused core executable"), std::string::npos);
  // A core of the right name, but not where our cores are kept.
  fs::create_directories(dir / "elsewhere");
  fs::copy_file(bin / "sing-box", dir / "elsewhere" / "sing-box");
  auto foreign = elevator()->start(launch_of(dir / "elsewhere" / "sing-box", data / "logs"));
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().find("(exit status: 4)"), std::string::npos) << foreign.error();
  EXPECT_NE(foreign.error().find("not one of our cores"), std::string::npos) << foreign.error();
  auto outside = elevator()->start(launch_of(bin / "sing-box", dir / "logs"));
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().find("(exit status: 3)"), std::string::npos) << outside.error();
  EXPECT_FALSE(testing::port_listening(mixed));
}

// The fields of /proc/<pid>/status, by name.
std::map<std::string, std::string> process_status(pid_t pid) {
  std::map<std::string, std::string> fields;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    fields[line.substr(0, colon)] = value;
  }
  return fields;
}

// The environment a process was started with, by name.
std::map<std::string, std::string> process_environment(pid_t pid) {
  std::map<std::string, std::string> env;
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

std::string four_times(unsigned id) {
  const auto text = std::to_string(id);
  return text + "\t" + text + "\t" + text + "\t" + text;
}

// What a root helper leaves of root once the core runs as `account`: the
// core holds the network capabilities alone, the helper nothing at all, and
// the core's environment is the account's, not the caller's.
void expect_dropped_to(platform::ElevatedCore& core, const passwd& account) {
  auto status = process_status(core.core_pid());
  EXPECT_EQ(status["Uid"], four_times(account.pw_uid));
  EXPECT_EQ(status["Gid"], four_times(account.pw_gid));
  // CAP_NET_BIND_SERVICE (10), CAP_NET_ADMIN (12), CAP_NET_RAW (13).
  for (const char* set : {"CapEff", "CapPrm", "CapAmb", "CapInh", "CapBnd"})
    EXPECT_EQ(status[set], "0000000000003400") << set;
  EXPECT_EQ(status["NoNewPrivs"], "1");
  auto helper = process_status(core.helper_pid());
  EXPECT_EQ(helper["Uid"], four_times(account.pw_uid));
  for (const char* set : {"CapEff", "CapPrm", "CapAmb", "CapInh"}) EXPECT_EQ(helper[set], "0000000000000000") << set;
  EXPECT_EQ(helper["NoNewPrivs"], "1");
  EXPECT_EQ(
      process_environment(core.core_pid()),
      (std::map<std::string, std::string>{{"HOME", account.pw_dir},
                                          {"LOGNAME", account.pw_name},
                                          {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                                          {"USER", account.pw_name}}));
}

// A data folder of the test's own (root's) made the account's: a copy of
// the stand-in (a hard link would hand over the built file), owned by it.
void give_to(const fs::path& folder, const passwd& account) {
  for (const char* name : {"sing-box", "xray", "mihomo"}) {
    const auto core = folder / "bin" / name;
    fs::remove(core);
    fs::copy_file(testing::stand_in_core_path(), core);
  }
  ::chown(folder.c_str(), account.pw_uid, account.pw_gid);
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    ::lchown(entry.path().c_str(), account.pw_uid, account.pw_gid);
}

// Run as root with PKEXEC_UID, as pkexec leaves the helper: the core it starts
// is that user's process with the network capabilities and nothing else.
TEST_F(CoreHelper, UnderPkexecTheCoreRunsAsTheUserWithOnlyNetworkCapabilities) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account to act for";
  const passwd account = *nobody;
  // A data folder of root's, outside the account's home: root's is as good
  // as the account's own.
  const auto app = dir / "app";
  fs::create_directories(app / "logs");
  const auto app_bin = testing::make_stand_in_bin(app);
  ::chmod(dir.path().c_str(), 0755);
  const auto inbound = nlohmann::json{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen_port", mixed}};
  const auto app_config = dir.write("app/config/active.json", nlohmann::json{{"inbounds", {inbound}}}.dump());
  // What pkexec would have cleaned, and what a caller may still hand on.
  auto elevator = platform::make_command_elevator(
      *launcher, {"env", "PKEXEC_UID=" + std::to_string(account.pw_uid), "LD_LIBRARY_PATH=/nonexistent-lib",
                  "BREVANTO_CALLERS=1", "HOME=/root"});
  const auto program = testing::program_under_test(BREVANTO_BUILT_PROGRAM);

  auto core = elevator->start({program, app_bin / "sing-box", app_config, app / "logs", app});
  ASSERT_TRUE(core) << core.error();
  {
    Lines lines((*core)->take_output());
    EXPECT_TRUE(lines.wait_for("sing-box started\n"));
    expect_dropped_to(**core, account);
    EXPECT_TRUE(testing::port_listening(mixed));
    EXPECT_TRUE((*core)->stop());  // before the reader waits for the end of the stream
  }

  // A configuration that has the core write where only root may: nothing is
  // written, the core fails as a user's core would.
  const auto target = fs::path("/root") / ("brevanto-helper-" + std::to_string(::getpid()));
  dir.write("app/config/active.json",
            nlohmann::json{{"log", {{"output", target.string()}}}, {"inbounds", {inbound}}}.dump());
  auto refused = elevator->start({program, app_bin / "sing-box", app_config, app / "logs", app});
  ASSERT_TRUE(refused) << refused.error();
  Lines lines((*refused)->take_output());
  EXPECT_TRUE(lines.wait_for("create log output: open " + target.string() + ": Permission denied"));
  std::optional<platform::ExitStatus> ended;
  EXPECT_TRUE(testing::wait_until([&] { return (ended = (*refused)->try_wait().value_or(std::nullopt)).has_value(); }));
  EXPECT_EQ(ended.value_or(platform::ExitStatus{}).text(), "exit status: 1");
  EXPECT_FALSE(fs::exists(target));
  std::error_code ec;
  fs::remove(target, ec);
  (void)(*refused)->stop();
}

// Root that was not asked through pkexec (a root shell that kept a user's
// HOME): the core runs as the data folder's owner, never as root for files
// another account could have put there.
TEST_F(CoreHelper, AsRootWithoutPkexecTheCoreRunsAsTheDataFoldersOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account to act for";
  const passwd account = *nobody;
  give_to(data, account);
  ::chmod(dir.path().c_str(), 0755);
  auto core = elevator()->start(launch());
  ASSERT_TRUE(core) << core.error();
  {
    Lines lines((*core)->take_output());
    EXPECT_TRUE(lines.wait_for("sing-box started\n"));
    expect_dropped_to(**core, account);
    EXPECT_TRUE((*core)->stop());
  }

  // A folder on the way that anyone may write: anyone could have put the
  // core there.
  ::chmod(bin.c_str(), 0777);
  auto refused = elevator()->start(launch());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("(exit status: 4)"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("refused core executable " + (bin / "sing-box").string() + ": " + bin.string() +
                                 " is writable by every user"),
            std::string::npos)
      << refused.error();
  EXPECT_FALSE(testing::port_listening(mixed));
}

// The account's own links into root's folders are followed with the
// account's rights: the refusal is the same whether root's file exists.
TEST_F(CoreHelper, UnderPkexecARefusalTellsNothingOfRootsFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account to act for";
  struct stat root_home{};
  if (::stat("/root", &root_home) != 0 || (root_home.st_mode & S_IXOTH) || !fs::exists("/root/.profile"))
    GTEST_SKIP() << "/root is not root's alone here";
  ::chmod(dir.path().c_str(), 0755);
  fs::remove(bin / "sing-box");
  fs::remove(bin / "xray");
  fs::create_symlink("/root/.profile", bin / "sing-box");
  fs::create_symlink("/root/no-such-file", bin / "xray");
  auto elevator = platform::make_command_elevator(*launcher, {"env", "PKEXEC_UID=" + std::to_string(nobody->pw_uid)});
  const auto refusal = [&](const std::string& core) {
    auto started = elevator->start(launch(core));
    EXPECT_FALSE(started);
    auto text = started ? std::string() : started.error();
    const auto path = (bin / core).string();
    if (const auto at = text.find(path); at != std::string::npos) text.erase(at, path.size());
    return text;
  };
  const auto existing = refusal("sing-box");
  EXPECT_NE(existing.find("(exit status: 4)"), std::string::npos) << existing;
  EXPECT_EQ(existing, refusal("xray"));
}

TEST_F(CoreHelper, DeclinedAndFailedElevationHaveTheirOwnTexts) {
  const auto pkexec_like = [&](int code) {
    return platform::make_command_elevator(
        *launcher,
        {"sh", "-c", "echo 'Error executing command as another user: Not authorized' >&2; exit " + std::to_string(code),
         "sh"});
  };
  auto declined = pkexec_like(126)->start(launch());
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error(), platform::k_elevation_cancelled);
  auto failed = pkexec_like(127)->start(launch());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::string(platform::k_elevation_failed_prefix) +
                                "Error executing command as another user: Not authorized");
  // pkexec with no agent to ask the password, and no terminal.
  auto no_agent =
      platform::make_command_elevator(
          *launcher, {"sh", "-c",
                      "echo 'Error creating textual authentication agent: Error opening current controlling "
                      "terminal for the process (`/dev/tty'\\''): No such device or address' >&2; exit 127",
                      "sh"})
          ->start(launch());
  ASSERT_FALSE(no_agent);
  EXPECT_EQ(no_agent.error(),
            std::string(platform::k_elevation_failed_prefix) + std::string(platform::k_no_authentication_agent));
  // No elevating command on the machine: the user learns which package to install.
  auto missing = platform::make_command_elevator(*launcher, {"brevanto-no-such-pkexec"})->start(launch());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            std::string(platform::k_elevation_failed_prefix) + std::string(platform::k_pkexec_missing));
}

}  // namespace
}  // namespace brevanto::e2e
