// The GTK shell on an X server of the test's own.
#include "platform/gtk/gtk_shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <thread>

#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

// Last: Xlib defines macros (None, Status) that clash with the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

// Caches the desktop libraries keep until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this hook up by its plain C name, so the C linkage must stay. Each
  // newline-ended entry drops the leaks whose call stack passes through a matching library.
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace brevanto::platform {
namespace {

using namespace std::chrono_literals;

// GTK connects to one display per process: one server for all tests here.
class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    server_ = testing::Xvfb::start();
    // A failed assertion leaves SetUp here, before server_ is dereferenced below. GoogleTest then
    // runs none of the tests, since their environment could not be set up.
    ASSERT_TRUE(server_) << "Xvfb did not start (Debian package xvfb)";
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  }
  void TearDown() override { server_.reset(); }

 private:
  std::unique_ptr<testing::Xvfb> server_;
};
// Runs during static initialisation, so the environment is registered before the tests start.
// GoogleTest takes ownership of the pointer; do not delete it. The constant is there to give the
// call a declaration at namespace scope.
const auto* const k_xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

class GtkShell : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = make_gtk_shell();
    ASSERT_TRUE(made) << made.error();
    shell = std::move(*made);
  }

  // Runs the loop (once: a shell's loop runs once) until `done` holds,
  // checked off the main thread, then for `linger` more; answers whether
  // `done` held in time.
  bool run_until(std::function<bool()> done, std::chrono::milliseconds linger = 0ms) {
    // Written by the watcher and read after join(), so a plain bool is enough.
    bool held = false;
    std::thread watcher([&] {
      // A timeout also reaches request_exit() below, so the loop on the main thread ends even when
      // `done` stays false for the whole 30 seconds.
      held = testing::wait_until(done, 30s);
      std::this_thread::sleep_for(linger);
      shell->request_exit(0);
    });
    shell->run([](RunEvent&) {});
    watcher.join();
    return held;
  }

  MainWindowSpec options(LogicalSize size = {800, 600}) {
    MainWindowSpec s;
    s.title = "Brevanto test";
    s.size = size;
    s.background = {0x11, 0x14, 0x1C};
    return s;
  }

  testing::TempDir dir;
  // Declared after dir, so it is destroyed first, while the folder that holds its web view data
  // still stands.
  std::unique_ptr<DesktopShell> shell;
};

// `then` is pasted right behind the fetch() call, so it has to be empty or continue that
// expression, as ".then(...)" does. Without a secret the page still asks for /probe?secret=none,
// so a missing secret shows as a wrong target and not as silence.
std::string probe_page(std::string_view then) {
  return "<!doctype html><html><body><script>"
         "fetch('/probe?secret=' + (window.__BREVANTO_SECRET__ || 'none'))" +
         std::string(then) + ";</script></body></html>";
}

testing::HttpTestResponse html(std::string body) {
  testing::HttpTestResponse r;
  r.headers = {{"Content-Type", "text/html"}};
  r.body = std::move(body);
  return r;
}

TEST_F(GtkShell, ThePageGetsTheSecretAndCannotLeaveItsOrigin) {
  testing::HttpTestServer page, elsewhere;
  const std::string secret(64, 'a');
  // After its probe the page tries to go to another site, which would get
  // the secret too if the window followed.
  page.respond("/", html(probe_page(".then(() => { location.href = '" + elsewhere.url("/") + "'; })")));
  elsewhere.respond("/", html(probe_page("")));
  std::vector<std::string> links;
  shell->set_page(
      {page.url(""), secret, dir.path() / "webview", [&](std::string_view url) { links.emplace_back(url); }});
  ASSERT_TRUE(shell->build_main_window(options()));
  shell->show_main_window();

  // Called on the watcher thread while the loop runs, so it asks the page server and leaves the
  // shell alone.
  auto probed = [&] {
    for (const auto& r : page.requests()) {
      if (r.target.starts_with("/probe")) return true;
    }
    return false;
  };
  // Long enough after the probe for a followed navigation to happen.
  EXPECT_TRUE(run_until(probed, 1500ms));
  std::vector<std::string> targets;
  for (const auto& r : page.requests()) targets.push_back(r.target);
  EXPECT_THAT(targets, ::testing::Contains("/probe?secret=" + secret));
  EXPECT_EQ(elsewhere.request_count(), 0u) << "the window left the program's page";
  EXPECT_TRUE(links.empty()) << "a script's navigation is no link the user followed";
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "webview"));
}

