#include "commands/proxy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core_transitions.hpp"
#include "app/runtime_status.hpp"
#include "app/settings_effects.hpp"
#include "app/state.hpp"
#include "commands/subscription.hpp"
#include "domain/settings_types.hpp"
#include "platform/system_proxy.hpp"
#include "support/core_run.hpp"
#include "support/sample_store.hpp"
#include "support/stand_in_core.hpp"
#include "support/temp_dir.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto::commands {
namespace {

TEST(ProxyCommands, StartAndStopAnswerTheStatusAndRefuseABadFlag) {
  testing::TempDir dir;
  testing::make_stand_in_bin(dir.path());
  StoreData data{.settings = default_app_settings()};
  data.subscriptions.push_back(testing::url_subscription("s1"));
  data.nodes.push_back(testing::stored_node("s1", "first", "127.0.0.1", 1081));
  // Ports are picked at run time so that the test does not depend on fixed ones being unused.
  data.settings.mixed_port = testing::free_port();
  data.settings.api_port = testing::free_port();
  AppState state(dir.path(), std::nullopt, std::move(data));
  state.hosts_file = dir.write("hosts", "");
  *state.runtime.lock() = runtime::CoreRuntime(runtime::SystemProxyController(
      [file = dir / "desktop-proxy"] { return platform::make_file_system_proxy(file); }));

  // The flag must be a JSON boolean; the text "yes" is refused rather than converted.
  EXPECT_EQ(start_proxy(state, {{"enableSystemProxy", "yes"}}).error(),
            "invalid args `enableSystemProxy` for command `start_proxy`: invalid type: string \"yes\", expected a "
            "boolean");

  // The flag may be left out. The core then runs with capture mode still Off, as checked below.
  auto started = start_proxy(state, nlohmann::json::object());
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(nlohmann::json::parse(*started).at("running").get<bool>());
  EXPECT_EQ(state.store.read()->settings.capture_mode, CaptureMode::Off);

  auto stopped = stop_proxy(state, nlohmann::json::object());
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(nlohmann::json::parse(*stopped).at("running").get<bool>());
  // This test has no fixture to clean up for it, so it does so itself before the state and the
  // folder are destroyed.
  shutdown_cleanup(state);
}

// Counts what the commands ask of the rest of the program.
class RecordingEffects : public SettingsEffects {
 public:
  std::expected<void, AppError> set_autostart(bool) override { return {}; }
  void refresh_tray() override { ++tray_refreshes; }
  void apply_window_theme() override {}
  void apply_window_background() override {}
  // Just counts the request and restarts nothing, so a test sees that a command asked for an apply
  // without the core changing under it.
  void queue_rule_apply() override { ++rule_applies; }

  int tray_refreshes = 0;
  int rule_applies = 0;
};

// Holds a state with two nodes and a core that is not started; a test that needs it running starts
// it. The members are declared in the order they depend on each other, the folder before the state
// that uses its path.
class ModeCommands : public ::testing::Test {
 protected:
  ModeCommands() {
    testing::make_stand_in_bin(dir.path());
    StoreData data{.settings = default_app_settings()};
    data.subscriptions.push_back(testing::url_subscription("s1"));
    data.nodes.push_back(testing::stored_node("s1", "first", "127.0.0.1", 1081));
    data.nodes.push_back(testing::stored_node("s1", "second", "127.0.0.1", 1082));
    data.settings.mixed_port = testing::free_port();
    data.settings.api_port = testing::free_port();
    *testing::in_memory_edit(state.store) = std::move(data);
    state.hosts_file = dir.write("hosts", "");
    *state.runtime.lock() = runtime::CoreRuntime(runtime::SystemProxyController(
        [file = dir / "desktop-proxy"] { return platform::make_file_system_proxy(file); }));
    auto owned = std::make_unique<RecordingEffects>();
    // The raw pointer is taken before ownership moves to the state, and is valid as long as the
    // state keeps this effects object.
    effects = owned.get();
    state.settings_effects = std::move(owned);
  }
  // The destructor body runs before the members are destroyed, so a core that a test left running
  // is stopped while its state, effects and folder still exist.
  ~ModeCommands() override { shutdown_cleanup(state); }

  AppSettings settings() { return state.store.read()->settings; }
  std::string node_id(std::size_t i) { return state.store.read()->nodes.at(i).node.id; }
  // Gives the field as JSON text, so strings keep their quotes ("\"generated\"") while booleans
  // read as plain false. A failed answer or a missing key throws, which fails the test.
  static std::string field(const CommandResult& answer, const char* key) {
    return nlohmann::json::parse(answer.value()).at(key).dump();
  }

