// The program's window as Debian's own screen reader meets it: Orca runs
// against it and what Orca says is what a blind user hears.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <thread>

#include "desktop_window.hpp"
#include "orca.hpp"
#include "screen_queries.hpp"
#include "screen_reader.hpp"
#include "support/core_run.hpp"
#include "support/stand_in_core.hpp"

namespace brevanto::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view k_program = "com.brevanto.proxy";

class HeardByOrca : public DesktopWindow {
 protected:
  void SetUp() override {
    DesktopWindow::SetUp();
    if (HasFatalFailure()) return;
    reader = ScreenReader::shared();
    ASSERT_TRUE(reader) << "no accessibility bus (Debian packages dbus-daemon and at-spi2-core)";
    orca = Orca::start(xvfb->display(), reader->session_bus());
    ASSERT_TRUE(orca) << "Orca did not start (Debian packages orca, speech-dispatcher, espeak-ng)";
  }
  void TearDown() override { orca.reset(); }

  ProgramLaunch launch() const override { return read_on(DesktopWindow::launch(), reader->session_bus()); }

  bool shows(std::string_view role, std::string_view name) {
    for (const auto& n : reader->tree(k_program)) {
      if (n.role == role && n.name == name) return true;
    }
    return false;
  }

  static std::size_t count(const std::string& text, std::string_view words) {
    std::size_t n = 0;
    for (auto pos = text.find(words); pos != std::string::npos; pos = text.find(words, pos + 1)) ++n;
    return n;
  }

  ScreenReader* reader = nullptr;
  std::unique_ptr<Orca> orca;
};

TEST_F(HeardByOrca, SpeaksACoreStartOnce) {
  make_stand_in_bin(root / "data");
  tmp.write("data/data/store.json", R"({"schema_version":12,
  "subscriptions":[{"id":"sub-home","name":"home","source":{"kind":"url","url":"https://sub.example.com/home"},
    "last_update":1650000000,"node_count":1,"enabled":true,"auto_update":false}],
  "nodes":[{"subscription_id":"sub-home","id":"11111111111111111111111111111111","name":"HK 01","protocol":"trojan",
     "server":"127.0.0.1","port":1443,"config":{"protocol":"trojan","password":"hk-secret"}}],
  "settings":{"mixed_port":)" + std::to_string(free_port()) +
                                        R"(,"api_port":)" + std::to_string(free_port()) + R"(,"locale":"en"}})");
  XClient::WindowId window = 0;
  auto p = start_shown(window);
  ASSERT_TRUE(p && window);
  ASSERT_TRUE(wait_until([&] { return shows("push button", "Start"); }, 30s)) << logs();
  ASSERT_TRUE(wait_until(
      [&] { return reader->press(k_program, "push button", "Start") || !shows("push button", "Start"); }, 20s));
  EXPECT_TRUE(orca->says("Core started", 60s)) << "Orca said:\n" << orca->spoken() << logs();
  // Whatever else follows, the message is not said again.
  ASSERT_TRUE(wait_until([&] { return shows("push button", "Stop"); }, 30s));
  EXPECT_EQ(count(orca->spoken(), "Core started"), 1u) << orca->spoken();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0) << logs();
}

TEST_F(HeardByOrca, AddProfileAnswersEveryOpeningByKeys) {
  tmp.write("data/data/store.json", R"({"schema_version":12,"settings":{"mixed_port":)" + std::to_string(free_port()) +
                                        R"(,"api_port":)" + std::to_string(free_port()) + R"(,"locale":"en"}})");
  XClient::WindowId window = 0;
  auto p = start_shown(window);
  ASSERT_TRUE(p && window);
  ASSERT_TRUE(wait_until([&] { return shows("push button", "Profiles"); }, 30s)) << logs();
  ASSERT_TRUE(x->focus(window));
  auto watch = ScreenQueries::start(reader->session_bus());
  ASSERT_TRUE(watch) << "dbus-monitor did not start (Debian package dbus-bin)";
  std::vector<ScreenQuery> queries;
  // The questions so far, for a failure's message and the test's output.
  auto asked = [&] {
    for (auto& q : watch->take()) queries.push_back(std::move(q));
    return std::to_string(queries.size()) + " questions for screen coordinates\n" + describe(queries);
  };

  // A core kept busy, as on a loaded machine, where the freeze came (one:
  // on a two-core machine two would starve every test running beside it).
  // It stops when the test ends, also at a failed assertion.
  std::jthread load([](std::stop_token stop) {
    volatile std::uint64_t n = 0;
    while (!stop.stop_requested()) n = n + 1;
  });

  x->keys({"Tab", "Tab", "Tab", "Return"});  // Profiles
  ASSERT_TRUE(wait_until([&] { return shows("push button", "Add profile"); }, 60s)) << orca->spoken();
  x->keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Return"});  // Add profile
  constexpr int k_openings = 5;
  for (int opening = 1; opening <= k_openings; ++opening) {
    SCOPED_TRACE(opening);
    ASSERT_TRUE(wait_until([&] { return shows("dialog", "Add profile"); }, 60s)) << orca->spoken() << asked();
    x->type("https://127.0.0.1:9/sub");
    x->keys({"shift+Tab"});
    x->type("Loopback provider");
    EXPECT_TRUE(wait_until([&] { return reader->text(k_program, "entry", "Name") == "Loopback provider"; }, 60s))
        << "the page stopped answering\n"
        << orca->spoken() << asked();
    asked();  // while the dialog's accessibles are there to be named
    x->keys({"Escape"});
    ASSERT_TRUE(wait_until([&] { return !shows("dialog", "Add profile"); }, 60s))
        << "Escape did not close it\n"
        << asked();
    x->keys({"Return"});  // focus is back on Add profile
  }
  load.request_stop();
  const std::string report = asked();
  std::cout << report;
  RecordProperty("screen_queries", static_cast<int>(queries.size()));
  // An entry focused with no label tied to it is asked about at nearly
  // every opening, as Orca guesses its label from what the screen shows
  // left of it, and a nameless wrapper beside another draws two more (the
  // fields inside their labels drew 8 to 18 questions in all). With
  // captions tied by for/id none come; the bound leaves room for a stray
  // one, from a focus event Orca happens to handle late, and still fails
  // when the fields lose their labels.
  EXPECT_LT(queries.size(), static_cast<std::size_t>(k_openings)) << report;
  EXPECT_TRUE(orca->running());
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0) << logs();
}

}  // namespace
}  // namespace brevanto::testing
