// A subscription fetched "through the proxy" goes through the running core's
// mixed port, as the program's own fetch does it, with the stand-in core.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "imports/subscription_fetch.hpp"
#include "support/core_run.hpp"
#include "support/http_test_server.hpp"
#include "support/stand_in_core.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::testing {
namespace {

using namespace std::chrono_literals;

// Covers the whole path from the fetch through a running core to the server and back into parsed
// nodes.
TEST(SubscriptionViaCore, FetchesThroughTheMixedPortOfARunningCore) {
  TempDir dir;
  const auto bin = make_stand_in_bin(dir.path());
  auto launcher = platform::make_process_launcher();
  HttpTestServer web;
  web.respond("/sub", {.status = 200, .body = "trojan://pw@a.example:443#A\n"});

  const auto mixed = free_port();
  const auto config = dir.write(
      "active.json",
      nlohmann::json{{"inbounds", {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed}}}},
                     {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}}}
          .dump());
  CoreRun core(*launcher, {.exe = bin / "sing-box", .args = {"run", "-c", config.string()}, .cwd = dir.path()});
  ASSERT_TRUE(core.started()) << core.error();
  ASSERT_FALSE(core.wait_out("sing-box started").empty());

  // The fetch is told the port and not the core, so the core must already be listening, which the
  // wait above ensures.
  auto fetched = imports::fetch_subscription({.url = web.url("/sub"), .mixed_port = mixed, .via_proxy = true});
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->nodes.size(), 1u);
  EXPECT_TRUE(fetched->subscription.via_proxy);
  // One request in total: the fetch did not also try the server a second time.
  EXPECT_EQ(web.request_count(), 1u);
}

}  // namespace
}  // namespace brevanto::testing
