// The TUN start through an elevator. The helper here is a small script that
// speaks the helper's side of the conversation (the handshake, the core's
// lines on its stdout, stop on EOF of its stdin); the program's own helper
// mode is checked against the same elevator in the whole-program tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/port_owners.hpp"
#include "runtime/core_process.hpp"
#include "runtime/core_start.hpp"
#include "storage/store_data.hpp"
#include "support/core_run.hpp"
#include "support/sample_store.hpp"
#include "support/stand_in_core.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace brevanto::runtime {
namespace {

using testing::free_port;
namespace fs = std::filesystem;

// $1 program, $2 switch, $3 core, $4 configuration, $5 log folder.
constexpr const char* k_helper_script = R"(
( echo "started $BASHPID"; exec "$3" run -c "$4" 2>&1 ) &
core=$!
( cat >/dev/null; kill -TERM $core 2>/dev/null ) <&0 >/dev/null 2>&1 &
wait $core
)";

// Signal 0 delivers nothing and only asks whether the process can be signalled. An ended process
// still counts as alive until its parent has collected it, so callers poll this.
bool process_alive(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// A file that cannot be opened reads as an empty string, which lets a caller poll a log before it
// exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Routes the TUN start through the script above. Its first subshell prints its own pid and then
// turns into the core with exec, so the pid it reports is the core's. Its second waits for the end
// of stdin and then sends the core SIGTERM.
class ElevatedStart : public ::testing::Test {
 protected:
  ElevatedStart() {
    testing::make_stand_in_bin(dir.path());
    auto owned = std::make_unique<CoreProcessManager>(launcher, std::vector<fs::path>{dir / "bin"});
    // The pointer is taken before ownership moves to the runtime, and is valid as long as the
    // runtime keeps this manager.
    manager = owned.get();
    runtime.processes = std::move(owned);
    // With `bash -c`, the word after the script becomes $0. "helper" fills that place so that the
    // arguments added behind it start at $1.
    elevate_with({"bash", "-c", k_helper_script, "helper"});
    context.data_dir = dir.path();
    context.hosts_file = dir.write("hosts", "");
    store.subscriptions.push_back(testing::url_subscription("s1"));
    store.nodes.push_back(testing::stored_node("s1", "first", "127.0.0.1", 1081));
    store.settings.mixed_port = free_port();
    store.settings.api_port = free_port();
    store.settings.tun_enabled = true;
  }
  // The cores stop first. The variable belongs to the whole test process, so leaving it set would
  // pass this test's faults on to later ones.
  ~ElevatedStart() override {
    runtime_shutdown(runtime);
    unsetenv("STAND_IN_CORE_CONTROL");
  }

  // Tests call this again to swap the elevator before a start. `needed` is captured by value
  // because the callback outlives this call.
  void elevate_with(std::vector<std::string> prefix, bool needed = true) {
    manager->set_elevation({.elevator = platform::make_command_elevator(*launcher, std::move(prefix)),
                            .program = "/usr/bin/brevanto",
                            .needed = [needed] { return needed; },
                            .answer_limit = std::chrono::seconds(10)});
  }

  testing::TempDir dir;
  std::shared_ptr<platform::ProcessLauncher> launcher = platform::make_process_launcher();
  CoreProcessManager* manager = nullptr;
  CoreRuntime runtime;
  CoreStartContext context;
  StoreData store;
};

TEST_F(ElevatedStart, ATunCoreRunsUnderTheHelperWithItsOutputInTheCoreLogAndStopsThroughThePipe) {
  auto status = start_cores(runtime, context, store, false);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(runtime.core.mode, CoreProcessMode::Elevated);
  ASSERT_TRUE(runtime.core.elevated_pid);
  ASSERT_TRUE(runtime.core.pid);
  // The helper is the bash process and the core its child, so the two pids must differ.
  EXPECT_NE(runtime.core.pid, runtime.core.elevated_pid);
  // Both pids are copied out now because stop_cores rewrites runtime.core.
  const auto core_pid = *runtime.core.pid;
  const auto helper_pid = *runtime.core.elevated_pid;
  EXPECT_TRUE(platform::loopback_port_accepting(store.settings.mixed_port));
  // The status' memory figure is the core's own.
  EXPECT_TRUE(status->core_memory_bytes);
  ASSERT_TRUE(runtime.core.log_path);
  // The core's lines pass through the helper's stdout before they reach the log, so they may
  // arrive after the start has returned.
  EXPECT_TRUE(testing::wait_until([&] { return read_file(*runtime.core.log_path).find("sing-box started") != std::string::npos; }));

  ASSERT_TRUE(stop_cores(runtime));
  EXPECT_EQ(runtime.core.state, CoreState::Stopped);
  EXPECT_EQ(runtime.core.mode, CoreProcessMode::None);
  // Once stdin closes, the script's `cat` ends, the core gets SIGTERM, `wait` returns and the
  // helper exits. That chain takes a moment, hence the polling.
  EXPECT_TRUE(testing::wait_until([&] { return !process_alive(core_pid) && !process_alive(helper_pid); }));
  EXPECT_TRUE(platform::loopback_port_free(store.settings.mixed_port));
}

TEST_F(ElevatedStart, ACoreEndingUnderTheHelperIsDiagnosedFromItsStreamedLines) {
  // The delay of 2500 ms lets the start succeed before the core ends. The core inherits the
  // variable through the helper, and setenv copies the value, so the temporary string may go away
  // afterwards.
  setenv("STAND_IN_CORE_CONTROL",
         dir.write("control.json", R"({"exit_after_ms": 2500, "exit_code": 1, "exit_line": "FATAL[0000] start service: tun device busy"})")
             .c_str(),
         1);
  ASSERT_TRUE(start_cores(runtime, context, store, false));
  // The end of the core is noticed when it is polled, so the condition has to poll on each try.
  EXPECT_TRUE(testing::wait_until([&] {
    runtime.processes->poll_core_exit(runtime.core);
    return runtime.core.state == CoreState::Error;
  }));
  ASSERT_TRUE(runtime.core.last_error);
  EXPECT_NE(runtime.core.last_error->find("tun device busy"), std::string::npos) << *runtime.core.last_error;
}

// The fault makes a configuration check fail wherever one is run. A start that fails therefore
// shows that the check ran, and one that succeeds shows that it was skipped.
TEST_F(ElevatedStart, OnlyXrayThroughTheHelperSkipsTheConfigurationCheck) {
  setenv("STAND_IN_CORE_CONTROL", dir.write("control.json", R"({"fail_check": "bad configuration"})").c_str(), 1);
  const auto config = dir.write("config/active.json", R"({"inbounds":[]})");
  for (const auto kind : {CoreKind::Singbox, CoreKind::Xray}) {
    SCOPED_TRACE(std::string(core_kind_text(kind)));
    CoreStartRequest request{.kind = kind,
                             .exe = dir / "bin" / (kind == CoreKind::Xray ? "xray" : "sing-box"),
                             .config = config,
                             .log_dir = dir / "logs",
                             .listen_port = store.settings.mixed_port,
                             .controller_port = store.settings.api_port,
                             .elevated = true};
    // Calls the manager directly with a fixed configuration file, leaving out the configuration
    // that start_cores would build. The stop after it readies the shared core record for the next
    // kind, even if nothing was started.
    auto started = manager->start_core_process(runtime.core, request);
    EXPECT_EQ(started.has_value(), kind == CoreKind::Xray) << (started ? "" : started.error().text);
    (void)manager->stop_core_process(runtime.core);
  }
}

TEST_F(ElevatedStart, ADeclinedOrFailedElevationLeavesNothingRunning) {
  struct Case {
    int status;
    std::string text;
  };
  // pkexec exits with 126 when the user dismisses the dialog and with 127 when it is not
  // authorised or fails. The first gets a fixed text, while the second quotes what was written to
  // stderr.
  const std::vector<Case> cases{
      {126, "已取消管理员授权。TUN 模式需要管理员权限以创建虚拟网卡。"},
      {127, "请求管理员权限失败 (pkexec): Error executing command as another user: Not authorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Both cases write the same stderr line, so only the exit status can account for the different
    // texts.
    elevate_with({"sh", "-c",
                  "echo 'Error executing command as another user: Not authorized' >&2; exit " +
                      std::to_string(c.status),
                  "pkexec"});
    auto status = start_cores(runtime, context, store, false);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), AppError::core(c.text));
    EXPECT_EQ(runtime.core.state, CoreState::Error);
    // The stored error carries the "core error: " prefix, while the returned error keeps its kind
    // apart from its text.
    EXPECT_EQ(runtime.core.last_error, "core error: " + c.text);
    EXPECT_TRUE(platform::loopback_port_free(store.settings.mixed_port));
  }
}

TEST_F(ElevatedStart, AProgramWithNetworkAdministrationRunsTheCoreItself) {
  // The command `false` fails at once, so the start could not succeed if it went through the
  // elevator.
  elevate_with({"false"}, false);
  auto status = start_cores(runtime, context, store, false);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(runtime.core.mode, CoreProcessMode::Child);
}

}  // namespace
}  // namespace brevanto::runtime
