#include "app/core_transitions.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/runtime_status.hpp"
#include "base/file_io.hpp"
#include "platform/port_owners.hpp"
#include "platform/system_proxy.hpp"
#include "support/core_run.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/raw_tcp.hpp"
#include "support/sample_store.hpp"
#include "support/stand_in_core.hpp"
#include "support/temp_dir.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto {
namespace {

using testing::free_port;

// A store a start can work with: one subscription, one node in it, and ports picked free at run
// time, so a test does not depend on fixed ones.
StoreData store_with_nodes() {
  StoreData data{.settings = default_app_settings()};
  data.subscriptions.push_back(testing::url_subscription("s1"));
  data.nodes.push_back(testing::stored_node("s1", "first", "127.0.0.1", 1081));
  data.settings.mixed_port = free_port();
  data.settings.api_port = free_port();
  return data;
}

class CoreTransitions : public ::testing::Test {
 protected:
  CoreTransitions() {
    testing::make_stand_in_bin(dir.path());
    state.hosts_file = dir.write("hosts", "");
    *state.runtime.lock() = runtime::CoreRuntime(desktop_proxy());
  }
  ~CoreTransitions() override { shutdown_cleanup(state); }

  // Every call makes a new controller over the same file. What a test reads through one is
  // therefore what the runtime's controller wrote there, not something remembered in memory.
  runtime::SystemProxyController desktop_proxy() {
    return runtime::SystemProxyController([file = dir / "desktop-proxy"] { return platform::make_file_system_proxy(file); });
  }
  // The desktop proxy's server when it is on and points at `port`.
  std::optional<std::string> desktop_points_at(std::uint16_t port) {
    // A failed read and a proxy that is off or points elsewhere both come out as empty.
    return desktop_proxy().read("127.0.0.1", port).value_or(std::nullopt);
  }

  testing::TempDir dir;
  AppState state{dir.path(), std::nullopt, store_with_nodes()};
};

TEST_F(CoreTransitions, StartServesThroughTheMixedPortAndStopGivesTheDesktopBack) {
  // Read once before the start; the checks after the restart and the stop use the same port.
  const auto mixed = state.store.read()->settings.mixed_port;
  auto started = start_core_transition(state, std::nullopt, true);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->running);
  EXPECT_EQ(state.store.read()->settings.capture_mode, CaptureMode::System);
  EXPECT_TRUE(is_core_running(state));
  EXPECT_TRUE(desktop_points_at(mixed));
  EXPECT_TRUE(std::filesystem::exists(runtime::proxy_ownership_path(dir.path())));
  EXPECT_TRUE(std::filesystem::exists(state.store_path));

  // A request through the core reaches a loopback server.
  testing::HttpTestServer server;
  server.respond("/hello", {.body = "hi"});
  auto conn = testing::RawConnection::open(mixed);
  ASSERT_TRUE(conn);
  // A client of an HTTP proxy puts the full URL in the request line, as the proxy takes the
  // destination from it.
  const auto target = server.url("/hello");
  conn->send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
             "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(conn->read_status(), 200u);
  // The count shows that the 200 came from this server and not from the core itself.
  EXPECT_EQ(server.request_count(), 1u);

  // Another transition meanwhile is refused at once.
  state.core_transition = true;
  // The flag, set by hand, stands for a transition under way. It must be cleared again below, or
  // the restart would be refused in the same way.
  EXPECT_EQ(stop_core_transition(state).error(), "core error: 内核正在切换，请稍候");
  state.core_transition = false;

  auto restarted = restart_core_transition(state, std::nullopt);
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_TRUE(desktop_points_at(mixed));

  auto stopped = stop_core_transition(state);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(stopped->running);
  EXPECT_FALSE(desktop_points_at(mixed));
  EXPECT_FALSE(std::filesystem::exists(runtime::proxy_ownership_path(dir.path())));
  EXPECT_TRUE(platform::loopback_port_free(mixed));
  EXPECT_FALSE(state.core_transition.load());
}

