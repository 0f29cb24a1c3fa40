#include "runtime/custom_start.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "controller/client.hpp"
#include "platform/port_owners.hpp"
#include "platform/system_proxy.hpp"
#include "runtime/core_process.hpp"
#include "storage/store_data.hpp"
#include "support/core_run.hpp"
#include "support/http_test_server.hpp"
#include "support/raw_tcp.hpp"
#include "support/sample_store.hpp"
#include "support/stand_in_core.hpp"
#include "support/temp_dir.hpp"
#include "support/v2ray_core.hpp"

namespace brevanto::runtime {
namespace {

using testing::free_port;
using Json = nlohmann::json;
namespace fs = std::filesystem;

class CustomStart : public ::testing::Test {
 protected:
  CustomStart() {
    testing::make_stand_in_bin(dir.path());
    // The geodata Xray and mihomo want beside them; a custom configuration
    // here names none of it.
    dir.write("bin/geosite.dat", "");
    dir.write("bin/geoip.dat", "");
    dir.write("mihomo/Country.mmdb", "");
    dir.write("mihomo/GeoSite.dat", "");
    // Assigning the runtime replaces all its fields, so this has to come before the process
    // manager is set. The factory keeps the desktop proxy in a file of the temporary folder, which
    // keeps the real desktop settings out of the test.
    runtime = CoreRuntime(SystemProxyController([file = dir / "desktop-proxy"] {
      return platform::make_file_system_proxy(file);
    }));
    runtime.processes = std::make_unique<CoreProcessManager>(platform::make_process_launcher(),
                                                             std::vector<fs::path>{dir / "bin"});
    context.data_dir = dir.path();
    // Both limits are short so that the cases which have to wait stay quick, yet far above the 50
    // ms after which the early-exit case ends its core.
    context.ready_limit = std::chrono::milliseconds(1500);
    context.alive_limit = std::chrono::milliseconds(1500);
    context.controller_answers = [](const std::string& host, std::uint16_t port, const std::string& secret) {
      return controller::clash_api_version(controller::clash_api_client_new(host, port, secret));
    };
    // A recognisable value lets the tests tell a kept secret from a replaced or a cleared one.
    store.settings.clash_api_secret = "stored-secret";
  }
  // The body runs before any member is destroyed, so the cores are stopped while their folder
  // still exists.
  ~CustomStart() override {
    runtime_shutdown(runtime);
    testing::set_stand_in_faults(dir.path() / "bin", std::nullopt);
  }

  // Makes `text` the custom subscription "c1" of `kind` and selects it.
  void select(CustomConfigKind kind, std::string text) {
    auto sub = testing::custom_subscription("c1", true);
    sub.source = subscription_source::Custom{std::move(text), kind};
    store.subscriptions.push_back(std::move(sub));
    // The settings hold only the id. The text is looked up at the start, so the push above and
    // this line must both precede start_cores.
    runtime_source_text(store.settings, std::string("c1"));
  }

