// The program with its window: the page shows, closing follows
// `close_to_tray`, and a second launch brings a hidden window back.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "support/program_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "x_display.hpp"

namespace brevanto::testing {
namespace {

using namespace std::chrono_literals;

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = Xvfb::start();
    ASSERT_TRUE(xvfb) << "Xvfb did not start (Debian package xvfb)";
    x = XClient::open(xvfb->display());
    ASSERT_TRUE(x) << "cannot connect to " << xvfb->display();
  }

  ProgramLaunch launch() const {
    ProgramLaunch l = isolated_launch(program_under_test(BREVANTO_BUILT_PROGRAM), root);
    l.env.insert(l.env.end(), {
                                  {"DISPLAY", xvfb->display()},
                                  {"WAYLAND_DISPLAY", std::nullopt},
                                  // No session bus: nothing may start one for this display, and no
                                  // StatusNotifier host is there.
                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()},
                                  {"NO_AT_BRIDGE", "1"},
                                  {"LSAN_OPTIONS", std::string("suppressions=") + BREVANTO_LSAN_SUPPRESSIONS},
                              });
    return l;
  }

  std::string logs() const {
    std::string text = read_file(root / "stderr.txt");
    std::error_code ec;
    for (const auto& f : std::filesystem::recursive_directory_iterator(root / "data" / "logs", ec)) {
      if (f.is_regular_file()) text += read_file(f.path());
    }
    return text;
  }

  std::size_t pages_loaded() const {
    const std::string text = logs();
    std::size_t n = 0;
    for (auto pos = text.find("page loaded: "); pos != std::string::npos; pos = text.find("page loaded: ", pos + 1))
      ++n;
    return n;
  }

  std::optional<XClient::WindowId> shown_window() {
    auto w = x->find_window("Brevanto");
    return w && x->is_viewable(*w) ? w : std::nullopt;
  }

  // Starts the program and waits until its window shows the page.
  std::unique_ptr<ProgramProcess> start_shown(XClient::WindowId& window) {
    auto p = ProgramProcess::start(launch());
    EXPECT_TRUE(p) << "could not start " << program_under_test(BREVANTO_BUILT_PROGRAM);
    if (!p) return nullptr;
    EXPECT_TRUE(wait_until([&] { return pages_loaded() >= 1; }, 60s)) << logs();
    std::optional<XClient::WindowId> w;
    EXPECT_TRUE(wait_until([&] { return (w = shown_window()).has_value(); }, 20s)) << logs();
    if (w) window = *w;
    return p;
  }

  bool still_running(ProgramProcess& p) { return !p.wait(200ms).has_value(); }

  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<XClient> x;
  TempDir tmp;
  std::filesystem::path root = tmp.path();
};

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

TEST_F(DesktopWindow, WithoutATrayHostClosingMinimisesTheWindowInsteadOfHidingIt) {
  XClient::WindowId window = 0;
  auto p = start_shown(window);
  ASSERT_TRUE(p && window);
  EXPECT_NE(logs().find("no tray host shows the icon"), std::string::npos) << logs();

  x->listen_for_minimize_requests();
  ASSERT_TRUE(x->request_close(window));
  EXPECT_TRUE(x->saw_minimize_request(window, 10s));
  EXPECT_TRUE(x->is_viewable(window)) << "never hidden: nothing could bring it back";
  EXPECT_TRUE(still_running(*p));

  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0) << logs();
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
