#include "app/mode_transitions.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/runtime_status.hpp"
#include "controller/client.hpp"
#include "domain/node_id.hpp"
#include "domain/settings_json.hpp"
#include "platform/system_proxy.hpp"
#include "support/core_run.hpp"
#include "support/sample_store.hpp"
#include "support/stand_in_core.hpp"
#include "support/temp_dir.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto {
namespace {

using testing::free_port;

// The order of the nodes matters: tests take nodes[0] as the first and nodes[1] as the second.
// Both ports come from free_port(), so a run does not depend on the default ports being unused on
// the machine. Secret protection is on because a new secret is refused without it.
StoreData store_with_two_nodes() {
  StoreData data{.settings = default_app_settings()};
  data.subscriptions.push_back(testing::url_subscription("s1"));
  data.nodes.push_back(testing::stored_node("s1", "first", "127.0.0.1", 1081));
  data.nodes.push_back(testing::stored_node("s1", "second", "127.0.0.1", 1082));
  data.settings.mixed_port = free_port();
  data.settings.api_port = free_port();
  data.settings.api_secret_enabled = true;
  return data;
}

// The stand-in core behind the runtime, the desktop proxy in a file.
class ModeTransitions : public ::testing::Test {
 protected:
  ModeTransitions() {
    testing::make_stand_in_bin(dir.path());
    state.hosts_file = dir.write("hosts", "");
    *state.runtime.lock() = runtime::CoreRuntime(desktop_proxy());
  }
  // Members are destroyed only after this body, so the clean-up still finds both the state and the
  // directory it writes to.
  ~ModeTransitions() override { shutdown_cleanup(state); }

  // The controller gets a factory, not a proxy. The lambda keeps its own copy of the path and so
  // does not refer back to the fixture.
  runtime::SystemProxyController desktop_proxy() {
    return runtime::SystemProxyController([file = desktop_file()] { return platform::make_file_system_proxy(file); });
  }
  std::filesystem::path desktop_file() const { return dir / "desktop-proxy"; }
  // Reads the file afresh on each call. value() throws when the read failed, which fails the test
  // instead of passing for a disabled proxy.
  platform::ProxySetting desktop() { return platform::make_file_system_proxy(desktop_file())->read().value(); }
  // Compares with the mixed port the settings hold now, so a test that edits the port after a
  // switch would get false.
  bool desktop_points_at_us() {
    auto setting = desktop();
    return setting.enabled && setting.http.host == "127.0.0.1" && setting.http.port == settings().mixed_port;
  }
  bool ownership_recorded() const { return std::filesystem::exists(runtime::proxy_ownership_path(dir.path())); }
  // Returns a copy, so the read access to the store ends with the statement and cannot stand in
  // the way of a later transition.
  AppSettings settings() { return state.store.read()->settings; }
  // The settings as the store file holds them.
  AppSettings stored_settings() {
    // A missing file makes the parse throw, so a test that gets an answer here also knows that the
    // store was written.
    auto store = nlohmann::json::parse(std::ifstream(state.store_path));
    return deserialize_app_settings(store.at("settings")).value();
  }
  // An equal id before and after means the core was left alone. An empty id would also differ from
  // a real one, so the tests check that the core is running as well before they speak of a
  // restart.
  std::optional<std::uint32_t> core_pid() { return state.runtime.lock()->core.pid; }
  // The secret is a parameter so that a test can also ask with an outdated one. The port is the
  // one in the settings now, which need not be the one a running core was started with.
  controller::ClashApiClient controller_with(const std::string& secret) {
    return controller::clash_api_client_new("127.0.0.1", settings().api_port, secret);
  }
  // The member the stand-in's "proxy" selector has selected (nothing when its
  // controller does not answer; the wait is long for a loaded machine).
  std::optional<std::string> selected_member() {
    // The last value_or turns a failed call into the same empty answer as no selection. A test
    // that compares two answers must first check that one is there, or two failures would count as
    // equal.
    return controller::clash_api_proxy_now(controller_with(settings().clash_api_secret.value_or("")), "proxy",
                                           std::chrono::seconds(10))
        .value_or(std::nullopt);
  }
  // ASSERT_TRUE leaves only this function: after a failed start the calling test still goes on to
  // its next line.
  void start() {
    auto started = start_core_transition(state, std::nullopt, false);
    ASSERT_TRUE(started) << started.error();
  }
  // The s1 in the value is the subscription that store_with_two_nodes() adds.
  void use_custom_configuration() { testing::in_memory_edit(state.store)->settings.runtime_source = "singbox:s1"; }

