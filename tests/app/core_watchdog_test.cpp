#include "app/core_watchdog.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "app/core_transitions.hpp"
#include "app/mode_transitions.hpp"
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

TEST(CoreWatchdog, AnnouncesChangesOnly) {
  CoreWatchdog watchdog;
  const SidecarState xray_up{true, CoreKind::Xray, CoreState::Running};
  const SidecarState xray_dead{false, CoreKind::Xray, CoreState::Error};
  struct Step {
    WatchdogLook look;
    std::optional<std::string> event;
  };
  const Step steps[] = {
      {{false, CoreState::Stopped, {}}, std::nullopt},
      {{true, CoreState::Running, {}},
       R"({"running":true,"core_state":"running","sidecar_running":false,"sidecar_kinds":[]})"},
      {{true, CoreState::Running, {}}, std::nullopt},
      {{true, CoreState::Running, {xray_up}},
       R"({"running":true,"core_state":"running","sidecar_running":true,"sidecar_kinds":["xray"]})"},
      {{true, CoreState::Running, {xray_dead}},
       R"({"running":true,"core_state":"running","sidecar_running":false,"sidecar_kinds":[]})"},
      {{false, CoreState::Error, {}},
       R"({"running":false,"core_state":"error","sidecar_running":false,"sidecar_kinds":[]})"},
      {{false, CoreState::Stopped, {}},
       R"({"running":false,"core_state":"stopped","sidecar_running":false,"sidecar_kinds":[]})"},
      {{false, CoreState::Stopped, {}}, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(watchdog.look(steps[i].look), steps[i].event);
  }
}

// Each core has a budget of its own: 3 restarts whose times lie within the
// last 600 s.
TEST(CoreWatchdog, RestartsEachCoresExitsThreeTimesInTenMinutes) {
  CoreWatchdog watchdog;
  std::chrono::steady_clock::time_point now{};
  const runtime::CoreExit main{CoreKind::Singbox, false};
  const runtime::CoreExit xray{CoreKind::Xray, true};
  const runtime::CoreExit mihomo{CoreKind::Mihomo, true};
  for (int exit = 1; exit <= 4; ++exit) {
    SCOPED_TRACE(exit);
    now += 1s;
    const auto acts = watchdog.exited(main, now);
    EXPECT_EQ(acts.restart_main, exit <= 3);
    EXPECT_FALSE(acts.restart_runtime);
    EXPECT_EQ(watchdog.exited(xray, now).restart_runtime, exit <= 3);
  }
  const auto other_sidecar = watchdog.exited(mihomo, now);
  EXPECT_TRUE(other_sidecar.restart_runtime);
  EXPECT_FALSE(other_sidecar.restart_main);
  // Once the first restart is 600 s old, an exit is restarted again.
  now += 597s;
  EXPECT_TRUE(watchdog.exited(main, now).restart_main);
  EXPECT_FALSE(watchdog.exited(main, now).restart_main);
}

// A start nobody waited on that failed pays from the main core's budget,
// like an exit; once it is spent, the watchdog says the core stays down.
TEST(CoreWatchdog, AFailedUnseenStartCountsAgainstTheMainCoresBudget) {
  CoreWatchdog watchdog;
  std::chrono::steady_clock::time_point now{};
  EXPECT_TRUE(watchdog.exited({CoreKind::Singbox, false}, now).restart_main);
  EXPECT_TRUE(watchdog.exited({CoreKind::Xray, true}, now).restart_runtime);
  for (int failure = 1; failure <= 3; ++failure) {
    SCOPED_TRACE(failure);
    now += 1s;
    const auto acts = watchdog.start_failed("sing-box failed to start", now);
    EXPECT_EQ(acts.restart_main, failure <= 2);
    EXPECT_EQ(acts.main_limit_hit, failure == 3);
    EXPECT_FALSE(acts.restart_runtime);
  }
  EXPECT_TRUE(watchdog.exited({CoreKind::Singbox, false}, now).main_limit_hit);
  EXPECT_TRUE(watchdog.exited({CoreKind::Xray, true}, now).restart_runtime);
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
  // The watchdog's thread calls this fixture's emit until it is stopped:
  // stopped here, before the fixture's destruction begins.
  void TearDown() override {
    shutdown_cleanup(state);
    tasks.shutdown(std::chrono::seconds(10));
  }
  ~WatchdogThread() override { app.set_event_sink(nullptr); }

  static StoreData store() {
    StoreData data{.settings = default_app_settings()};
    data.subscriptions.push_back(testing::url_subscription("s1"));
    data.nodes.push_back(testing::stored_node("s1", "first", "127.0.0.1", 1081));
    data.nodes.push_back(testing::stored_node("s1", "second", "127.0.0.1", 1082));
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
  // At the program's own interval: whether a core comes back must not
  // depend on where its looks fall.
  void start_watchdog() {
    start_core_watchdog(state, [this](std::string_view e, std::string p) { emit(e, std::move(p)); });
  }
  // The core log's runs that ended: each writes its panic once.
  std::size_t runs_ended() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(dir / "logs", ec)) {
      const auto text = testing::read_file(f.path());
      for (auto at = text.find("panic: "); at != std::string::npos; at = text.find("panic: ", at + 1)) ++n;
    }
    return n;
  }

  testing::TempDir dir;
  AppState state{dir.path(), std::nullopt, store()};
  testing::FakeDesktopShell shell;
  TaskRuntime tasks;
  AppHandle app{shell, tasks};
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST_F(WatchdogThread, ACoreThatEndsByItselfIsRestartedThreeTimesThenLeftDownNamingItsCrash) {
  // Every run ends 1 s after its start: after an info line that mentions a
  // failure, with a panic whose stack names an errors.go.
  const auto control = dir.write("control.json", R"({"exit_after_ms": 1000, "exit_code": 2,
      "stdout_lines": ["INFO[0000] inbound/mixed[mixed-in]: connection failed: EOF"],
      "exit_line": "panic: runtime error: index out of range [3] with length 3\n\ngoroutine 41 [running]:\nmain.handle()\n\t/src/errors.go:12 +0x1d"})");
  testing::set_stand_in_faults(dir.path() / "bin", control);
  start_watchdog();
  ASSERT_TRUE(start_core_transition(state, std::nullopt, false));
  ASSERT_TRUE(testing::wait_until([&] { return runs_ended() == 4; }, 20s)) << runs_ended();
  ASSERT_TRUE(testing::wait_until([&] { return seen().back() == "down error"; }));
  // The fourth exit within ten minutes is left alone.
  std::this_thread::sleep_for(1500ms);
  testing::set_stand_in_faults(dir.path() / "bin", std::nullopt);
  EXPECT_EQ(runs_ended(), 4);
  EXPECT_FALSE(core_pid());
  EXPECT_FALSE(state.rule_apply_queue.worker_running());
  const auto error = current_proxy_status(state).error.value_or("");
  EXPECT_TRUE(error.starts_with("panic: runtime error: index out of range [3] with length 3")) << error;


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

// Real kills at moments spread over the watchdog's 2 s period, each after
// the user's start or node choice: every one is brought back.
struct KillCase {
  const char* after;  // "Start" or "NodeChoice"
  std::vector<std::chrono::milliseconds> delays;
};

class WatchdogKills : public WatchdogThread, public ::testing::WithParamInterface<KillCase> {};

TEST_P(WatchdogKills, BringsBackEveryKillWhateverCameJustBefore) {
  start_watchdog();
  ASSERT_TRUE(start_core_transition(state, std::nullopt, false));
  const std::string ids[] = {state.store.read()->nodes.at(0).node.id, state.store.read()->nodes.at(1).node.id};
  int choice = 0;
  for (const auto delay : GetParam().delays) {
    SCOPED_TRACE(delay.count());
    if (std::string_view(GetParam().after) == "Start") {
      ASSERT_TRUE(stop_core_transition(state));
      ASSERT_TRUE(start_core_transition(state, std::nullopt, false));
    } else {
      auto chosen = apply_node_selection(state, ids[++choice % 2], true, true);
      ASSERT_TRUE(chosen) << chosen.error();
      ASSERT_TRUE(chosen->switched_live);
    }
    const auto pid = core_pid();
    ASSERT_TRUE(pid);
    std::this_thread::sleep_for(delay);
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
    ASSERT_TRUE(testing::wait_until(
        [&] {
          auto now = core_pid();
          return now && now != pid && !state.core_transition.load() && !state.rule_apply_queue.worker_running();
        },
        15s));
    EXPECT_EQ(state.store.read()->settings.current_node_id, ids[choice % 2]);
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, WatchdogKills,
                         ::testing::Values(KillCase{"Start", {100ms, 300ms, 1000ms}}, KillCase{"Start", {1900ms, 2500ms}},
                                           KillCase{"NodeChoice", {100ms, 300ms, 1000ms}},
                                           KillCase{"NodeChoice", {1900ms, 2500ms}}),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                           std::string name = std::string("After") + info.param.after;
                           for (const auto delay : info.param.delays) name += "_" + std::to_string(delay.count()) + "ms";
                           return name;
                         });

TEST_F(WatchdogThread, AStopOrAFailedStartIsLeftAsTheUserWasTold) {
  start_watchdog();
  ASSERT_TRUE(start_core_transition(state, std::nullopt, false));
  ASSERT_TRUE(testing::wait_until([&] { return !seen().empty() && seen().back() == "up running"; }));

  // A stop, then a start whose core dies while it starts.
  const auto control = dir.write("control.json", R"({"exit_after_ms": 0, "exit_code": 1, "exit_line": "FATAL[0000] refused"})");
  testing::set_stand_in_faults(dir.path() / "bin", control);
  ASSERT_TRUE(stop_core_transition(state));
  EXPECT_FALSE(start_core_transition(state, std::nullopt, false));
  testing::set_stand_in_faults(dir.path() / "bin", std::nullopt);
  ASSERT_TRUE(testing::wait_until([&] { return seen().back() == "down error"; }));

  // A crash the user answers with a stop before it is brought back.
  ASSERT_TRUE(start_core_transition(state, std::nullopt, false));
  const auto pid = core_pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
  ASSERT_TRUE(stop_core_transition(state));

  std::this_thread::sleep_for(2500ms);  // a look and the worker's quiet period
  EXPECT_FALSE(core_pid());
  EXPECT_FALSE(state.rule_apply_queue.worker_running());
  EXPECT_EQ(current_proxy_status(state).core_state, CoreState::Stopped);
}

// Recovery cases: each ends once a core other than the one before runs
// again and nothing more is under way.
class WatchdogRecovery : public WatchdogThread {
 protected:
  bool comes_back(std::optional<std::uint32_t> before) {
    return testing::wait_until(
        [&] {
          auto now = core_pid();
          return now && now != before && !state.core_transition.load() && !state.rule_apply_queue.worker_running();
        },
        20s);
  }
};

// A restart nobody waited on whose core dies in its own start, the
// watchdog's or a queued re-application's, is tried again: the core comes
// back on the next run.
TEST_F(WatchdogRecovery, ARestartWhoseCoreDiesInItsStartIsTriedAgain) {
  start_watchdog();
  ASSERT_TRUE(start_core_transition(state, std::nullopt, false));
  const std::pair<const char*, std::function<void(std::uint32_t)>> triggers[] = {
      {"the watchdog's", [](std::uint32_t pid) { ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0); }},
      {"a re-application's", [this](std::uint32_t) { state.rule_apply_queue.queue_rule_apply(); }},
  };
  for (const auto& [name, trigger] : triggers) {
    SCOPED_TRACE(name);
    // The next run never takes its port and ends 200 ms after its start.
    std::filesystem::remove(dir / "bin/stand-in-control.json.runs");
    dir.write("bin/stand-in-control.json", R"({"no_listen": true, "exit_after_ms": 200, "faulty_runs": 1})");
    const auto pid = core_pid();
    ASSERT_TRUE(pid);
    trigger(*pid);
    ASSERT_TRUE(comes_back(pid));
    EXPECT_EQ(testing::read_file(dir / "bin/stand-in-control.json.runs"), "2");
  }
  testing::set_stand_in_faults(dir / "bin", std::nullopt);
}

