// What the status and the store say after a change of the runtime that
// failed, and what a start right after an import does.
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/port_owners.hpp"
#include "program_fixture.hpp"
#include "support/core_run.hpp"
#include "support/raw_tcp.hpp"
#include "support/stand_in_core.hpp"
#include "support/wait.hpp"

namespace brevanto::e2e {
namespace {

using Json = nlohmann::json;

// The processes listening on `port`.
std::vector<pid_t> listeners(std::uint16_t port) {
  std::vector<pid_t> pids;
  // The pids keep the order port_owners gives, so two results compare equal only when the same
  // pids hold the port. That is how the tests below notice a core that was replaced.
  for (const auto& owner : platform::port_owners(port)) pids.push_back(owner.pid);
  return pids;
}

class RuntimeState : public ProgramTest {
 protected:
  RuntimeState() { testing::make_stand_in_bin(root / "data"); }

  // One node and no capture mode among the settings given, so a test that expects "off" afterwards
  // relies on the default.
  void write_store() {
    write_home_store({{"11111111111111111111111111111111", "HK 01", 1443}},
                     {{"mixed_port", mixed}, {"api_port", api}, {"api_secret_enabled", true}});
  }
  Json status() { return Json::parse(call("get_proxy_status").body); }
  Json settings() { return Json::parse(call("get_settings").body); }
  // The text a refused command answered.
  static std::string refusal(const testing::HttpReply& reply) {
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. A
    // reply other than 400 gives an empty string, so the caller's comparison with the expected
    // text fails as well.
    EXPECT_EQ(reply.status, 400u) << reply.body;
    return reply.status == 400u ? Json::parse(reply.body).get<std::string>() : std::string();
  }