TEST_F(GtkShell, WindowOperationsFromOtherThreadsActOnTheWindow) {
  testing::HttpTestServer page;
  page.respond("/", html("<!doctype html><body>window</body>"));
  shell->set_page({page.url(""), std::string(64, 'b'), dir.path() / "webview", {}});
  std::vector<PhysicalSize> resized;
  shell->set_window_event_handler([&](const WindowEvent& e) {
    if (auto* r = std::get_if<WindowEvent::Resized>(&e.what)) resized.push_back(r->size);
  });
  auto s = options();
  s.min_size = LogicalSize{700, 500};
  ASSERT_TRUE(shell->build_main_window(s));
  EXPECT_FALSE(shell->build_main_window(s)) << "one main window at a time";
  const auto first = shell->main_window_id();
  EXPECT_NE(first, 0u);
  shell->show_main_window();

  std::optional<PhysicalSize> grown, clamped;
  std::optional<bool> maximized;
  std::thread page_side([&] {
    EXPECT_TRUE(shell->set_size({1000, 700}));
    // A resize may take effect after set_size() has returned, so the size is polled. The last size
    // read stays in `grown`, and the check after join() shows it if the wait ran out.
    testing::wait_until([&] {
      return (grown = shell->inner_size().value_or(PhysicalSize{})) == PhysicalSize{1000, 700};
    });
    // Both sides lie below the 700 x 500 minimum, so the window should stop at exactly that size.
    EXPECT_TRUE(shell->set_size({300, 200}));
    testing::wait_until([&] {
      return (clamped = shell->inner_size().value_or(PhysicalSize{})) == PhysicalSize{700, 500};
    });
    // A failed query counts as maximized and so fails the check for false below.
    maximized = shell->is_maximized().value_or(true);
    shell->request_exit(0);
  });
  shell->run([](RunEvent&) {});
  page_side.join();
  EXPECT_EQ(grown, (PhysicalSize{1000, 700}));
  EXPECT_EQ(clamped, (PhysicalSize{700, 500})) << "the minimum size holds";
  EXPECT_EQ(maximized, false);
  EXPECT_NE(std::find(resized.begin(), resized.end(), PhysicalSize{1000, 700}), resized.end());

  ASSERT_TRUE(shell->destroy_main_window());
  EXPECT_FALSE(shell->main_window_exists());
  EXPECT_FALSE(shell->inner_size()) << "no window, no size";
  ASSERT_TRUE(shell->build_main_window(options()));
  // A rebuilt window gets a higher id than the destroyed one, so the two cannot be mistaken for
  // each other.
  EXPECT_GT(shell->main_window_id(), first);
}

TEST_F(GtkShell, TheTrayKnowsWhetherAHostShowsItAndKeepsMarksFromActions) {
  std::vector<std::string> chosen;
  TraySpec tray_spec;
  tray_spec.id = "test";
  tray_spec.tooltip = "Brevanto";
  tray_spec.picture_dir = dir.path() / "tray";
  tray_spec.menu = {{TrayMenuEntry::Kind::Item, "show", "Open", false, {}},
                    {TrayMenuEntry::Kind::Check, "low_memory", "Low", false, {}}};
  tray_spec.on_item = [&](std::string_view id) { chosen.emplace_back(id); };
  auto tray = shell->create_tray(std::move(tray_spec));
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_FALSE((*tray)->shown()) << "no StatusNotifier watcher and no XEmbed tray here";

  // Become the XEmbed tray host of this screen.
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  // A tray host is the client that owns the selection _NET_SYSTEM_TRAY_S followed by the screen
  // number, so _NET_SYSTEM_TRAY_S0 on the first screen. A selection is owned through a window;
  // this one serves for that and is not mapped.
  const Window owner = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(x, XInternAtom(x, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x))).c_str(), False), owner,
                     CurrentTime);
  // Waits until the X server has handled the requests above; otherwise they could still sit in
  // Xlib's buffer when shown() looks for a host.
  XSync(x, False);
  EXPECT_TRUE((*tray)->shown());

  (*tray)->set_checked("low_memory", true);
  (*tray)->set_label("show", "Open Brevanto");
  EXPECT_TRUE(chosen.empty()) << "setting a mark is not the user's choice";

  static constexpr std::uint8_t k_not_png[] = {1, 2, 3};
  EXPECT_FALSE((*tray)->set_picture({"broken", k_not_png, false}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tray" / "broken.png"));
  // Destroying the owner window gives up the selection, so later tests on the same server again
  // find no tray host.
  XDestroyWindow(x, owner);
}

}  // namespace
}  // namespace brevanto::platform
