#include "app/core_watchdog.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "app/core_transitions.hpp"
#include "app/rule_apply_wiring.hpp"
#include "app/state.hpp"
#include "app/task_runtime.hpp"
#include "support/core_run.hpp"
#include "support/fake_desktop_shell.hpp"
#include "support/sample_store.hpp"
#include "support/stand_in_core.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace brevanto {
namespace {

using namespace std::chrono_literals;

struct Ticks {
  CoreWatchdog watchdog;
  std::chrono::steady_clock::time_point now{};
  std::uint64_t transitions_ended = 0;

  WatchdogActs look(bool running, CoreState state, std::vector<SidecarState> sidecars = {}, bool transition = false) {
    now += 2s;
    return watchdog.tick({running, transition, state, std::move(sidecars), now, transitions_ended});
  }
};

TEST(CoreWatchdog, AnnouncesChangesOnlyAndRestartsADeadCoreThreeTimesInTenMinutes) {
  Ticks t;
  EXPECT_FALSE(t.look(false, CoreState::Stopped).event);
  EXPECT_EQ(*t.look(true, CoreState::Running).event,
            R"({"running":true,"core_state":"running","sidecar_running":false,"sidecar_kinds":[]})");
  EXPECT_FALSE(t.look(true, CoreState::Running).event);

  for (int crash = 1; crash <= 4; ++crash) {
    auto acts = t.look(false, CoreState::Error);
    EXPECT_TRUE(acts.event);
    EXPECT_EQ(acts.restart_main, crash <= 3) << crash;
    EXPECT_TRUE(t.look(true, CoreState::Running).event);
  }
  // Once the first restart is 600 s old, a crash is restarted again.
  t.now += 600s;
  EXPECT_TRUE(t.look(false, CoreState::Error).restart_main);
}

TEST(CoreWatchdog, AUserStopOrACrashDuringATransitionAsksForNothing) {
  Ticks t;
  t.look(true, CoreState::Running);
  auto stopped = t.look(false, CoreState::Stopped);
  EXPECT_EQ(*stopped.event, R"({"running":false,"core_state":"stopped","sidecar_running":false,"sidecar_kinds":[]})");
  EXPECT_FALSE(stopped.restart_main);
  t.look(true, CoreState::Running);
  EXPECT_FALSE(t.look(false, CoreState::Error, {}, true).restart_main);

  // Between two looks the user stopped the core and a new start failed: the
  // core seen running did not die by itself, and the failure stays as told.
  t.look(true, CoreState::Running);
  t.transitions_ended += 2;
  EXPECT_FALSE(t.look(false, CoreState::Error).restart_main);
  // The same for a sidecar taken down with its runtime's restart.
  const SidecarState xray_up{true, CoreKind::Xray, CoreState::Running};
  t.look(true, CoreState::Running, {xray_up});
  t.transitions_ended += 1;
  EXPECT_FALSE(t.look(true, CoreState::Running, {{false, CoreKind::Xray, CoreState::Error}}).restart_runtime);
}

TEST(CoreWatchdog, ADeadSidecarRestartsTheRunningRuntime) {
  Ticks t;
  const SidecarState xray_up{true, CoreKind::Xray, CoreState::Running};
  const SidecarState xray_dead{false, CoreKind::Xray, CoreState::Error};
  auto up = t.look(true, CoreState::Running, {xray_up});
  EXPECT_EQ(*up.event, R"({"running":true,"core_state":"running","sidecar_running":true,"sidecar_kinds":["xray"]})");
  auto dead = t.look(true, CoreState::Running, {xray_dead});
  EXPECT_TRUE(dead.event);
  EXPECT_TRUE(dead.restart_runtime);
  EXPECT_FALSE(dead.restart_main);
  EXPECT_FALSE(t.look(true, CoreState::Running, {xray_dead}).restart_runtime);
}

// The thread over a real stand-in core, with the rule-apply worker wired as
// the program wires it.
class WatchdogThread : public ::testing::Test, public EventSink {
 protected:
  WatchdogThread() {
    testing::make_stand_in_bin(dir.path());
    state.hosts_file = dir.write("hosts", "");
    app.set_event_sink(this);
    app.set_proxy_control(&runtime_proxy_control());
    attach_rule_apply_queue(app, state);
  }
  ~WatchdogThread() override {
    shutdown_cleanup(state);
    tasks.shutdown(std::chrono::seconds(10));
    app.set_event_sink(nullptr);
  }

