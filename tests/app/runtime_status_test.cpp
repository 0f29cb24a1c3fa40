/*
 * Checks what the status calls answer while the runtime is busy, and what the exit clean-up does
 * with the desktop proxy and with background threads. The status tests set the core's state by
 * hand, with no process behind it, and make the cached and the live state differ so that each
 * answer shows where it came from. The clean-up tests call shutdown_cleanup() several times in a
 * row, as it has to bear repetition.
 */
#include "app/runtime_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/background_threads.hpp"

#include "support/temp_dir.hpp"

namespace brevanto {
namespace {

// Passes for a running core without starting a process: only the state and the mode in the runtime
// are set.
struct RunningCore {
  testing::TempDir dir;
  AppState state{dir.path(), std::nullopt, StoreData{.settings = default_app_settings()}};

  RunningCore() {
    // The lock ends with the constructor. If it were kept, the tests could not take the runtime
    // themselves.
    auto rt = state.runtime.lock();
    rt->core.state = CoreState::Running;
    rt->core.mode = runtime::CoreProcessMode::Child;
  }
};

// Nothing refreshes the status here, so the cache must be filled from the start. The clean-up
// tests below rely on the same default port, 2080.
TEST(CurrentProxyStatus, StartsFromTheStoppedRuntime) {
  AppState state("/d", std::nullopt, StoreData{.settings = default_app_settings()});
  const auto cached = cached_proxy_status(state);
  EXPECT_EQ(cached.core_state, CoreState::Stopped);
  EXPECT_EQ(cached.mixed_port, 2080);
}

TEST(CurrentProxyStatus, AnswersTheCacheWhileATransitionOrAHolderIsBusy) {
  RunningCore f;
  // This live read also fills the cache, which the second check then sees.
  auto live = current_proxy_status(f.state);
  EXPECT_TRUE(live.running);
  EXPECT_TRUE(cached_proxy_status(f.state).running);

  // A transition holds the runtime and shows "stopping" meanwhile.
  f.state.core_transition = true;
  // The runtime still says Running, so an answer of Stopping can only come from the cache.
  set_cached_core_state(f.state, CoreState::Stopping);
  EXPECT_EQ(current_proxy_status(f.state).core_state, CoreState::Stopping);
  EXPECT_FALSE(is_core_running(f.state));
  f.state.core_transition = false;

  {
    auto held = f.state.runtime.lock();
    // The reads run in a second thread because this one holds the lock. The flag is clear by now,
    // so it is the held lock alone that sends them to the cache, and they must return without
    // waiting for it.
    std::thread([&] {
      EXPECT_EQ(current_proxy_status(f.state).core_state, CoreState::Stopping);
      EXPECT_EQ(sidecar_snapshot(f.state), std::nullopt);
    }).join();
  }
  {
    // A store edit keeps no reader waiting: the status is the live one.
    auto store = f.state.store.lock();
    std::thread([&] { EXPECT_EQ(current_proxy_status(f.state).core_state, CoreState::Running); }).join();
  }
  EXPECT_EQ(current_proxy_status(f.state).core_state, CoreState::Running);
}

TEST(IsCoreRunning, RefreshesTheCachedState) {
  RunningCore f;
  // The cache still says Stopped at this point, so the Error found in it below was put there by
  // is_core_running().
  f.state.runtime.lock()->core.state = CoreState::Error;
  EXPECT_FALSE(is_core_running(f.state));
  EXPECT_EQ(cached_proxy_status(f.state).core_state, CoreState::Error);
}

TEST(ClearOwnedSystemProxy, SwitchesOffTheProxyLeftAtOurMixedPort) {
  testing::TempDir dir;
  AppState state(dir.path(), std::nullopt, StoreData{.settings = default_app_settings()});
  const auto file = dir.write("desktop.txt", "mode manual\nhttp 127.0.0.1 2080\nsocks 127.0.0.1 2080\n");
  runtime::SystemProxyController controller([file] { return platform::make_file_system_proxy(file); });
  EXPECT_EQ(clear_owned_system_proxy(state, controller), true);
  EXPECT_FALSE(platform::make_file_system_proxy(file)->read()->enabled);
}

}  // namespace
}  // namespace brevanto

namespace brevanto {
namespace {

TEST(ShutdownCleanup, GivesTheProxyBackAndDropsTheRecordOnlyThen) {
  testing::TempDir dir;
  const auto file = dir / "desktop.txt";
  AppState state(dir.path(), std::nullopt, StoreData{.settings = default_app_settings()});
  auto controller = [file] { return platform::make_file_system_proxy(file); };
  {
    // Held for the whole set-up and given up before shutdown_cleanup(), which needs the runtime
    // too.
    auto rt = state.runtime.lock();
    rt->system_proxy_controller = runtime::SystemProxyController(controller);
    ASSERT_TRUE(rt->system_proxy_controller.set("127.0.0.1", 2080));
    rt->system_proxy_set = true;
    runtime::note_proxy_ownership(state.data_dir, 2080, rt->system_proxy_controller);
  }
  ASSERT_TRUE(std::filesystem::exists(runtime::proxy_ownership_path(state.data_dir)));

  // The desktop refuses: the record stays for the next start-up.
  const auto ours = testing::read_file(file);
  // The added line makes the file-backed proxy refuse writes. The saved text puts the file back
  // for the second attempt.
  dir.write("desktop.txt", ours + "fail-write locked\n");
  shutdown_cleanup(state);
  EXPECT_TRUE(state.runtime.lock()->system_proxy_set);
  EXPECT_TRUE(std::filesystem::exists(runtime::proxy_ownership_path(state.data_dir)));

  dir.write("desktop.txt", ours);
  shutdown_cleanup(state);
  // A repeated clean-up finds nothing left to give back and must change nothing.
  shutdown_cleanup(state);
  EXPECT_FALSE(state.runtime.lock()->system_proxy_set);
  EXPECT_FALSE(platform::make_file_system_proxy(file)->read()->enabled);
  EXPECT_FALSE(std::filesystem::exists(runtime::proxy_ownership_path(state.data_dir)));
}

// A lookup that outlives the quit is waited for once: the clean-up runs again
// for each later step of the exit and must not wait again each time.
TEST(ShutdownCleanup, WaitsForAStuckLookupOnceForTheWholeExit) {
  AppState state("/d", std::nullopt, StoreData{.settings = default_app_settings()});
  std::promise<void> release;
  // The thread blocks until release is set, which happens only after the time has been taken.
  start_background_thread([ended = release.get_future().share()] { ended.wait(); });
  const auto began = std::chrono::steady_clock::now();
  for (int step = 0; step < 3; ++step) shutdown_cleanup(state);
  const auto waited = std::chrono::steady_clock::now() - began;
  release.set_value();
  // The bounds tell one wait from two: at 2900 ms or more each, two waits would take at least 5800
  // ms, above the limit of 5500.
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::milliseconds(5500));
  // The thread can end now, so it is joined here and not left to slow the clean-up of a later
  // test.
  EXPECT_TRUE(join_background_threads(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace brevanto
