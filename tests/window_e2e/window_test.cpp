// The program with its window: the page shows, closing follows
// `close_to_tray` (Ctrl+Q quits whatever it says), and a second launch brings a hidden window back.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "desktop_window.hpp"

namespace brevanto::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(DesktopWindow, ShowsThePageAndComesBackFromTheTrayOnASecondLaunch) {
  ASSERT_TRUE(x->act_as_tray_host());
  XClient::WindowId window = 0;
  auto p = start_shown(window);
  ASSERT_TRUE(p && window);

  std::optional<Screenshot> shot;
  const bool painted = wait_until(
      [&] {
        shot = x->screenshot(window);
        return shot && shot->distinct_colors() >= 16;
      },
      20s);
  EXPECT_TRUE(painted) << "the window stays blank: " << (shot ? shot->distinct_colors() : 0) << " colours";
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width, 960);
  EXPECT_EQ(shot->height, 720);
  EXPECT_EQ(logs().find("secret"), std::string::npos) << "the secret must reach the page only by the injected script";

  // close_to_tray is on by default: the window goes (with low-memory mode,
  // also on by default, the page with it) and the program stays.
  ASSERT_TRUE(x->request_close(window));
  EXPECT_TRUE(wait_until([&] { return !shown_window(); }, 10s));
  EXPECT_TRUE(still_running(*p)) << logs();
  EXPECT_EQ(read_file(root / "data" / "data" / "window_size_pro"), "960 720 480 180");

  auto [status, output] = run_program(launch());
  EXPECT_EQ(status, 0) << "the second launch hands over and ends";
  EXPECT_TRUE(wait_until([&] { return shown_window().has_value(); }, 20s)) << logs();
  EXPECT_TRUE(wait_until([&] { return pages_loaded() >= 2; }, 60s)) << "the page is built anew\n" << logs();

  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0) << logs();
}

TEST_F(DesktopWindow, ASimpleModeWindowMapsAtTheSimpleSize) {
  std::filesystem::create_directories(root / "data" / "data");
  std::ofstream(root / "data" / "data" / "ui_mode") << "simple";
  auto p = ProgramProcess::start(launch());
  ASSERT_TRUE(p);
  // Read in the same step that sees it mapped: the page, once it runs, sizes
  // the window for the mode of its own storage (empty here, so pro).
  std::optional<std::pair<int, int>> mapped_at;
  ASSERT_TRUE(wait_until(
      [&] {
        if (auto w = shown_window()) mapped_at = x->size(*w);
        return mapped_at.has_value();
      },
      60s))
      << logs();
  EXPECT_EQ(mapped_at, (std::pair{420, 720}));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0) << logs();
}

TEST_F(DesktopWindow, WithoutATrayHostClosingMinimisesAndCtrlQQuits) {
  XClient::WindowId window = 0;
  auto p = start_shown(window);
  ASSERT_TRUE(p && window);
  EXPECT_NE(logs().find("no tray host shows the icon"), std::string::npos) << logs();

  x->listen_for_minimize_requests();
  ASSERT_TRUE(x->request_close(window));
  EXPECT_TRUE(x->saw_minimize_request(window, 10s));
  EXPECT_TRUE(x->is_viewable(window)) << "never hidden: nothing could bring it back";
  EXPECT_TRUE(still_running(*p));

  // The keyboard's way out, with close-to-tray still on: typed into the
  // page, where a plain q stays the page's.
  ASSERT_TRUE(x->focus(window));
  x->keys({"q"});
  EXPECT_TRUE(still_running(*p));
  x->keys({"ctrl+q"});
  EXPECT_EQ(p->wait(), 0) << logs();
  EXPECT_NE(logs().find("quit from the window"), std::string::npos) << logs();
  EXPECT_EQ(read_file(root / "data" / "data" / "window_size_pro"), "960 720 480 180");
}

TEST_F(DesktopWindow, WithCloseToTrayOffClosingQuits) {
  tmp.write("data/data/store.json",
            R"({"schema_version":12,"settings":{"mixed_port":2080,"api_port":19090,"close_to_tray":false}})");
  ASSERT_TRUE(x->act_as_tray_host());
  XClient::WindowId window = 0;
  auto p = start_shown(window);
  ASSERT_TRUE(p && window);

  ASSERT_TRUE(x->request_close(window));
  EXPECT_EQ(p->wait(), 0) << logs();
  EXPECT_EQ(read_file(root / "data" / "data" / "window_size_pro"), "960 720 480 180");
}

TEST_F(DesktopWindow, QuitSignalsEndTheDesktopProgramCleanlyOnce) {
  // The window's libraries start threads of their own; a quit signal that
  // lands on one of them must still run the quit sequence.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    std::filesystem::remove(root / "stderr.txt");
    std::filesystem::remove_all(root / "data" / "logs");
    XClient::WindowId window = 0;
    auto p = start_shown(window);
    ASSERT_TRUE(p && window);
    p->signal(sig);
    p->signal(sig);  // a second signal while quitting changes nothing
    EXPECT_EQ(p->wait(), 0) << logs();
    const std::string text = logs();
    std::size_t quitting = 0;
    for (auto pos = text.find("quitting: SIG"); pos != std::string::npos; pos = text.find("quitting: SIG", pos + 1))
      ++quitting;
    EXPECT_EQ(quitting, 1u) << text;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(root / "run" / "com.brevanto.proxy", ec)) {
      EXPECT_NE(f.path().extension(), ".sock") << f.path();
    }
  }
}

}  // namespace
}  // namespace brevanto::testing