  std::uint16_t mixed = testing::free_port();
  std::uint16_t api = testing::free_port();
};

TEST_F(RuntimeState, OnADesktopWithoutAProxySettingTheSystemModeIsRefusedAndNothingChanges) {
  write_store();
  // Has to be set before start(), because a process gets its environment when it is launched.
  extra_env = {{"BREVANTO_SYSTEM_PROXY_FILE", std::nullopt}, {"XDG_CURRENT_DESKTOP", std::nullopt}};
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  // Looks at the stored setting and at the live status separately, as a refused command could have
  // changed one and not the other.
  const auto unchanged = [&](bool running) {
    EXPECT_EQ(settings()["capture_mode"], "off");
    const auto now = status();
    EXPECT_EQ(now["capture_mode"], "off") << now;
    EXPECT_EQ(now["system_proxy"], false) << now;
    EXPECT_EQ(now["running"], running) << now;
  };
  // Three ways to ask for the same thing. The last one also asks for a core, so the empty listener
  // list in the first round shows that its refusal leaves no core behind.
  const std::pair<const char*, const char*> asks[] = {{"set_capture_mode", R"({"mode":"system"})"},
                                                      {"set_system_proxy", R"({"enabled":true})"},
                                                      {"start_proxy", R"({"enableSystemProxy":true})"}};
  for (const auto& [command, args] : asks) {
    SCOPED_TRACE(command);
    EXPECT_EQ(refusal(call(command, args)), "core error: no supported desktop proxy setting");
    unchanged(false);
    EXPECT_EQ(status()["core_state"], "stopped");
    EXPECT_TRUE(listeners(mixed).empty());
  }

  // With the core running: refused the same way, and the core keeps serving.
  ASSERT_EQ(call("start_proxy").status, 200u) << logs();
  // The pid from before the three refusals. Finding the same one afterwards shows the core was not
  // replaced, which `running` alone would not tell.
  const auto owners = listeners(mixed);
  ASSERT_EQ(owners.size(), 1u);
  for (const auto& [command, args] : asks) {
    SCOPED_TRACE(command);
    EXPECT_EQ(refusal(call(command, args)), "core error: no supported desktop proxy setting");
    unchanged(true);
  }
  EXPECT_EQ(listeners(mixed), owners);
  EXPECT_EQ(quit(*p), 0);
  // Read from disk only after the program has ended, so a write made while quitting is seen too.
  const auto stored = Json::parse(std::ifstream(root / "data" / "data" / "store.json"));
  EXPECT_EQ(stored["settings"]["capture_mode"], "off");
}

TEST_F(RuntimeState, AStoredSystemModeOnADesktopWithoutAProxySettingStartsNoCore) {
  write_home_store({{"11111111111111111111111111111111", "HK 01", 1443}},
                   {{"mixed_port", mixed}, {"api_port", api}, {"capture_mode", "system"}});
  extra_env = {{"BREVANTO_SYSTEM_PROXY_FILE", std::nullopt}, {"XDG_CURRENT_DESKTOP", std::nullopt}};
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  // Neither command gets arguments here, so the system mode can only come from the store.
  for (const char* command : {"start_proxy", "restart_proxy"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(refusal(call(command)), "core error: no supported desktop proxy setting");
    EXPECT_EQ(status()["running"], false);
    EXPECT_TRUE(listeners(mixed).empty());
  }
  // Once the user picks another mode, a plain start works.
  ASSERT_EQ(call("set_capture_mode", R"({"mode":"off"})").status, 200u) << logs();
  EXPECT_EQ(call("start_proxy").status, 200u) << logs();
  EXPECT_EQ(listeners(mixed).size(), 1u);
  EXPECT_EQ(quit(*p), 0);
}

TEST_F(RuntimeState, AStartRefusedByTheCheckShowsItsErrorUntilTheNextTransition) {
  write_store();
  testing::set_stand_in_faults(root / "data" / "bin", tmp.write("control.json", R"({"fail_check": "unknown outbound"})"));
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  const auto message = refusal(call("start_proxy"));
  ASSERT_NE(message.find("unknown outbound"), std::string::npos) << message;
  // Read at once and again after the watchdog has looked at the core.
  for (int look = 0; look < 2; ++look) {
    SCOPED_TRACE(look);
    const auto now = status();
    EXPECT_EQ(now["running"], false) << now;
    EXPECT_EQ(now["core_state"], "error") << now;
    EXPECT_EQ(now["error"], message) << now;
    // Also sleeps after the second look, so the stop below comes about 5 s (2 × 2500 ms) after the
    // refusal.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  // No core is running, yet the stop still counts as a transition: the state goes from "error" to
  // "stopped" and the error becomes null.
  const auto stopped = Json::parse(call("stop_proxy").body);
  EXPECT_EQ(stopped["core_state"], "stopped") << stopped;
  EXPECT_TRUE(stopped["error"].is_null()) << stopped;
  EXPECT_EQ(status()["core_state"], "stopped");
  EXPECT_EQ(quit(*p), 0);
}

// The core refuses every configuration but the one with the old secret, so
// the restart a new secret needs fails.
TEST_F(RuntimeState, ANewControllerSecretWhoseRestartFailsIsUndone) {
  const std::string old_secret = "0ld5ec7e70ld5ec7e70ld5ec7e70ld5";
  write_home_store(
      {{"11111111111111111111111111111111", "HK 01", 1443}},
      {{"mixed_port", mixed}, {"api_port", api}, {"api_secret_enabled", true}, {"clash_api_secret", old_secret}});
  // The exception for the old secret is what lets the first start succeed and lets the old
  // configuration pass the check again after the failed change.
  const Json faults{{"fail_check", "FATAL[0000] refused: not the old secret"}, {"fail_check_unless", old_secret}};
  testing::set_stand_in_faults(root / "data" / "bin", tmp.write("control.json", faults.dump()));
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  ASSERT_EQ(call("start_proxy").status, 200u) << logs();

  EXPECT_NE(refusal(call("regenerate_api_secret")).find("refused: not the old secret"), std::string::npos);
  EXPECT_EQ(settings()["clash_api_secret"], old_secret);
  const auto now = status();
  EXPECT_EQ(now["running"], true) << now;
  EXPECT_EQ(now["core_state"], "running") << now;
  EXPECT_EQ(listeners(mixed).size(), 1u);
  // The running core's controller takes the old secret.
  auto controller = testing::RawConnection::open(api);
  // Settings and status only say what the program believes. This request asks the core process
  // itself, which would answer otherwise if it had come up with another secret.
  ASSERT_TRUE(controller);
  controller->send("GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + old_secret +
                   "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(controller->read_status(), 200u);
  EXPECT_EQ(quit(*p), 0);
  const auto stored = Json::parse(std::ifstream(root / "data" / "data" / "store.json"));
  EXPECT_EQ(stored["settings"]["clash_api_secret"], old_secret);
}

TEST_F(RuntimeState, AStartRightAfterAnImportStartsTheCoreOnce) {
  std::filesystem::create_directories(root / "data" / "data");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // start(). It holds settings only; the node comes from the import.
  std::ofstream(root / "data" / "data" / "store.json")
      << Json{{"settings", {{"mixed_port", mixed}, {"api_port", api}, {"api_secret_enabled", true}}}};
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  const auto imported = call("add_subscription_text", R"({"name":"home","content":"trojan://pw@127.0.0.1:1443#HK"})");
  ASSERT_EQ(imported.status, 200u) << imported.body;
  // Follows the import directly, so that the rebuild the import queued is still waiting when the
  // start comes.
  ASSERT_EQ(call("start_proxy").status, 200u) << logs();
  const auto owners = listeners(mixed);
  ASSERT_EQ(owners.size(), 1u);
  // Past the queue's quiet period and a retry after the start.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(listeners(mixed), owners);
  EXPECT_EQ(quit(*p), 0);
  const auto log = logs();
  // One queued rebuild proves the import did ask for one. Only then does the zero for applied
  // changes mean that the start made it needless, and not that nothing was ever queued.
  ASSERT_EQ(count(log, "queued core rebuild"), 1u) << log;
  EXPECT_EQ(count(log, "starting sing-box"), 1u) << log;
  EXPECT_EQ(count(log, "queued config changes applied"), 0u) << log;
}

}  // namespace
}  // namespace brevanto::e2e
