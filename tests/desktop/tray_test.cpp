/*
 * Drives the tray menu through a fake shell: it builds the menu, clicks items and reads back the
 * labels, marks and pictures set by the refresh. Starting, stopping, restarting and changing the
 * capture mode go through a recording proxy control away from the clicking thread, so those tests
 * poll for the outcome, while copying the environment line and quitting are checked right after
 * the click. A test that needs settings calls manage() before build(); without it the app has no
 * state and the defaults apply.
 */
#include "desktop/tray.hpp"

#include <gtest/gtest.h>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "app/task_runtime.hpp"
#include "desktop/window_ctrl.hpp"
#include "json/parse.hpp"
#include "platform/desktop_shell.hpp"
#include "support/fake_desktop_shell.hpp"
#include "support/recording_proxy_control.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto {
namespace {

using testing::FakeTray;

class Tray : public ::testing::Test {
 protected:
  Tray() { app.set_proxy_control(&proxy); }
  // Runs before the members are destroyed, so background tasks still using the app, the proxy or
  // the shell get up to five seconds to end while these exist.
  ~Tray() override { tasks.shutdown(std::chrono::seconds(5)); }

  // The edit is applied before the state is created, so the first refresh already sees the changed
  // settings.
  void manage(const std::function<void(AppSettings&)>& edit = {}) {
    StoreData data;
    if (edit) edit(data.settings);
    app.manage(std::make_unique<AppState>(dir.path(), std::nullopt, std::move(data)));
  }
  FakeTray& build() {
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(build_tray_menu(app, dir.path() / "tray"));
    return *shell.tray();
  }
  AppSettings settings() { return app.state()->store.read()->settings; }
  std::string label(std::string_view id) { return shell.tray()->state().labels[std::string(id)]; }
  bool checked(std::string_view id) { return shell.tray()->state().checked[std::string(id)]; }
  // The picture set last; there must be one, so call it after a successful build.
  std::string picture() { return shell.tray()->state().pictures.back(); }

  testing::TempDir dir;
  testing::FakeDesktopShell shell;
  testing::RecordingProxyControl proxy;
  TaskRuntime tasks{{1, 2}};
  AppHandle app{shell, tasks};
};

TEST_F(Tray, BuildsTheMenuInOrderWithItsIds) {
  manage();
  const auto& menu = build().options().menu;
  std::vector<std::string> ids;
  // Separators are written as "-" so that one comparison covers their places too.
  for (const auto& e : menu) ids.push_back(e.kind == platform::TrayMenuEntry::Kind::Separator ? "-" : e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"show", "-", "toggle", "restart", "capture", "copy_env", "-", "low_memory",
                                           "-", "quit"}));
  std::vector<std::string> capture;
  // Index 4 is the capture submenu, the fifth entry of the order just checked.
  for (const auto& e : menu[4].children) capture.push_back(e.id);
  EXPECT_EQ(capture, (std::vector<std::string>{"capture_off", "capture_system", "capture_tun"}));
  EXPECT_EQ(shell.tray()->options().tooltip, "Brevanto");
}

TEST(TrayTexts, AreEnglishOnlyForTheLocaleEn) {
  // The whole text is compared without regard to case and without trimming, so "en-US" and " en"
  // both give Chinese. Entry 0 is the label of the show item.
  for (std::string_view en : {"en", "EN", "eN"}) EXPECT_EQ(tray_texts(en)[0], "Open Brevanto") << en;
  for (std::string_view zh : {"en-US", "english", "", "zh", " en"}) EXPECT_EQ(tray_texts(zh)[0], "打开主界面") << zh;
}

TEST_F(Tray, LabelsAndMarksFollowTheSettingsOnEveryRefresh) {
  manage([](AppSettings& s) { s.capture_mode = CaptureMode::Tun, s.unload_ui_on_tray = false; });
  build();
  EXPECT_EQ(label("toggle"), "启动代理");
  EXPECT_EQ(label("capture_tun"), "TUN（全局）");
  EXPECT_TRUE(checked("capture_tun"));
  EXPECT_FALSE(checked("capture_off") || checked("capture_system") || checked("low_memory"));

  {
    // The handle ends with this block, so the edit is finished before refresh_tray reads the
    // store.
    auto store = testing::in_memory_edit(app.state()->store);
    store->settings.locale = "EN";
    store->settings.capture_mode = CaptureMode::Off;
    store->settings.unload_ui_on_tray = true;
  }
  proxy.running = true;
  refresh_tray(app);
  const std::pair<std::string_view, std::string_view> english[] = {
      {"show", "Open Brevanto"},
      {"toggle", "Stop Proxy"},
      {"restart", "Restart Core"},
      {"capture", "Traffic Capture"},
      {"capture_off", "Off"},
      {"capture_system", "System Proxy"},
      {"capture_tun", "TUN (Global)"},
      {"copy_env", "Copy Proxy Env"},
      {"low_memory", "Low-memory Mode"},
      {"quit", "Quit"},
  };
  for (const auto& [id, text] : english) EXPECT_EQ(label(id), text) << id;
  EXPECT_TRUE(checked("capture_off"));
  EXPECT_FALSE(checked("capture_tun"));
  EXPECT_TRUE(checked("low_memory"));
}