  // Must stay above state: members are built in the order of declaration, and state takes its path
  // from dir. In the reverse order of destruction the directory goes last.
  testing::TempDir dir;
  AppState state{dir.path(), std::nullopt, store_with_two_nodes()};
};

// Goes from off to system and back with no core started, so what changes on the desktop comes from
// the switch alone.
TEST_F(ModeTransitions, CaptureModeMovesTheDesktopProxyWithTheCoreStoppedAndGivesTheUsersOwnBack) {
  // The user had a proxy of their own before ours.
  platform::ProxySetting own;
  own.enabled = true;
  own.http = {"proxy.corp.example", 3128};
  ASSERT_TRUE(platform::make_file_system_proxy(desktop_file())->write(own));

  // Stray blanks and capitals are accepted in the mode's name, as with "OFF" further down.
  auto on = switch_capture_mode(state, " System\t", std::nullopt);
  ASSERT_TRUE(on) << on.error();
  EXPECT_FALSE(on->running);
  EXPECT_TRUE(on->system_proxy);
  EXPECT_TRUE(desktop_points_at_us());
  EXPECT_TRUE(ownership_recorded());
  EXPECT_EQ(stored_settings().capture_mode, CaptureMode::System);

  auto off = switch_capture_mode(state, "off", std::nullopt);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(off->system_proxy);
  // Off must bring back the proxy that was there before, still enabled, and not merely disable
  // ours. The ownership record goes with it.
  EXPECT_EQ(desktop().http.host, "proxy.corp.example");
  EXPECT_TRUE(desktop().enabled);
  EXPECT_FALSE(ownership_recorded());
  EXPECT_EQ(stored_settings().capture_mode, CaptureMode::Off);

  // The same mode again writes nothing.
  std::filesystem::remove(state.store_path);
  ASSERT_TRUE(switch_capture_mode(state, "OFF", std::nullopt));
  // The file was removed just before, so a write would have created it again.
  EXPECT_FALSE(std::filesystem::exists(state.store_path));

  auto refused = switch_capture_mode(state, "proxy", std::nullopt);
  EXPECT_EQ(refused.error(), "core error: capture mode must be off | system | tun");
  // A refused switch must leave the flag clear, or each later transition would be turned away as
  // busy.
  EXPECT_FALSE(state.core_transition.load());
}

// This entry takes the mode as an enum, with no text to parse, and must have the same effect on
// the desktop and on the settings.
TEST_F(ModeTransitions, TheTraysCaptureActionRunsTheSameSwitch) {
  ASSERT_TRUE(runtime_proxy_control().set_capture_mode(state, CaptureMode::System, std::nullopt));
  EXPECT_TRUE(desktop_points_at_us());
  ASSERT_TRUE(runtime_proxy_control().set_capture_mode(state, CaptureMode::Off, std::nullopt));
  EXPECT_FALSE(desktop_points_at_us());
  EXPECT_EQ(settings().capture_mode, CaptureMode::Off);
}

// The settings already say off, while the record and the desktop still show our proxy. Unlike the
// store write, the desktop clean-up must therefore not be skipped when the mode is unchanged.
TEST_F(ModeTransitions, OffWhileOffStillClearsADesktopProxyAnEarlierRunLeftPointingAtUs) {
  const auto mixed = settings().mixed_port;
  ASSERT_TRUE(runtime::record_proxy_ownership(dir.path(), "127.0.0.1", mixed, std::nullopt));
  platform::ProxySetting left;
  left.enabled = true;
  left.http = {"127.0.0.1", mixed};
  ASSERT_TRUE(platform::make_file_system_proxy(desktop_file())->write(left));

  ASSERT_TRUE(switch_capture_mode(state, "off", std::nullopt));
  EXPECT_FALSE(desktop().enabled);
  EXPECT_FALSE(ownership_recorded());
}

// TUN is an inbound in the core's own configuration, so entering or leaving it takes a restart,
// while the desktop proxy is a setting outside the core.
TEST_F(ModeTransitions, SystemToTunWhileRunningRestartsTheCoreThenGivesTheDesktopBack) {
  ASSERT_TRUE(switch_capture_mode(state, "system", std::nullopt));
  start();
  const auto before = core_pid();
  ASSERT_TRUE(desktop_points_at_us());

  auto tun = switch_capture_mode(state, "tun", std::nullopt);
  ASSERT_TRUE(tun) << tun.error();
  EXPECT_TRUE(tun->running);
  EXPECT_FALSE(tun->system_proxy);
  EXPECT_NE(core_pid(), before);
  EXPECT_FALSE(desktop_points_at_us());
  EXPECT_FALSE(ownership_recorded());
  const auto stored = stored_settings();
  EXPECT_EQ(stored.capture_mode, CaptureMode::Tun);
  // tun_enabled is stored beside capture_mode and must follow it: true in tun, false again once
  // the mode is system.
  EXPECT_TRUE(stored.tun_enabled);
  // The generated configuration is read from disk to see that the inbound is really there and not
  // only noted in the settings.
  auto config = nlohmann::json::parse(std::ifstream(dir / "config" / "active.json"));
  EXPECT_TRUE(std::ranges::any_of(config["inbounds"], [](const auto& in) { return in["type"] == "tun"; }));

  // Leaving TUN for the desktop proxy restarts once more and points it at us.
  auto system = switch_capture_mode(state, "system", std::nullopt);
  ASSERT_TRUE(system) << system.error();
  EXPECT_TRUE(system->running && system->system_proxy);
  EXPECT_TRUE(desktop_points_at_us());
  EXPECT_FALSE(stored_settings().tun_enabled);
}

// Takes three steps: Global with the core stopped is only stored, Global again with it running
// keeps the process id and writes nothing, and Rule then brings a new process id.
TEST_F(ModeTransitions, OutboundModeIsStoredAndRestartsOnlyARunningCore) {
  auto stopped = set_outbound_mode_impl(state, OutboundMode::Global, std::nullopt);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(stopped->running);
  EXPECT_EQ(stored_settings().outbound_mode, OutboundMode::Global);

  start();
  const auto before = core_pid();
  std::filesystem::remove(state.store_path);
  ASSERT_TRUE(set_outbound_mode_impl(state, OutboundMode::Global, std::nullopt));
  EXPECT_EQ(core_pid(), before);
  EXPECT_FALSE(std::filesystem::exists(state.store_path)) << "an unchanged mode writes nothing";

  auto rule = set_outbound_mode_impl(state, OutboundMode::Rule, std::nullopt);
  ASSERT_TRUE(rule) << rule.error();
  EXPECT_TRUE(rule->running);
  EXPECT_NE(core_pid(), before);
  EXPECT_EQ(stored_settings().outbound_mode, OutboundMode::Rule);
}

TEST_F(ModeTransitions, WithoutADesktopProxySettingTheSystemModeIsRefusedAndNothingChanges) {
  *state.runtime.lock() = runtime::CoreRuntime(runtime::SystemProxyController(
      [] { return std::unexpected(std::string(platform::k_no_desktop_proxy)); }));
  const std::string refusal = "core error: no supported desktop proxy setting";
  // Checks the settings and the status separately, as a refused switch could leave its trace in
  // either.
  const auto unchanged = [&] {
    EXPECT_EQ(settings().capture_mode, CaptureMode::Off);
    const auto status = current_proxy_status(state);
    EXPECT_EQ(status.capture_mode, "off");
    EXPECT_FALSE(status.system_proxy);
  };
  EXPECT_EQ(switch_capture_mode(state, "system", std::nullopt).error(), refusal);
  unchanged();
  EXPECT_FALSE(std::filesystem::exists(state.store_path)) << "nothing to write";

  // From TUN with the core running: refused before the core is restarted.
  ASSERT_TRUE(switch_capture_mode(state, "tun", std::nullopt));
  start();
  const auto pid = core_pid();
  EXPECT_EQ(switch_capture_mode(state, "system", std::nullopt).error(), refusal);
  // The same process id shows that the desktop was checked first. A check after the restart would
  // have interrupted a working core for a switch that cannot succeed.
  EXPECT_EQ(core_pid(), pid);
  EXPECT_EQ(settings().capture_mode, CaptureMode::Tun);
  EXPECT_TRUE(stored_settings().tun_enabled);
  // Reads the cache on purpose: the refused mode must not stay behind there either.
  EXPECT_EQ(cached_proxy_status(state).capture_mode, "tun");
}

TEST_F(ModeTransitions, ASwitchWhoseRestartFailsBringsBackTheOldCoreModesAndDesktopProxy) {
  ASSERT_TRUE(switch_capture_mode(state, "system", std::nullopt));
  start();
  // The stand-in refuses only a configuration with a TUN inbound.
  setenv("STAND_IN_CORE_CONTROL",
         dir.write("control.json", R"({"fail_check": "tun refused", "fail_check_when": "auto_route"})").c_str(), 1);
  // Only the new configuration contains auto_route and fails its check. The old one passes, so the
  // core can be brought back with it.
  auto tun = switch_capture_mode(state, "tun", std::nullopt);
  // Unset before the first assertion, because a fatal one ends the test there and the variable
  // would reach later tests in the same process.
  unsetenv("STAND_IN_CORE_CONTROL");
  ASSERT_FALSE(tun);
  EXPECT_NE(tun.error().find("tun refused"), std::string::npos) << tun.error();

  // The new mode must be undone both in memory and in the file. If they differed, the next
  // start-up would load another mode than the one shown now.
  EXPECT_EQ(settings().capture_mode, CaptureMode::System);
  EXPECT_FALSE(settings().tun_enabled);
  EXPECT_EQ(stored_settings().capture_mode, CaptureMode::System);
  EXPECT_FALSE(stored_settings().tun_enabled);
  EXPECT_TRUE(desktop_points_at_us());
  EXPECT_TRUE(ownership_recorded());
  const auto status = cached_proxy_status(state);
  EXPECT_TRUE(status.running) << status.error.value_or("");
  EXPECT_EQ(status.capture_mode, "system");
  EXPECT_TRUE(status.system_proxy);
  EXPECT_TRUE(is_core_running(state));
}

TEST_F(ModeTransitions, AnOutboundSwitchWhoseRestartFailsKeepsTheOldModeStored) {
  start();
  // There is no fail_check_when here, so the check of the old configuration is refused as well:
  // the mode goes back, but the core does not.
  setenv("STAND_IN_CORE_CONTROL", dir.write("control.json", R"({"fail_check": "refused"})").c_str(), 1);
  auto global = set_outbound_mode_impl(state, OutboundMode::Global, std::nullopt);
  unsetenv("STAND_IN_CORE_CONTROL");
  ASSERT_FALSE(global);
  EXPECT_EQ(settings().outbound_mode, OutboundMode::Rule);
  EXPECT_EQ(stored_settings().outbound_mode, OutboundMode::Rule);
  // The old configuration was refused too this time: the status says so.
  const auto status = current_proxy_status(state);
  EXPECT_EQ(status.outbound_mode, "rule");
  EXPECT_EQ(status.core_state, CoreState::Error);
  EXPECT_NE(status.error.value_or("").find("refused"), std::string::npos);
}

TEST_F(ModeTransitions, ANewSecretRestartsTheRunningCoreWhichAnswersOnlyTheNewOne) {
  start();
  // The fixture sets no secret itself, so value() also checks that there is one once the core has
  // started.
  const auto old_secret = settings().clash_api_secret.value();
  // The old secret has to work before the change, or its refusal at the end would prove nothing.
  ASSERT_TRUE(controller::clash_api_version(controller_with(old_secret)));

  auto renewed = regenerate_api_secret_impl(state, std::nullopt);
  ASSERT_TRUE(renewed) << renewed.error();
  const auto secret = renewed->clash_api_secret.value();
  EXPECT_NE(secret, old_secret);
  // The secret is 32 lower-case hex digits, which is 16 bytes.
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(stored_settings().clash_api_secret, secret);
  EXPECT_TRUE(is_core_running(state));
  EXPECT_TRUE(controller::clash_api_version(controller_with(secret)));
  EXPECT_FALSE(controller::clash_api_version(controller_with(old_secret)));
}

TEST_F(ModeTransitions, ANewSecretWithTheCoreStoppedStartsNothingAndProtectionOffKeepsTheOldOne) {
  auto renewed = regenerate_api_secret_impl(state, std::nullopt);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(renewed->clash_api_secret->size(), 32u);
  EXPECT_FALSE(is_core_running(state));

  testing::in_memory_edit(state.store)->settings.api_secret_enabled = false;
  EXPECT_EQ(regenerate_api_secret_impl(state, std::nullopt).error(),
            "core error: 密钥已关闭，请先开启密钥保护后再重新生成");
  // The refused call must keep the secret made by the first call, not clear it or replace it.
  EXPECT_EQ(settings().clash_api_secret, renewed->clash_api_secret);
}

TEST_F(ModeTransitions, ACustomConfigurationRefusesWhatOnlyItsOwnFileCanSay) {
  use_custom_configuration();
  // A node that exists, so the refusal below comes from the custom configuration and not from an
  // unknown id.
  const auto node = state.store.read()->nodes[1].node.id;
  EXPECT_EQ(switch_capture_mode(state, "tun", std::nullopt).error(),
            "core error: 自写配置模式下无法改写 TUN，请在配置文件里自行声明");
  EXPECT_EQ(set_outbound_mode_impl(state, OutboundMode::Direct, std::nullopt).error(),
            "core error: 自写配置模式下无法切换规则 / 全局 / 直连");
  EXPECT_EQ(regenerate_api_secret_impl(state, std::nullopt).error(),
            "core error: 自写配置模式下无法重新生成密钥，请在配置文件里自行修改");
  EXPECT_EQ(apply_node_selection(state, node, true, true).error(), "core error: 自写配置模式下无法切换节点");
  // Leaving for the desktop proxy is its own business, not the file's.
  EXPECT_TRUE(switch_capture_mode(state, "system", std::nullopt));
  EXPECT_EQ(settings().outbound_mode, OutboundMode::Rule);
}

// Sets the flag by hand, as a running transition would. The ids "x" and "node-x" are not in the
// store, yet the answer is the busy error, so the flag is looked at before the arguments.
TEST_F(ModeTransitions, EveryTransitionIsRefusedWhileAnotherRuns) {
  state.core_transition = true;
  const std::string busy = "core error: 内核正在切换，请稍候";
  EXPECT_EQ(switch_capture_mode(state, "system", std::nullopt).error(), busy);
  EXPECT_EQ(set_outbound_mode_impl(state, OutboundMode::Global, std::nullopt).error(), busy);
  EXPECT_EQ(regenerate_api_secret_impl(state, std::nullopt).error(), busy);
  EXPECT_EQ(apply_node_selection(state, "x", true, true).error(), busy);
  EXPECT_EQ(live_switch_node(state, "proxy", "node-x", false).error(), busy);
  EXPECT_EQ(settings().capture_mode, CaptureMode::Off);
  // A refused call must not clear a flag it did not set, or the next one would get in while the
  // first transition still runs.
  EXPECT_TRUE(state.core_transition.load());
  state.core_transition = false;
}

TEST_F(ModeTransitions, ANodeChosenByHandSwitchesTheRunningCoreLiveAndEndsSmartSelection) {
  testing::in_memory_edit(state.store)->settings.auto_select = AutoSelectMode::Smart;
  start();
  const auto second = state.store.read()->nodes[1].node.id;
  // If the second node were the current one already, the switch below would show nothing.
  ASSERT_NE(settings().current_node_id, second);

  auto selection = apply_node_selection(state, second, true, true);
  ASSERT_TRUE(selection) << selection.error();
  EXPECT_TRUE(selection->switched_live);
  EXPECT_FALSE(selection->restart_needed);
  EXPECT_EQ(selection->settings.auto_select, AutoSelectMode::Off);
  // The selector's members are named by outbound tag, not by node id, hence the conversion.
  EXPECT_EQ(selected_member(), node_outbound_tag(second));
  EXPECT_EQ(stored_settings().current_node_id, second);

  // An unknown id changes nothing, here or in the core.
  EXPECT_EQ(apply_node_selection(state, "nope", true, true).error(), "item not found: nope");
  EXPECT_EQ(settings().current_node_id, second);

  // The smart switch may not choose while it is off.
  EXPECT_EQ(apply_node_selection(state, second, false, false).error(), "core error: 智能切换已关闭");

  // A selector switch the core refuses (a node its configuration lacks)
  // fails before anything is stored.
  auto added = testing::stored_node("s1", "added since the start", "127.0.0.1", 1083);
  // Copied before the move below, after which added can no longer be relied on for its id.
  const auto unknown_to_the_core = added.node.id;
  // The store now knows the node, but the running core still has the configuration from its start,
  // so the refusal has to come from the controller and not from the look-up of the id.
  testing::in_memory_edit(state.store)->nodes.push_back(std::move(added));
  auto refused = apply_node_selection(state, unknown_to_the_core, true, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("core error: clash_api")) << refused.error();
  EXPECT_EQ(settings().current_node_id, second);

  // The controller port changed in the settings while the core runs: the
  // core still listens where it was started, and the choice reaches it.
  const auto first = state.store.read()->nodes[0].node.id;
  testing::in_memory_edit(state.store)->settings.api_port = free_port();
  auto chosen = apply_node_selection(state, first, true, true);
  ASSERT_TRUE(chosen) << chosen.error();
  // Looks at the stored id, since controller_with() would now ask at the new port, where this core
  // does not listen.
  EXPECT_EQ(stored_settings().current_node_id, first);
}

TEST_F(ModeTransitions, WhileTheCorePicksItsOwnNodeAChoiceWaitsForARestart) {
  testing::in_memory_edit(state.store)->settings.auto_select = AutoSelectMode::Kernel;
  start();
  const auto before = selected_member();
  // Without this check, an unanswered call here and another one below would compare as equal.
  ASSERT_TRUE(before) << "the controller did not say what the selector holds";
  const auto second = state.store.read()->nodes[1].node.id;
  auto selection = apply_node_selection(state, second, true, true);
  ASSERT_TRUE(selection) << selection.error();
  EXPECT_FALSE(selection->switched_live);
  // The choice is stored, but the running core goes on picking for itself until it is started with
  // the new settings.
  EXPECT_TRUE(selection->restart_needed);
  EXPECT_EQ(selected_member(), before);
  EXPECT_EQ(settings().current_node_id, second);
  EXPECT_EQ(settings().auto_select, AutoSelectMode::Off);
}

// With no core there is nothing to switch and nothing that lags behind the settings, so both flags
// are false.
TEST_F(ModeTransitions, WithNoCoreRunningANodeIsOnlyStored) {
  const auto second = state.store.read()->nodes[1].node.id;
  auto selection = apply_node_selection(state, second, true, true);
  ASSERT_TRUE(selection) << selection.error();
  EXPECT_FALSE(selection->switched_live);
  EXPECT_FALSE(selection->restart_needed);
  EXPECT_EQ(stored_settings().current_node_id, second);
  // Equal to false only if the call succeeded: having no core to switch is an answer here, not an
  // error.
  EXPECT_EQ(live_switch_node(state, "proxy", node_outbound_tag(second), true), false);
}

}  // namespace
}  // namespace brevanto
