// A core the user did not stop comes back, however its end falls: killed
// the moment a restart nobody waited on brings it up (the watchdog's own, a
// subscription update's rebuild), or dying during that start. A restart the
// user asked for answers its failure instead, and a spent budget is named.
#include <signal.h>

#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "base/file_io.hpp"
#include "platform/port_owners.hpp"
#include "program_fixture.hpp"
#include "support/core_run.hpp"
#include "support/http_test_server.hpp"
#include "support/stand_in_core.hpp"
#include "support/wait.hpp"

namespace brevanto::e2e {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class CoreRecovery : public ProgramTest {
 protected:
  // One node on the site's port, the mixed port of our own, a control file
  // for the stand-in (absent: no faults).
  void SetUp() override {
    mixed = testing::free_port();
    write_home_store({{"11111111111111111111111111111111", "HK 01", site.port()}},
                     {{"mixed_port", mixed}, {"api_port", testing::free_port()}, {"api_secret_enabled", true}});
    bin = testing::make_stand_in_bin(root / "data");
    // Beside the cores: a core the program starts as root gets none of its
    // environment.
    control = bin / "stand-in-control.json";
    program = start();
    ASSERT_TRUE(program && attached.port);
    ASSERT_EQ(call("start_proxy").status, 200u) << logs();
  }
  void TearDown() override {
    if (program) EXPECT_EQ(quit(*program), 0);
  }

  // The main core serving the mixed port, when one does and the status says it runs.
  std::optional<pid_t> serving_core() const {
    const auto owners = platform::port_owners(mixed);
    if (owners.size() != 1 || !Json::parse(call("get_proxy_status").body)["running"].get<bool>()) return std::nullopt;
    return owners[0].pid;
  }

  // The first core run from our bin folder that is none of `known`, found
  // the moment its process appears.
  std::optional<pid_t> next_core_run(const std::set<pid_t>& known) const {
    std::optional<pid_t> found;
    testing::wait_until(
        [&] {
          std::error_code ec;
          for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = std::stoi(name);
            if (known.contains(pid)) continue;
            // A process that ends while it is read fails the read: a read
            // that never throws.
            const auto cmdline = read_whole_text(entry.path() / "cmdline");
            if (cmdline.starts_with((bin / "sing-box").string() + '\0' + "run" + '\0')) {
              found = pid;
              return true;
            }
          }
          return false;
        },
        20s);
    return found;
  }

  // Waits for a core serving again that is none of `gone`.
  bool comes_back(const std::set<pid_t>& gone) const {
    return testing::wait_until(
        [&] {
          const auto now = serving_core();
          return now && !gone.contains(*now);
        },
        20s);
  }

  testing::HttpTestServer site;
  std::uint16_t mixed = 0;
  std::filesystem::path bin;
  std::filesystem::path control;
  std::unique_ptr<testing::ProgramProcess> program;
};