  static StoreData store() {
    StoreData data{.settings = default_app_settings()};
    data.subscriptions.push_back(testing::url_subscription("s1"));
    data.nodes.push_back(testing::stored_node("s1", "first", "127.0.0.1", 1081));
    data.settings.mixed_port = testing::free_port();
    data.settings.api_port = testing::free_port();
    return data;
  }

  void emit(std::string_view event, std::string payload) override {
    if (event != "core-status-changed") return;
    auto j = nlohmann::json::parse(payload);
    std::lock_guard lock(mutex);
    events.push_back((j["running"].get<bool>() ? "up " : "down ") + j["core_state"].get<std::string>());
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::optional<std::uint32_t> core_pid() {
    auto rt = state.runtime.lock();
    return rt->core.state == CoreState::Running ? rt->core.pid : std::nullopt;
  }

  testing::TempDir dir;
  AppState state{dir.path(), std::nullopt, store()};
  testing::FakeDesktopShell shell;
  TaskRuntime tasks;
  AppHandle app{shell, tasks};
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST_F(WatchdogThread, RestartsAKilledCoreThreeTimesThenLeavesItAndStopsWithTheQuit) {
  ASSERT_TRUE(start_core_transition(state, std::nullopt, false));
  start_core_watchdog(state, [this](std::string_view e, std::string p) { emit(e, std::move(p)); }, 100ms);
  ASSERT_TRUE(testing::wait_until([&] { return !seen().empty(); }));

  for (int crash = 1; crash <= 4; ++crash) {
    const auto pid = core_pid();
    ASSERT_TRUE(pid) << crash;
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    if (crash <= 3) {
      ASSERT_TRUE(testing::wait_until([&] { return core_pid() && core_pid() != pid; }, 15s)) << crash;
      ASSERT_TRUE(testing::wait_until([&] { return seen().back() == "up running"; })) << crash;
    }
  }
  ASSERT_TRUE(testing::wait_until([&] { return seen().back() == "down error"; }));
  // The fourth crash within ten minutes is left alone.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(core_pid());
  EXPECT_FALSE(state.rule_apply_queue.worker_running());

  // The restarts show as transitions between the deaths and the new runs.
  std::vector<std::string> settled;
  for (auto& e : seen())
    if (e == "up running" || e == "down error") settled.push_back(e);
  const std::vector<std::string> expected{"up running", "down error", "up running", "down error",
                                          "up running", "down error", "up running", "down error"};
  EXPECT_EQ(settled, expected);

  // A quit with the thread running: it ends before the cores go, so the
  // stop is no failure it reports or restarts.
  ASSERT_TRUE(start_core_transition(state, std::nullopt, false));
  ASSERT_TRUE(testing::wait_until([&] { return seen().back() == "up running"; }));
  const auto before = seen().size();
  shutdown_cleanup(state);
  EXPECT_FALSE(core_pid());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(seen().size(), before);
}

TEST_F(WatchdogThread, AStopAndAFailedStartWithinOneLookAreLeftAsTheUserWasTold) {
  ASSERT_TRUE(start_core_transition(state, std::nullopt, false));
  start_core_watchdog(state, [this](std::string_view e, std::string p) { emit(e, std::move(p)); }, 1500ms);
  ASSERT_TRUE(testing::wait_until([&] { return !seen().empty() && seen().back() == "up running"; }));

  // Right after a look: both transitions end well before the next one.
  const auto control = dir.write("control.json", R"({"exit_after_ms": 0, "exit_code": 1, "exit_line": "FATAL[0000] refused"})");
  setenv("STAND_IN_CORE_CONTROL", control.c_str(), 1);
  ASSERT_TRUE(stop_core_transition(state));
  EXPECT_FALSE(start_core_transition(state, std::nullopt, false));
  unsetenv("STAND_IN_CORE_CONTROL");

  ASSERT_TRUE(testing::wait_until([&] { return seen().back() == "down error"; }));
  std::this_thread::sleep_for(3500ms);  // two more looks
  EXPECT_FALSE(core_pid());
  EXPECT_FALSE(state.rule_apply_queue.worker_running());
  EXPECT_EQ(seen().back(), "down error");
}

}  // namespace
}  // namespace brevanto