TEST_F(Tray, ThePictureShowsTheStyleAndWhetherACoreRuns) {
  manage([](AppSettings& s) { s.tray_icon = TrayIconStyle::FaceId; });
  auto& tray = build();
  EXPECT_EQ(picture(), "brevanto-tray-faceid-idle");
  // The idle picture is sent as a template and the running one is not, so the flag has to change
  // together with the picture.
  EXPECT_TRUE(tray.state().last_picture_template);
  proxy.running = true;
  refresh_tray(app);
  EXPECT_EQ(picture(), "brevanto-tray-faceid-running");
  EXPECT_FALSE(tray.state().last_picture_template);
}

TEST_F(Tray, FallsBackToOtherPicturesWhenOneDoesNotLoad) {
  manage([](AppSettings& s) { s.tray_icon = TrayIconStyle::Ghost; });
  shell.broken_pictures = {"brevanto-tray-ghost-idle"};
  build();
  // Built with the default style's picture; the refresh that follows fails
  // on the broken one and leaves it.
  EXPECT_EQ(shell.tray()->state().pictures, (std::vector<std::string>{"brevanto-tray-badge-idle"}));

  // With the chosen style and the default style both broken, the build is left with the third
  // choice, the fallback picture.
  shell.broken_pictures.insert("brevanto-tray-badge-idle");
  ASSERT_TRUE(build_tray_menu(app, dir.path() / "tray"));
  EXPECT_EQ(shell.tray()->state().pictures, (std::vector<std::string>{"brevanto-tray-fallback"}));

  // A picture that does not load leaves labels as they were too.
  testing::in_memory_edit(app.state()->store)->settings.locale = "en";
  // The style is still Ghost, so this refresh asks for the broken picture again and the Chinese
  // label from the build stays, although the locale is now "en".
  refresh_tray(app);
  EXPECT_EQ(label("quit"), "退出");
}

TEST_F(Tray, ToggleStartsWithTheSystemProxyOrStopsOffTheMainThread) {
  manage();
  auto& tray = build();
  tray.click(tray_item::k_toggle);
  // The label changes in the refresh that follows the transition, so once it reads 停止代理 the call
  // has been recorded and the remaining state can be checked without waiting.
  ASSERT_TRUE(testing::wait_until([&] { return label("toggle") == "停止代理"; }));
  ASSERT_EQ(proxy.calls().size(), 1u);
  EXPECT_EQ(proxy.calls()[0].what, "start with system proxy");
  // The click came from this thread, so the recorded call must carry another thread's id.
  EXPECT_NE(proxy.calls()[0].thread, std::this_thread::get_id()) << "a transition must not hold the window's thread";
  // The mode was Off by default; starting from the tray switches it to System and saves that in
  // the settings.
  EXPECT_EQ(settings().capture_mode, CaptureMode::System);
  EXPECT_TRUE(checked("capture_system"));
  EXPECT_EQ(picture(), "brevanto-tray-badge-running");

  tray.click(tray_item::k_toggle);
  ASSERT_TRUE(testing::wait_until([&] { return label("toggle") == "启动代理"; }));
  EXPECT_EQ(proxy.calls().back().what, "stop");

  tray.click(tray_item::k_restart);
  // A restart leaves the toggle label as it is, so the number of calls is polled instead: start,
  // stop and restart make three.
  ASSERT_TRUE(testing::wait_until([&] { return proxy.calls().size() == 3; }));
  EXPECT_EQ(proxy.calls().back().what, "restart");
}

TEST_F(Tray, ARefusedCaptureChangeLeavesTheMarkOnTheOldMode) {
  manage();
  auto& tray = build();
  proxy.refusal = "内核正在切换，请稍候";
  tray.click(tray_item::k_capture_tun);  // the menu marks the item as it is clicked
  // The mark goes away when the refresh after the refused call sets it from the unchanged
  // settings. Waiting for that also ensures the call has been recorded before it is read.
  ASSERT_TRUE(testing::wait_until([&] { return !checked("capture_tun"); }));
  EXPECT_EQ(proxy.calls().back().what, "capture tun");
  EXPECT_TRUE(checked("capture_off"));
  EXPECT_EQ(settings().capture_mode, CaptureMode::Off);

  proxy.refusal.reset();
  tray.click(tray_item::k_capture_system);
  // The setting changes before the marks are refreshed, hence one wait for each.
  ASSERT_TRUE(testing::wait_until([&] { return settings().capture_mode == CaptureMode::System; }));
  ASSERT_TRUE(testing::wait_until([&] { return checked("capture_system") && !checked("capture_off"); }));
}

