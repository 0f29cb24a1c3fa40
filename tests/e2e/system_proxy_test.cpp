#include <gtest/gtest.h>

#include "program_fixture.hpp"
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

}  // namespace
}  // namespace brevanto::e2e
