#include "app/core_watchdog.hpp"

#include <gtest/gtest.h>

namespace brevanto {
namespace {

using namespace std::chrono_literals;

struct Ticks {
  CoreWatchdog watchdog;
  std::chrono::steady_clock::time_point now{};

  WatchdogActs look(bool running, CoreState state, std::vector<SidecarState> sidecars = {}, bool transition = false) {
    now += 2s;
    return watchdog.tick({running, transition, state, std::move(sidecars), now});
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

}  // namespace
}  // namespace brevanto