TEST_F(Tray, CopyEnvPutsAShellLineForTheMixedPortOnTheClipboard) {
  manage([](AppSettings& s) { s.mixed_port = 7890; });
  auto& tray = build();
  tray.click(tray_item::k_copy_env);
  // Set within the click itself, so no wait is needed. The port is the mixed_port given above.
  EXPECT_EQ(shell.clipboard(), "export ALL_PROXY=\"http://127.0.0.1:7890\"");

  shell.clipboard_error = "clipboard busy";
  ::testing::internal::CaptureStderr();
  // A failed copy ends as one line on stderr, captured from just before the click.
  tray.click(tray_item::k_copy_env);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[brevanto] tray copy env failed: clipboard busy\n");
}

TEST_F(Tray, CopyEnvWithoutAStateUsesTheDefaultPort) {
  // No manage() call came before, so there is no mixed_port to read and 2080 is used.
  build().click(tray_item::k_copy_env);
  EXPECT_EQ(shell.clipboard(), "export ALL_PROXY=\"http://127.0.0.1:2080\"");
}

TEST_F(Tray, LowMemoryClickedTwiceReturnsSettingAndMarkToTheirFirstState) {
  manage([](AppSettings& s) { s.unload_ui_on_tray = true; });
  auto& tray = build();
  // Gives the value in the file, or nothing while the file cannot be parsed. An empty optional
  // equals neither true nor false, so the waits below go on until a readable file holds the
  // expected value.
  auto saved = [&]() -> std::optional<bool> {
    auto store = json::parse_json(dir.read("data/store.json"));
    if (!store) return std::nullopt;
    return store->at("settings").at("unload_ui_on_tray").get<bool>();
  };
  // The store writes its file before the edited copy becomes current, so
  // the file can lead memory for a moment: wait for both.
  tray.click(tray_item::k_low_memory);
  ASSERT_TRUE(testing::wait_until([&] { return saved() == false && !settings().unload_ui_on_tray; }));
  EXPECT_FALSE(checked("low_memory"));
  tray.click(tray_item::k_low_memory);
  ASSERT_TRUE(
      testing::wait_until([&] { return saved() == true && settings().unload_ui_on_tray && checked("low_memory"); }));
}

TEST_F(Tray, ShowAndTheIconBringTheWindowBackAndQuitEndsTheProgram) {
  manage();
  auto& tray = build();
  ASSERT_TRUE(build_startup_main_window(app));
  tray.click(tray_item::k_show);
  EXPECT_TRUE(shell.window().visible);
  hide_main_window(app);
  // A click on the icon itself, which must do the same as the show item.
  tray.activate();
  EXPECT_TRUE(shell.window().visible);
  EXPECT_TRUE(app.state()->ui_visible);

  // Quitting asks the shell to exit with code 0, raises the exiting flag and writes the window
  // size, which is why the file is expected although nothing saved it explicitly.
  tray.click(tray_item::k_quit);
  EXPECT_EQ(shell.exit_requested(), 0);
  EXPECT_TRUE(app.state()->exiting);
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "window_size_pro"));
}

TEST_F(Tray, WithoutAStateTheCoreActionsOnlyRefresh) {
  auto& tray = build();
  // A click on capture_tun or low_memory may mark the item at once. The refresh afterwards has to
  // set the marks back to the defaults, with Off as the capture mode.
  for (auto id : {tray_item::k_toggle, tray_item::k_restart, tray_item::k_capture_tun, tray_item::k_low_memory}) {
    tray.click(id);
  }
  EXPECT_TRUE(proxy.calls().empty());
  EXPECT_TRUE(checked("capture_off"));
  EXPECT_FALSE(checked("capture_tun"));
  EXPECT_FALSE(checked("low_memory"));
}

TEST(BuildTrayMenu, AnswersTheShellsRefusal) {
  // The headless shell refuses a tray. Its error text must come through unchanged, and the tray
  // must not count as shown.
  auto shell = platform::make_headless_shell();
  TaskRuntime tasks{{1, 1}};
  AppHandle app{*shell, tasks};
  auto built = build_tray_menu(app, "/nonexistent");
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "no tray without a display");
  EXPECT_FALSE(tray_shown(app));
}

}  // namespace
}  // namespace brevanto
