// A real core through the process layer: Debian's v2ray behind the xray
// wrapper, started, heard, used and stopped with its whole group.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/core_run.hpp"
#include "support/http_test_server.hpp"
#include "support/proxied_get.hpp"
#include "support/temp_dir.hpp"
#include "support/v2ray_core.hpp"

namespace brevanto::testing {
namespace {

using namespace std::chrono_literals;

// Reads the state letter from /proc/PID/stat, which stands two characters after the bracket that
// closes the command name. The last ')' is searched for because the name may hold brackets itself.
// A process that is gone gives an empty text and so false, and a zombie ('Z') counts as dead too.
bool process_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

TEST(V2rayCore, RunsThroughTheProcessLayerAndLeavesNothingBehind) {
  ASSERT_TRUE(v2ray_available()) << "v2ray is missing: scripts/install-deps installs it";
  TempDir dir;
  const auto xray = make_v2ray_xray_wrapper(dir / "bin");
  HttpTestServer web;
  web.respond("/", {.body = "served to v2ray"});
  const auto socks = free_port();
  // One SOCKS inbound on loopback and a freedom outbound, so a request sent through the proxy goes
  // straight on to the local web server.
  const auto config = dir.write(
      "config/active.json",
      nlohmann::json{{"log", {{"loglevel", "info"}}},
                     {"inbounds",
                      {{{"tag", "socks-in"}, {"protocol", "socks"}, {"listen", "127.0.0.1"}, {"port", socks},
                        {"settings", {{"udp", false}}}}}},
                     {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}}}
          .dump());
  auto launcher = platform::make_process_launcher();

  // The check mode answers through the wrapper.
  CoreRun check(*launcher, {.exe = xray, .args = {"run", "-test", "-c", config.string()}});
  ASSERT_TRUE(check.started()) << check.error();
  // With no exit inside 20 s the optional is empty, and the substitute status makes the
  // expectation fail.
  EXPECT_TRUE(check.wait_exit(20s).value_or(platform::ExitStatus{true, 9}).success());

  CoreRun core(*launcher, {.exe = xray, .args = {"run", "-c", config.string()}, .cwd = dir / "config"});
  ASSERT_TRUE(core.started()) << core.error();
  EXPECT_FALSE(core.wait_out("V2Ray 4.").empty());
  // The banner may be printed before the socket is bound, so the port is polled before the first
  // request.
  ASSERT_TRUE(wait_until([&] { return port_listening(socks); }, 20s));
  EXPECT_EQ(proxied_get("socks5h://127.0.0.1:" + std::to_string(socks), web.url("/")).body, "served to v2ray");

  // Taken before stop(), because it is needed afterwards to look the process up.
  const pid_t pid = core.child().pid();
  auto stopped = core.child().stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(process_alive(pid));
  // The pid covers one process; the closed port shows that whatever held the socket is gone as
  // well.
  EXPECT_TRUE(wait_until([&] { return !port_listening(socks); }));
}

}  // namespace
}  // namespace brevanto::testing
