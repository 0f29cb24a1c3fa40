#include "commands/proxy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/runtime_status.hpp"
#include "app/state.hpp"
#include "platform/system_proxy.hpp"
#include "support/core_run.hpp"
#include "support/sample_store.hpp"
#include "support/stand_in_core.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::commands {
namespace {

TEST(ProxyCommands, StartAndStopAnswerTheStatusAndRefuseABadFlag) {
  testing::TempDir dir;
  testing::make_stand_in_bin(dir.path());
  StoreData data{.settings = default_app_settings()};
  data.subscriptions.push_back(testing::url_subscription("s1"));
  data.nodes.push_back(testing::stored_node("s1", "first", "127.0.0.1", 1081));
  data.settings.mixed_port = testing::free_port();
  data.settings.api_port = testing::free_port();
  AppState state(dir.path(), std::nullopt, std::move(data));
  state.hosts_file = dir.write("hosts", "");
  *state.runtime.lock() = runtime::CoreRuntime(runtime::SystemProxyController(
      [file = dir / "desktop-proxy"] { return platform::make_file_system_proxy(file); }));

  EXPECT_EQ(start_proxy(state, {{"enableSystemProxy", "yes"}}).error(),
            "invalid args `enableSystemProxy` for command `start_proxy`: invalid type: string \"yes\", expected a "
            "boolean");

  auto started = start_proxy(state, nlohmann::json::object());
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(nlohmann::json::parse(*started).at("running").get<bool>());
  EXPECT_EQ(state.store.lock()->settings.capture_mode, CaptureMode::Off);

  auto stopped = stop_proxy(state, nlohmann::json::object());
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(nlohmann::json::parse(*stopped).at("running").get<bool>());
  shutdown_cleanup(state);
}

}  // namespace
}  // namespace brevanto::commands