  testing::TempDir dir;
  AppState state{dir.path(), std::nullopt, StoreData{}};
  RecordingEffects* effects = nullptr;
};

TEST_F(ModeCommands, OutboundModeIsReadLenientlyAndAnUnknownOneChangesNothing) {
  struct Case {
    const char* text;
    std::optional<OutboundMode> mode;
  };
  // Case and surrounding blanks are ignored, and "RULES" is taken as another spelling of rule. The
  // empty text is refused, not read as a default.
  const Case cases[] = {{" GLOBAL ", OutboundMode::Global}, {"RULES", OutboundMode::Rule},
                        {"Direct", OutboundMode::Direct},   {"", std::nullopt},
                        {"proxy", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Read anew for each case because the accepted ones change it: by the time the empty text is
    // tried, the mode is Direct.
    const auto before = settings().outbound_mode;
    auto answer = set_outbound_mode(state, {{"mode", c.text}});
    if (c.mode) {
      ASSERT_TRUE(answer) << answer.error();
      // The answer carries the mode's own name, not the text that was sent.
      EXPECT_EQ(field(answer, "outbound_mode"), "\"" + std::string(outbound_mode_name(*c.mode)) + "\"");
      EXPECT_EQ(settings().outbound_mode, *c.mode);
    } else {
      EXPECT_EQ(answer.error(), "mode must be rule | global | direct");
      EXPECT_EQ(settings().outbound_mode, before);
    }
  }
  EXPECT_EQ(effects->tray_refreshes, 0);
}

TEST_F(ModeCommands, FalseAlwaysMeansOffAndARefusedModeStillRefreshesTheTray) {
  ASSERT_TRUE(set_capture_mode(state, {{"mode", "system"}}));
  // The mode is system here, not TUN, yet switching TUN off ends capture altogether. The reverse
  // follows below, where switching the system proxy off ends TUN.
  auto off = set_tun_enabled(state, {{"enabled", false}});
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(settings().capture_mode, CaptureMode::Off);
  EXPECT_EQ(field(off, "system_proxy"), "false");

  ASSERT_TRUE(set_tun_enabled(state, {{"enabled", true}}));
  EXPECT_EQ(settings().capture_mode, CaptureMode::Tun);
  // The separate flag has to follow the capture mode in both directions.
  EXPECT_TRUE(settings().tun_enabled);
  ASSERT_TRUE(set_system_proxy(state, {{"enabled", false}}));
  EXPECT_EQ(settings().capture_mode, CaptureMode::Off);
  EXPECT_FALSE(settings().tun_enabled);

  // The successful switches above may have refreshed the tray already, so the checks below count
  // from this baseline.
  const int refreshes = effects->tray_refreshes;
  // An unknown mode has the right type and is refused by the command itself, which still refreshes
  // the tray once. The "yes" below fails as an argument, before that point, and adds nothing.
  EXPECT_EQ(set_capture_mode(state, {{"mode", "proxy"}}).error(), "core error: capture mode must be off | system | tun");
  EXPECT_EQ(effects->tray_refreshes, refreshes + 1);
  EXPECT_FALSE(set_system_proxy(state, {{"enabled", "yes"}}));
  EXPECT_EQ(effects->tray_refreshes, refreshes + 1) << "a refused argument runs nothing";
  (void)restart_proxy(state, json::Value::object());
  EXPECT_EQ(effects->tray_refreshes, refreshes + 1) << "a restart leaves the tray alone";
}

TEST_F(ModeCommands, NodeSelectionAnswersSettingsOrStatusAndQueuesARestartOnlyWhenTheCorePicks) {
  auto chosen = set_current_node(state, {{"nodeId", node_id(1)}});
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(field(chosen, "current_node_id"), "\"" + node_id(1) + "\"");
  EXPECT_EQ(effects->rule_applies, 0);

  // The live variant answers the runtime status instead of the settings, hence the check on
  // "running" rather than on the node id.
  auto live = set_current_node_live(state, {{"nodeId", node_id(0)}});
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(field(live, "running"), "false");
  EXPECT_EQ(effects->rule_applies, 0);

  // With kernel auto-selection the same live call queues one apply, though the core is still
  // stopped; in the fixture's default mode it queued none.
  testing::in_memory_edit(state.store)->settings.auto_select = AutoSelectMode::Kernel;
  ASSERT_TRUE(set_current_node_live(state, {{"nodeId", node_id(1)}}));
  EXPECT_EQ(effects->rule_applies, 1);

  // The refused id leaves the choice made just before, the second node, in place.
  EXPECT_EQ(set_current_node(state, {{"nodeId", "gone"}}).error(), "item not found: gone");
  EXPECT_EQ(settings().current_node_id, node_id(1));
}

TEST_F(ModeCommands, ANewRuntimeSourceRestartsOnlyARunningCore) {
  const auto generated = nlohmann::json{{"source", "generated"}};
  auto idle = set_runtime_source(state, runtime_proxy_control(), generated);
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_FALSE(is_core_running(state));

  ASSERT_TRUE(start_proxy(state, nlohmann::json::object()));
  // The pid is copied and the lock released at the end of this statement, so the lock is not held
  // while the command runs.
  const auto before = state.runtime.lock()->core.pid;
  // The source is the same as in the idle call, so the restart does not depend on the value having
  // changed. The new pid shows that the process was replaced.
  auto restarted = set_runtime_source(state, runtime_proxy_control(), generated);
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(field(restarted, "runtime_source"), "\"generated\"");
  EXPECT_TRUE(is_core_running(state));
  EXPECT_NE(state.runtime.lock()->core.pid, before);

  // A source that names no custom configuration is refused and restarts nothing.
  const auto pid = state.runtime.lock()->core.pid;
  // The part after the prefix is looked up as an id, and the error names that part alone.
  EXPECT_EQ(set_runtime_source(state, runtime_proxy_control(), {{"source", "singbox:nope"}}).error(),
            "item not found: nope");
  EXPECT_EQ(state.runtime.lock()->core.pid, pid);
}

TEST_F(ModeCommands, ANewSecretComesBackInTheSettings) {
  testing::in_memory_edit(state.store)->settings.api_secret_enabled = true;
  auto renewed = regenerate_api_secret(state, nlohmann::json::object());
  ASSERT_TRUE(renewed) << renewed.error();
  const auto secret = nlohmann::json::parse(*renewed).at("clash_api_secret").get<std::string>();
  EXPECT_EQ(secret.size(), 32u);
  // The answer and the store must hold the same secret, or a client using the answer would not
  // match the settings.
  EXPECT_EQ(settings().clash_api_secret, secret);
}

}  // namespace
}  // namespace brevanto::commands