TEST_F(CoreRecovery, ACoreKilledAsARestartNobodyWaitedOnBringsItUpComesBack) {
  // The watchdog's restart, its new core killed as it appears.
  const auto first = serving_core();
  ASSERT_TRUE(first);
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  const auto restarted = next_core_run({*first});
  ASSERT_TRUE(restarted) << logs();
  ASSERT_EQ(::kill(*restarted, SIGKILL), 0);
  ASSERT_TRUE(comes_back({*first, *restarted})) << logs();
  EXPECT_TRUE(testing::wait_until([&] { return logs().find("attempt 2/3") != std::string::npos; })) << logs();

  // A subscription update's rebuild, its new core killed the same way.
  const auto link = [&](std::string_view name) {
    return "trojan://pw@127.0.0.1:" + std::to_string(site.port()) + "#" + std::string(name) + "\n";
  };
  site.respond("/sub", {.body = link("SG")});
  const auto applied = [&] { return count(logs(), "queued config changes applied"); };
  const auto applied_before = applied();
  const auto subscribed = call("add_subscription_url", Json{{"url", site.url("/sub")}}.dump());
  ASSERT_EQ(subscribed.status, 200u) << subscribed.body;
  const std::string id = Json::parse(subscribed.body)["subscription"]["id"];
  // Its activation rebuilds the core once, as usual.
  ASSERT_EQ(call("activate_subscription", Json{{"id", id}}.dump()).status, 200u);
  ASSERT_TRUE(testing::wait_until([&] { return applied() > applied_before; }, 20s)) << logs();
  const auto before = serving_core();
  ASSERT_TRUE(before) << logs();
  site.respond("/sub", {.body = link("SG") + link("US")});
  ASSERT_EQ(call("refresh_subscription", Json{{"id", id}}.dump()).status, 200u) << logs();
  const auto rebuilt = next_core_run({*first, *restarted, *before});
  ASSERT_TRUE(rebuilt) << logs();
  ASSERT_EQ(::kill(*rebuilt, SIGKILL), 0);
  ASSERT_TRUE(comes_back({*first, *restarted, *before, *rebuilt})) << logs();

  // The user's own restart whose core dies in its start answers why, and
  // is not tried again behind the user's back.
  std::ofstream(control) << R"({"no_listen": true, "exit_after_ms": 200, "faulty_runs": 1})";
  const auto restart = call("restart_proxy");
  EXPECT_EQ(restart.status, 400u) << restart.body;
  EXPECT_NE(restart.body.find("sing-box"), std::string::npos) << restart.body;
  std::this_thread::sleep_for(3s);  // a look of the watchdog and a worker's quiet period
  EXPECT_FALSE(serving_core());
  EXPECT_EQ(testing::read_file(control.string() + ".runs"), "1");
}

// A core that dies in every automatic start is tried while the budget
// lasts; then the log and the status say it stays down, and why.
TEST_F(CoreRecovery, ASpentBudgetIsNamedInTheStatusAndTheLog) {
  const auto first = serving_core();
  ASSERT_TRUE(first);
  std::ofstream(control) << R"({"no_listen": true, "exit_after_ms": 100})";
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const auto status = Json::parse(call("get_proxy_status").body);
        return status["error"].is_string() &&
               status["error"].get<std::string>().find("start-limit-hit") != std::string::npos;
      },
      30s))
      << logs();
  const auto status = Json::parse(call("get_proxy_status").body);
  EXPECT_FALSE(status["running"].get<bool>());
  EXPECT_EQ(status["core_state"], "error");
  EXPECT_TRUE(testing::wait_until([&] {
    return logs().find("not restarted again: 3 automatic restarts within 600s used (start-limit-hit)") !=
           std::string::npos;
  })) << logs();
  EXPECT_EQ(count(logs(), "automatic core start failed"), 3u) << logs();

  // The user's start brings it back, and the note goes.
  std::filesystem::remove(control);
  const auto started = call("start_proxy");
  ASSERT_EQ(started.status, 200u) << started.body;
  EXPECT_TRUE(Json::parse(started.body)["error"].is_null()) << started.body;
}

// Where the end of a core is not told as it happens (no exit watch), the
// watchdog's look at the process finds it, and the core comes back.
TEST_F(CoreRecovery, WithoutAnExitWatchAKilledCoreIsFoundByLooking) {
  ASSERT_EQ(call("debug_unwatch_core_exits").status, 200u);
  std::set<pid_t> gone;
  for (int kill = 0; kill < 2; ++kill) {
    SCOPED_TRACE(kill);
    const auto pid = serving_core();
    ASSERT_TRUE(pid) << logs();
    gone.insert(*pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(comes_back(gone)) << logs();
  }
  EXPECT_TRUE(testing::wait_until([&] { return logs().find("is noticed only by looking at it") != std::string::npos; }))
      << logs();
}

}  // namespace
}  // namespace brevanto::e2e