TEST_F(CoreTransitions, ARestartThatMeetsABoundPortTriesOnceMore) {
  ASSERT_TRUE(start_core_transition(state, std::nullopt, false));
  const auto control = dir.write("control.json", R"({"exit_after_ms": 0, "exit_line": "FATAL listen tcp: bind: Address already in use"})");
  testing::set_stand_in_faults(dir.path() / "bin", control);
  int pauses = 0;
  // The callback runs between the two tries. Lifting the fault there lets the second try succeed,
  // so one pause and a running core together show exactly one retry.
  auto restarted = restart_core_transition(state, std::nullopt, [&] {
    ++pauses;
    testing::set_stand_in_faults(dir.path() / "bin", std::nullopt);  // the old core's socket is gone by now
  });
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(pauses, 1);
  EXPECT_TRUE(restarted->running);

  // Any other failure, and a second bind failure, are answered at once.
  testing::set_stand_in_faults(dir.path() / "bin", control);
  pauses = 0;
  // This callback leaves the fault in place, so the second try fails too. One pause, not two,
  // shows that no third try follows.
  auto failed = restart_core_transition(state, std::nullopt, [&] { ++pauses; });
  testing::set_stand_in_faults(dir.path() / "bin", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(pauses, 1);
  EXPECT_NE(failed.error().find("Address already in use"), std::string::npos) << failed.error();

  // The exit is just as early, but the line names no bind failure; with no pause counted, it was
  // the message that decided on the retry.
  const auto other = dir.write("other.json", R"({"exit_after_ms": 0, "exit_line": "FATAL something else"})");
  testing::set_stand_in_faults(dir.path() / "bin", other);
  pauses = 0;
  EXPECT_FALSE(restart_core_transition(state, std::nullopt, [&] { ++pauses; }));
  testing::set_stand_in_faults(dir.path() / "bin", std::nullopt);
  EXPECT_EQ(pauses, 0);
  EXPECT_FALSE(state.core_transition.load());
}

// The start at every launch (the automatic start of the proxy) changes
// nothing stored: it neither saves the store nor moves its revision, so the
// node list kept for that revision stays good.
TEST_F(CoreTransitions, TransitionsThatChangeNothingStoredKeepTheRevisionAndTheFile) {
  // The first start stores the node it chose; the launches after it find
  // everything in place.
  ASSERT_TRUE(start_core_transition(state, std::nullopt, false));
  // The baseline is taken with the core stopped and the chosen node already saved, so the choice
  // itself does not count as a change.
  ASSERT_TRUE(stop_core_transition(state));
  ASSERT_TRUE(std::filesystem::exists(state.store_path));
  // The file and the revision are both compared: one shows a save to disk, the other a change to
  // the store in memory.
  const auto identity = file_identity(state.store_path);
  const auto revision = state.store.read().revision();
  struct Case {
    std::string_view name;
    std::function<std::expected<ProxyStatus, std::string>()> run;
  };
  // The order matters: the restart works on the core the first case started, and the stop ends it,
  // which leaves the state as it was before the loop.
  const Case cases[] = {
      {"start", [&] { return start_core_transition(state, std::nullopt, false); }},
      {"restart", [&] { return restart_core_transition(state, std::nullopt); }},
      {"stop", [&] { return stop_core_transition(state); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = c.run();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(state.store.read().revision(), revision);
    EXPECT_EQ(file_identity(state.store_path), identity);
  }
}

TEST_F(CoreTransitions, AFailedStartKeepsTheCaptureModeAndReportsThroughTheProxyControl) {
  // The subscription stays; without a node the start has nothing to choose and fails with the
  // message below.
  testing::in_memory_edit(state.store)->nodes.clear();
  testing::clear_app_log();
  // Called through the proxy control rather than the transition itself, to check that the failure
  // also reaches the log and the cached status.
  auto started = runtime_proxy_control().start(state, std::nullopt, true);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "core error: no nodes; import a subscription first");
  // The application log keeps the failure too, not only the page.
  EXPECT_EQ(testing::app_log_messages("core", LogLevel::Error),
            std::vector<std::string>{"start failed: core error: no nodes; import a subscription first"});
  EXPECT_EQ(state.store.read()->settings.capture_mode, CaptureMode::System);
  // The cached status carries the same text the caller got, without the log's "start failed: " in
  // front.
  EXPECT_EQ(cached_proxy_status(state).error, started.error());
  EXPECT_FALSE(runtime_proxy_control().core_running(state));
  EXPECT_FALSE(state.core_transition.load());
}

}  // namespace
}  // namespace brevanto
