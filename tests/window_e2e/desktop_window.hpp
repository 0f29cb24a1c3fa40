// The program with its real window on an X server of the test's own: how
// the window tests start it, find its window and read its logs.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/program_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "x_display.hpp"

namespace brevanto::testing {

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = Xvfb::start();
    ASSERT_TRUE(xvfb) << "Xvfb did not start (Debian package xvfb)";
    x = XClient::open(xvfb->display());
    ASSERT_TRUE(x) << "cannot connect to " << xvfb->display();
  }

  virtual ProgramLaunch launch() const {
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

  // `l` on the session bus `bus` of a screen reader, with the toolkit's
  // bridge to it. The bridge keeps what it allocates until the process
  // ends, and its stacks could be told apart from the program's only by an
  // unwinding that makes a run three times as long: the other window tests
  // check the program's leaks.
  static ProgramLaunch read_on(ProgramLaunch l, const std::string& bus) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    l.env.insert(l.env.end(), {{"DBUS_SESSION_BUS_ADDRESS", bus},
                               {"NO_AT_BRIDGE", std::nullopt},
                               {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}});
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
    EXPECT_TRUE(wait_until([&] { return pages_loaded() >= 1; }, std::chrono::seconds(60))) << logs();
    std::optional<XClient::WindowId> w;
    EXPECT_TRUE(wait_until([&] { return (w = shown_window()).has_value(); }, std::chrono::seconds(20))) << logs();
    if (w) window = *w;
    return p;
  }

  bool still_running(ProgramProcess& p) { return !p.wait(std::chrono::milliseconds(200)).has_value(); }

  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<XClient> x;
  TempDir tmp;
  std::filesystem::path root = tmp.path();
};

}  // namespace brevanto::testing