  // Declared first and so destroyed last, after the runtime and the context that hold paths inside
  // it.
  testing::TempDir dir;
  CoreRuntime runtime;
  CoreStartContext context;
  StoreData store;
  std::uint16_t inbound = free_port();
  std::uint16_t api = free_port();
};

// Without `api` the whole experimental block is left out, and an empty secret leaves out just its
// key. The extra pair of braces around an inbound or outbound makes an array with one object;
// without it the JSON library would build a plain object.
Json singbox_config(std::uint16_t inbound, std::optional<std::uint16_t> api, const std::string& secret = "") {
  Json j{{"inbounds", {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", inbound}}}},
         {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}}};
  if (api) {
    j["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:" + std::to_string(*api);
    if (!secret.empty()) j["experimental"]["clash_api"]["secret"] = secret;
  }
  return j;
}

// A request through the started core's inbound reaches a loopback server.
void expect_serves_through(std::uint16_t port) {
  testing::HttpTestServer server;
  server.respond("/hi", {.body = "hi"});
  auto conn = testing::RawConnection::open(port);
  // A fatal assertion in a helper returns from the helper only; the calling test carries on with
  // its next line.
  ASSERT_TRUE(conn);
  // The request line carries the full URL, the form a client sends to an HTTP proxy, because the
  // connection goes to the inbound and not to the server.
  conn->send("GET " + server.url("/hi") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
             "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(conn->read_status(), 200u);
}

// The three kinds take turns on one fixture, so each round resets the store before it starts and
// gives the desktop proxy back after it stops.
TEST_F(CustomStart, EachKindRunsItsOwnConfigurationAndReportsWhatItDeclares) {
  struct Case {
    CustomConfigKind kind;
    std::string text;
    std::string file;
    bool controller;
    // Empty means the setting must hold no secret after the start.
    std::optional<std::string> secret_after;
  };
  const std::vector<Case> cases{
      {CustomConfigKind::Singbox, singbox_config(inbound, api, "cfg-secret").dump(), "custom-c1.json", true,
       "cfg-secret"},
      // A controller without a secret leaves no stored secret behind.
      {CustomConfigKind::Mihomo,
       "mixed-port: " + std::to_string(inbound) + "\nexternal-controller: 127.0.0.1:" + std::to_string(api) +
           "\nproxies: []\nrules:\n  - MATCH,DIRECT\n",
       "custom-c1.yaml", true, std::nullopt},
      // Xray's API is no controller the program follows; its secret stays.
      {CustomConfigKind::Xray,
       Json{{"inbounds", {{{"protocol", "http"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"port", inbound}}}},
            {"outbounds", {{{"protocol", "freedom"}, {"tag", "direct"}}}}}
           .dump(),
       "custom-c1.json", false, "stored-secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(custom_config_kind_name(c.kind)));
    // Otherwise a second "c1" would stand behind the first, and a lookup by id could find the
    // earlier kind's text.
    store.subscriptions.clear();
    // Earlier rounds change this: the first leaves "cfg-secret", the second leaves nothing. The
    // Xray round can show that the secret is kept only if it is there beforehand.
    store.settings.clash_api_secret = "stored-secret";
    select(c.kind, c.text);
    // The last argument asks for the desktop proxy to be set, which the checks on system_proxy_set
    // below depend on.
    auto status = start_cores(runtime, context, store, true);
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_TRUE(status->running);
    EXPECT_EQ(runtime.core.kind, custom_config_core(c.kind));
    EXPECT_EQ(runtime.config_path, dir / "config" / c.file);
    EXPECT_EQ(runtime.custom_inbound_port, inbound);
    EXPECT_EQ(runtime.custom_has_clash_api, c.controller);
    EXPECT_EQ(runtime.custom_controller.has_value(), c.controller);
    EXPECT_FALSE(runtime.custom_has_tun);
    EXPECT_EQ(store.settings.clash_api_secret, c.secret_after);
    EXPECT_TRUE(runtime.core_started_at);
    // The desktop proxy points at the configuration's own inbound.
    EXPECT_TRUE(runtime.system_proxy_set);
    // The status reports the port from the configuration text, not the mixed port of the settings.
    EXPECT_EQ(status->mixed_port, inbound);
    expect_serves_through(inbound);
    ASSERT_TRUE(stop_cores(runtime));
    // The test undoes the desktop proxy itself, from the state saved at the start, and clears the
    // flag to match, so the next round sets it anew.
    ASSERT_TRUE(runtime.system_proxy_controller.disable(runtime.system_proxy_previous));
    runtime.system_proxy_set = false;
  }
}

TEST_F(CustomStart, AConfigurationWithoutControllerOrProxyInboundOnlyHasToStayUp) {
  // A TUN-less configuration whose only inbound is no proxy.
  select(CustomConfigKind::Singbox,
         Json{{"inbounds", {{{"type", "direct"}, {"tag", "dns-in"}, {"listen", "127.0.0.1"}, {"listen_port", inbound}}}},
              {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}}}
             .dump());
  // The desktop proxy is asked for here too; otherwise the unset flag below would prove nothing.
  auto status = start_cores(runtime, context, store, true);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_TRUE(status->running);
  EXPECT_FALSE(runtime.custom_has_clash_api);
  EXPECT_FALSE(runtime.custom_inbound_port);
  EXPECT_FALSE(runtime.system_proxy_set);  // nothing to point the desktop at
  // Kept, unlike in the Mihomo round above: there a controller without a secret cleared it, here
  // no controller is declared.
  EXPECT_EQ(store.settings.clash_api_secret, "stored-secret");
}

// Four failures follow one another on the same fixture. The missing id comes first because its
// check that no config folder exists holds only before another start has written one.
TEST_F(CustomStart, FailuresNameWhatWentWrongAndLeaveNoCore) {
  // An id no subscription has: nothing written.
  runtime_source_text(store.settings, std::string("missing"));
  auto missing = start_cores(runtime, context, store, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::core("selected custom config profile was not found"));
  EXPECT_FALSE(fs::exists(dir / "config"));

  // A controller that never answers: the core is stopped again.
  select(CustomConfigKind::Singbox, singbox_config(inbound, api, "s").dump());
  const auto control = dir.write("control.json", Json{{"controller_silent", true}}.dump());
  testing::set_stand_in_faults(dir.path() / "bin", control);
  auto silent = start_cores(runtime, context, store, false);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().text.starts_with("sing-box started but clash_api not responding at 127.0.0.1:" +
                                              std::to_string(api)))
      << silent.error().text;
  EXPECT_NE(runtime.core.state, CoreState::Running);
  // The free port shows that the process itself has gone, which the state alone would not.
  EXPECT_TRUE(platform::loopback_port_free(inbound));

  // A core without a controller or inbound that ends at once, with its
  // last words in the error.
  store.subscriptions.clear();
  select(CustomConfigKind::Xray, Json{{"outbounds", {{{"protocol", "freedom"}}}}}.dump());
  // Rewrites the same control file, so the silent controller no longer applies. With no controller
  // or inbound to ask, staying up is the test, and an exit after 50 ms falls inside the 1500 ms
  // limit.
  testing::set_stand_in_faults(
      dir.path() / "bin",
      dir.write("control.json", Json{{"exit_after_ms", 50}, {"exit_code", 1}, {"exit_line", "FATAL[0000] bad"}}.dump()));
  auto died = start_cores(runtime, context, store, false);
  ASSERT_FALSE(died);
  EXPECT_NE(died.error().text.find("bad"), std::string::npos) << died.error().text;

  // Text the validator refuses.
  store.subscriptions.clear();
  select(CustomConfigKind::Singbox, R"({"inbounds": [], "outbounds": []})");
  auto invalid = start_cores(runtime, context, store, false);
  ASSERT_FALSE(invalid);
  // The exit fault is still in place, so the error kind is what tells a refused text from a core
  // that started and died.
  EXPECT_EQ(invalid.error().kind, AppErrorKind::SubscriptionParse);
}

TEST_F(CustomStart, AnXrayConfigurationRunsOnRealV2ray) {
  if (!testing::v2ray_available()) GTEST_SKIP() << "v2ray is not installed";
  fs::remove(dir / "bin" / "xray");
  testing::make_v2ray_xray_wrapper(dir / "bin");
  select(CustomConfigKind::Xray,
         Json{{"inbounds",
               {{{"protocol", "http"}, {"tag", "http-in"}, {"listen", "127.0.0.1"}, {"port", inbound}}}},
              {"outbounds", {{{"protocol", "freedom"}, {"tag", "direct"}}}}}
             .dump());
  auto status = start_cores(runtime, context, store, false);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(runtime.custom_inbound_port, inbound);
  expect_serves_through(inbound);
  ASSERT_TRUE(stop_cores(runtime));
  EXPECT_TRUE(platform::loopback_port_free(inbound));
}

}  // namespace
}  // namespace brevanto::runtime
