/*
 * Takes the main window through its life on a fake shell: built, shown, closed to the tray or
 * quit, with its size, theme and icons. World holds the shell, the task runtime, the app and a
 * temporary folder. Tests put the mode and size files below that folder before calling the window
 * code, then read the window's state or the shell's log of calls. Where a test needs settings,
 * manage() has to run before the window is built.
 */
#include "desktop/window_ctrl.hpp"

#include <gtest/gtest.h>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "app/task_runtime.hpp"
#include "desktop/tray.hpp"
#include "desktop/window_look.hpp"
#include "platform/desktop_shell.hpp"
#include "support/fake_desktop_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto {
namespace {

using platform::LogicalPosition;
using platform::LogicalSize;
using platform::WindowEvent;

// One running program as the window code sees it.
struct World {
  World() = default;
  // Background tasks may still use the app and the shell, so they are ended before the members are
  // destroyed.
  ~World() { tasks.shutdown(std::chrono::seconds(5)); }

  void manage(const std::function<void(AppSettings&)>& edit = {}) {
    StoreData data;
    if (edit) edit(data.settings);
    app.manage(std::make_unique<AppState>(dir.path(), std::nullopt, std::move(data)));
  }
  // The window and tray as start-up leaves them, shown.
  void start() {
    // A failed ASSERT here leaves start() alone; the calling test goes on after it.
    ASSERT_TRUE(build_startup_main_window(app));
    ASSERT_TRUE(build_tray_menu(app, dir.path() / "tray"));
    show_main_window(app);
  }
  bool ui_visible() { return app.state()->ui_visible.load(); }

  testing::TempDir dir;
  testing::FakeDesktopShell shell;
  TaskRuntime tasks{{1, 2}};
  AppHandle app{shell, tasks};
};

TEST(OnWindowEvent, ClosingFollowsCloseToTrayAndTheTrayHost) {
  struct Case {
    std::string_view name;
    bool with_state, close_to_tray, unload, tray_host;
    std::string_view outcome;
  };
  // Without a tray host the window is minimised even though close_to_tray is on. In the last case
  // no settings can be read, so its close_to_tray and unload values have no effect and the window
  // is hidden, not destroyed.
  const Case cases[] = {
      {"to the tray", true, true, false, true, "hidden"},
      {"to the tray, dropping the page", true, true, true, true, "destroyed"},
      {"no tray host shows the icon", true, true, true, false, "minimized"},
      {"close_to_tray off quits", true, false, false, true, "quit"},
      {"no state yet: to the tray", false, true, true, true, "hidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.shell.tray_host_present = c.tray_host;
    if (c.with_state)
      w.manage([&](AppSettings& s) { s.close_to_tray = c.close_to_tray, s.unload_ui_on_tray = c.unload; });
    w.start();
    on_window_event(w.app, WindowEvent{WindowEvent::CloseRequested{}});

    const auto window = w.shell.window();
    const auto calls = w.shell.calls();
    if (c.outcome == "hidden") {
      // An id of 0 means that no window exists; a hidden window keeps its id.
      EXPECT_NE(window.id, 0u);
      EXPECT_FALSE(window.visible);
    } else if (c.outcome == "destroyed") {
      EXPECT_EQ(window.id, 0u);
      EXPECT_EQ(calls.back(), "destroy");
    } else if (c.outcome == "minimized") {
      EXPECT_TRUE(window.visible && window.minimized);
      // It must not be hidden on the way either: with no icon on screen the user could not bring
      // it back.
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "hide"), 0);
    }
    if (c.outcome == "quit") {
      EXPECT_EQ(w.shell.exit_requested(), 0);
      EXPECT_TRUE(w.app.state()->exiting.load());
    } else {
      EXPECT_FALSE(w.shell.exit_requested());
    }
    // ui_visible() goes through the state, so it may be called only in cases that have one.
    if (c.with_state) {
      EXPECT_EQ(w.dir.read("data/window_size_pro"), "960 720 0 0");  // written on the way to the tray, and on quit
      if (c.outcome != "quit") EXPECT_FALSE(w.ui_visible());
    }
  }
}

