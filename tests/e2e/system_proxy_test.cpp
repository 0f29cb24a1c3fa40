#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "program_fixture.hpp"
#include "support/core_run.hpp"
#include "support/stand_in_core.hpp"
#include "support/wait.hpp"

namespace brevanto::e2e {
namespace {

// A run that crashed while our proxy was set left the desktop pointing at
// its mixed port and the record of what the user had before.
TEST_F(ProgramTest, StartUpGivesTheUsersProxyBackAfterACrashedRun) {
  const auto desktop = root / "desktop-proxy.txt";
  tmp.write("desktop-proxy.txt", "mode manual\nhttp 127.0.0.1 2080\nsocks 127.0.0.1 2080\nbypass localhost\n");
  tmp.write("data/data/system-proxy-owner.json", R"({
  "host": "127.0.0.1",
  "port": 2080,
  "pid": 1,
  "updated_at": 1700000000,
  "previous": {"mode": "manual", "http": {"host": "proxy.corp", "port": 3128},
               "https": {"host": "", "port": 0}, "socks": {"host": "", "port": 0},
               "ignore_hosts": ["*.corp"], "autoconfig_url": ""}
})");
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  const std::string users = "mode manual\nhttp proxy.corp 3128\nbypass *.corp\n";
  EXPECT_TRUE(testing::wait_until([&] { return testing::read_file(desktop) == users; }))
      << testing::read_file(desktop);
  EXPECT_TRUE(testing::wait_until([&] { return !std::filesystem::exists(root / "data" / "data" / "system-proxy-owner.json"); }));

  auto status = call("get_proxy_status");
  EXPECT_EQ(status.status, 200u);
  EXPECT_TRUE(status.body.starts_with(R"({"running":false,"core_state":"stopped","system_proxy":false,)")) << status.body;
  EXPECT_EQ(quit(*p), 0);
  EXPECT_EQ(count(logs(), "cleared stale owned proxy during startup"), 1u) << logs();
}

// The user's own proxy, in the form the desktop file keeps it.
constexpr std::string_view k_users_proxy = "mode manual\nhttp proxy.corp 3128\nbypass *.corp\n";

class OwnedProxy : public ProgramTest {
 protected:
  OwnedProxy() {
    write_home_store({{"11111111111111111111111111111111", "HK 01", 1443}},
                     {{"mixed_port", mixed}, {"api_port", testing::free_port()}, {"api_secret_enabled", true}});
    testing::make_stand_in_bin(root / "data");
    tmp.write("desktop-proxy.txt", k_users_proxy);
  }

  std::string desktop() const { return testing::read_file(root / "desktop-proxy.txt"); }
  std::filesystem::path record() const { return root / "data" / "data" / "system-proxy-owner.json"; }

  // Runs `command` and kills the program with SIGKILL the moment the desktop
  // file first shows `moment`; true when it did.
  bool kill_when(testing::ProgramProcess& p, std::string_view command, std::string args,
                 const std::function<bool(const std::string&)>& moment) {
    std::thread caller([&, args] { (void)call(command, args); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) seen = moment(desktop());
    p.signal(SIGKILL);
    caller.join();
    return seen && p.wait().has_value();
  }

  std::uint16_t mixed = testing::free_port();
};

bool points_at_us(const std::string& text) { return text.find("127.0.0.1") != std::string::npos; }

// However early a kill comes, the user's setting is on the desktop or in the
// record, and the next start-up gives it back as it was.
TEST_F(OwnedProxy, TheUsersProxySurvivesAKillRightAfterTheDesktopPointsAtUs) {
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  ASSERT_TRUE(kill_when(*p, "start_proxy", R"({"enableSystemProxy":true})", points_at_us)) << desktop();
  EXPECT_TRUE(std::filesystem::exists(record()));

  p = start();
  ASSERT_TRUE(p && attached.port);
  EXPECT_TRUE(testing::wait_until([&] { return desktop() == k_users_proxy; })) << desktop();
  EXPECT_TRUE(testing::wait_until([&] { return !std::filesystem::exists(record()); }));
  EXPECT_EQ(quit(*p), 0);
}

TEST_F(OwnedProxy, TheUsersProxySurvivesAKillDuringAStop) {
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  ASSERT_EQ(call("start_proxy", R"({"enableSystemProxy":true})").status, 200u) << logs();
  ASSERT_TRUE(points_at_us(desktop())) << desktop();
  ASSERT_TRUE(kill_when(*p, "stop_proxy", "{}", [](const std::string& text) { return !points_at_us(text); }));
  EXPECT_EQ(desktop(), k_users_proxy);

  p = start();
  ASSERT_TRUE(p && attached.port);
  EXPECT_TRUE(testing::wait_until([&] { return !std::filesystem::exists(record()); }));
  EXPECT_EQ(desktop(), k_users_proxy);
  EXPECT_EQ(quit(*p), 0);
}

// A record that cannot be written (here a folder holds its name) would leave
// a later kill nothing to give the user's setting back from.
TEST_F(OwnedProxy, AStartWhoseOwnershipRecordCannotBeWrittenLeavesTheDesktopAlone) {
  tmp.write("data/data/system-proxy-owner.json/in-the-way", "");
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  const auto reply = call("start_proxy", R"({"enableSystemProxy":true})");
  EXPECT_EQ(reply.status, 400u) << reply.body;
  EXPECT_NE(reply.body.find("desktop proxy left unchanged: cannot record ownership"), std::string::npos) << reply.body;
  EXPECT_EQ(desktop(), k_users_proxy);
  EXPECT_EQ(quit(*p), 0);
  EXPECT_EQ(desktop(), k_users_proxy);
}

}  // namespace
}  // namespace brevanto::e2e