// Once the budget is spent the core stays down, and the status says why
// after what ended it; a start of the user's settles it.
TEST_F(WatchdogRecovery, ASpentBudgetIsNamedInTheStatusUntilTheNextStart) {
  start_watchdog();
  ASSERT_TRUE(start_core_transition(state, std::nullopt, false));
  const auto pid = core_pid();
  ASSERT_TRUE(pid);
  dir.write("bin/stand-in-control.json", R"({"no_listen": true, "exit_after_ms": 100})");
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
  ASSERT_TRUE(testing::wait_until(
      [&] { return current_proxy_status(state).error.value_or("").find("start-limit-hit") != std::string::npos; },
      30s))
      << current_proxy_status(state).error.value_or("");
  testing::set_stand_in_faults(dir / "bin", std::nullopt);
  ASSERT_TRUE(testing::wait_until([&] { return !state.rule_apply_queue.worker_running(); }));
  std::this_thread::sleep_for(2500ms);  // a look and the worker's quiet period: nothing more is tried
  EXPECT_FALSE(core_pid());
  const auto status = current_proxy_status(state);
  EXPECT_EQ(status.core_state, CoreState::Error);
  const auto error = status.error.value_or("");
  EXPECT_TRUE(error.ends_with("; " + restart_limit_text())) << error;

  auto started = start_core_transition(state, std::nullopt, false);
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(current_proxy_status(state).error);
}

// Where no end is told as it happens (no exit watch for the core), the
// watchdog's look at the process notices it, and the core comes back.
TEST_F(WatchdogRecovery, WithoutAnExitWatchAKilledCoreIsFoundByLookingAndComesBack) {
  start_watchdog();
  ASSERT_TRUE(start_core_transition(state, std::nullopt, false));
  runtime::process_manager_of(*state.runtime.lock())->stop_following_exits();
  for (int kill = 0; kill < 2; ++kill) {
    SCOPED_TRACE(kill);
    const auto pid = core_pid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
    ASSERT_TRUE(comes_back(pid));
  }
}

}  // namespace
}  // namespace brevanto