TEST(ShowMainWindow, RebuildsADroppedWindowInTheSavedSizeAndPlaceOfTheMode) {
  World w;
  w.manage();
  w.dir.write("data/ui_mode", "simple");
  w.dir.write("data/window_size_simple", "500 600 100 120");
  // No window was built before, so this call builds it from the files: 500 by 600 at (100, 120),
  // with the minimum size of the simple mode.
  show_main_window(w.app);
  auto window = w.shell.window();
  EXPECT_EQ(window.built.size, (LogicalSize{500, 600}));
  EXPECT_EQ(window.built.min_size, (LogicalSize{320, 480}));
  EXPECT_EQ(window.built.position, (LogicalPosition{100, 120}));
  EXPECT_TRUE(window.visible);
  EXPECT_TRUE(window.caption.has_value());
  // The caption colour and the icons are set before the window is shown, so it does not appear
  // without them.
  EXPECT_EQ(w.shell.calls(), (std::vector<std::string>{"build", "caption", "icons", "show"}));
  EXPECT_TRUE(w.ui_visible());

  struct Case {
    std::string_view name, mode;
    std::optional<std::string_view> file;
    LogicalSize size;
    std::optional<LogicalPosition> position;
  };
  // An empty position stands for a centred window. A place off screen costs the position alone;
  // the saved size is still used.
  const Case cases[] = {
      {"saved place off every monitor: centred", "simple", "500 600 5000 5000", LogicalSize{500, 600}, std::nullopt},
      {"simple without a saved size", "simple", std::nullopt, LogicalSize{420, 720}, std::nullopt},
      {"pro without a saved size", "pro", std::nullopt, LogicalSize{960, 720}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the next call would show the existing window and build nothing.
    ASSERT_TRUE(w.shell.destroy_main_window());
    // The folder is shared by the cases. A file left from the one before would give "simple
    // without a saved size" the size 500 by 600 instead of 420 by 720.
    std::filesystem::remove(w.dir / "data" / ("window_size_" + std::string(c.mode)));
    if (c.file) w.dir.write("data/window_size_" + std::string(c.mode), *c.file);
    w.dir.write("data/ui_mode", c.mode);
    show_main_window(w.app);
    window = w.shell.window();
    EXPECT_EQ(window.built.size, c.size);
    EXPECT_EQ(window.built.position, c.position);
  }
}

TEST(ShowMainWindow, AFailedBuildIsReportedAndStillCountsAsShown) {
  World w;
  w.manage();
  // Cleared first, so that a true value afterwards can come only from the failed show.
  w.app.state()->ui_visible = false;
  w.shell.build_error = "refused";
  ::testing::internal::CaptureStderr();
  show_main_window(w.app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[brevanto] recreate main window failed: refused\n");
  EXPECT_TRUE(w.ui_visible());
}

TEST(SaveWindowSize, WritesLogicalPixelsAndNothingWhileMaximised) {
  World w;
  w.manage();
  // At scale 2 the window covers 1920 by 1440 physical pixels, so a file holding 960 720 proves
  // that logical values are written. The half pixel in the position must survive too.
  w.shell.scale = 2;
  ASSERT_TRUE(build_startup_main_window(w.app));
  w.shell.move_main_window({100, 50.5});
  save_window_size(w.app);
  EXPECT_EQ(w.dir.read("data/window_size_pro"), "960 720 100 50.5");

  // The new size plays the part of the maximised one; saving it would lose the size to return to.
  w.shell.maximized = true;
  ASSERT_TRUE(w.shell.set_size({1500, 900}));
  save_window_size(w.app);
  EXPECT_EQ(w.dir.read("data/window_size_pro"), "960 720 100 50.5");  // the size before maximising stays
}

TEST(BuildStartupMainWindow, SizesTheWindowForTheStoredModeBeforeItIsShown) {
  World w;
  w.manage();
  w.dir.write("data/ui_mode", "simple");
  // The sizes are read from what the window was built with, so a resize after building would not
  // satisfy this test.
  ASSERT_TRUE(build_startup_main_window(w.app));
  auto built = w.shell.window().built;
  EXPECT_EQ(built.size, (LogicalSize{420, 720}));
  EXPECT_EQ(built.min_size, (LogicalSize{320, 480}));
}

TEST(RestoreMainWindowGeometry, AppliesTheSavedSizeAndAPlaceOnScreen) {
  World w;
  w.manage();
  ASSERT_TRUE(build_startup_main_window(w.app));
  // The number of calls so far; an equal number after the restore shows that the shell was not
  // touched at all.
  const auto built = w.shell.calls().size();
  restore_main_window_geometry(w.app);
  EXPECT_EQ(w.shell.calls().size(), built) << "no saved size: the window keeps its definition";

  w.dir.write("data/window_size_pro", "1200 800 300 200");
  restore_main_window_geometry(w.app);
  auto window = w.shell.window();
  // The minimum comes from the pro mode and not from the file.
  EXPECT_EQ(window.min_size, (LogicalSize{960, 720}));
  EXPECT_EQ(window.size, (LogicalSize{1200, 800}));
  EXPECT_EQ(window.position, (LogicalPosition{300, 200}));

  // At x = -3000 a window 1200 wide ends at -1800, which is on no monitor, so it is centred
  // instead of moved there.
  w.dir.write("data/window_size_pro", "1200 800 -3000 200");
  restore_main_window_geometry(w.app);
  EXPECT_EQ(w.shell.calls().back(), "center");
}

TEST(ApplyWindowTheme, SetsTheFrameAndTheTitleBarFromTheSettings) {
  World w;
  w.manage([](AppSettings& s) { s.theme = "aerospace", s.accent = "blue"; });
  ASSERT_TRUE(build_startup_main_window(w.app));
  EXPECT_TRUE(w.shell.window().built.dark);
  // The window was built dark from "aerospace". The setting changes while it is open, and
  // apply_window_theme must read it afresh.
  testing::in_memory_edit(w.app.state()->store)->settings.theme = "day";
  apply_window_theme(w.app);
  auto window = w.shell.window();
  EXPECT_FALSE(window.dark);
  EXPECT_EQ(window.background, window_background(false));
  EXPECT_EQ(window.caption, caption_color("accent", "blue", false));

  // Until now the caption followed the blue accent; a hex glow colour takes its place.
  testing::in_memory_edit(w.app.state()->store)->settings.glow_color = "#FF0000";
  apply_window_caption_color(w.app);
  EXPECT_EQ(w.shell.window().caption, caption_color("#FF0000", "blue", false));
}

TEST(ApplyWindowIcons, SendsIconsOncePerWindowAndScale) {
  World w;
  w.manage();
  ASSERT_TRUE(build_startup_main_window(w.app));
  // Counts over the whole log, so icons sent to an earlier window are included.
  auto icon_calls = [&] {
    const auto calls = w.shell.calls();
    return std::count(calls.begin(), calls.end(), "icons");
  };
  EXPECT_EQ(icon_calls(), 1);
  // Building has sent the icons already. Focus events at the same scale must not send them again.
  on_window_event(w.app, WindowEvent{WindowEvent::Focused{true}});
  on_window_event(w.app, WindowEvent{WindowEvent::Focused{true}});
  EXPECT_EQ(icon_calls(), 1);
  // The shell's own scale and the event are kept in step, both at 2.
  w.shell.scale = 2;
  on_window_event(w.app, WindowEvent{WindowEvent::ScaleFactorChanged{2}});
  EXPECT_EQ(icon_calls(), 2);
  ASSERT_TRUE(w.shell.destroy_main_window());
  show_main_window(w.app);  // a new window needs its own
  EXPECT_EQ(icon_calls(), 3);
}

TEST(SettleStartupWindow, SilentStartHidesOnlyWhereATrayCanBringItBack) {
  struct Case {
    std::string_view name;
    bool show, tray_host;
    bool visible, minimized;
  };
  // Starting silently without a tray host leaves the window visible but minimised, so it can still
  // be reached.
  const Case cases[] = {
      {"shown", true, false, true, false},
      {"silent, in the tray", false, true, false, false},
      {"silent without a tray host: minimised", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.shell.tray_host_present = c.tray_host;
    w.manage();
    ASSERT_TRUE(build_startup_main_window(w.app));
    ASSERT_TRUE(build_tray_menu(w.app, w.dir.path() / "tray"));
    settle_startup_window(w.app, c.show);
    EXPECT_EQ(w.shell.window().visible, c.visible);
    EXPECT_EQ(w.shell.window().minimized, c.minimized);
    // The flag follows the request to show and not the shell's visible state: in the minimised
    // case the window is visible while ui_visible is false.
    EXPECT_EQ(w.ui_visible(), c.show);
  }
}

}  // namespace
}  // namespace brevanto
