/*
 * Reads and changes settings through the command functions, on a state built over a temporary
 * directory. Arguments go in as parsed JSON, and the reply is JSON text or an error text. The
 * tests compare it with the settings held in memory and look for the store file: an accepted patch
 * reaches both, a refused one neither. The last test reads a patch on its own, without a state.
 */
#include "commands/config.hpp"

#include <gtest/gtest.h>

#include "app/state.hpp"
#include "domain/settings_json.hpp"
#include "json/parse.hpp"
#include "support/json_read.hpp"
#include "support/temp_dir.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto::commands {
namespace {

using testing::parse_value;

class SettingsCommands : public ::testing::Test {
 protected:
  // Declared before state, which takes its path: members are built in this order and destroyed in
  // reverse, so the directory outlives the state.
  testing::TempDir dir;
  AppState state{dir.path(), std::nullopt, StoreData{.schema_version = k_store_schema_version}};
};

TEST_F(SettingsCommands, GetSettingsAnswersTheCommandFormOfTheSettingsHeld) {
  testing::in_memory_edit(state.store)->settings.clash_api_secret = "0123456789abcdef0123456789abcdef";
  auto first = get_settings(state, parse_value("{}"));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->starts_with(
      R"({"mixed_port":2080,"allow_lan":false,"api_port":19090,"extra_inbounds":[],"clash_api_secret":"0123)"))
      << *first;
  // A second call gives the same text, so answering leaves the settings as they were.
  EXPECT_EQ(get_settings(state, parse_value("{}")), first);
  EXPECT_EQ(*first, serialize_settings_json(store_settings_snapshot(state)));
}

TEST_F(SettingsCommands, UpdateSettingsAnswersTheSettingsAfterTheChange) {
  auto reply = update_settings(
      state,
      parse_value(R"({"mixedPort":7890,"theme":" AEROSPACE","extraInbounds":[{"id":"a","port":8080}],"locale":null})"));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const AppSettings settings = store_settings_snapshot(state);
  EXPECT_EQ(*reply, serialize_settings_json(settings));
  EXPECT_EQ(settings.mixed_port, 7890);
  // The theme was sent as " AEROSPACE": it is trimmed and put in lower case before it is stored.
  EXPECT_EQ(settings.theme, "aerospace");
  EXPECT_EQ(settings.locale, "zh");  // null leaves a setting alone
  // An entry without a kind reads as "mixed" and passes the kind check.
  EXPECT_EQ(settings.extra_inbounds, (std::vector<ExtraInbound>{{.id = "a", .kind = "mixed", .port = 8080}}));
  EXPECT_TRUE(std::filesystem::exists(state.store_path));
}

TEST_F(SettingsCommands, UpdateSettingsAnswersARefusalAsItsDisplayText) {
  auto reply =
      update_settings(state, parse_value(R"({"allowLan":true,"extraInbounds":[{"id":"a","kind":"Http","port":1}]})"));
  // The kind is compared with its case, so "Http" is refused although "http" is supported.
  EXPECT_EQ(reply, CommandResult(std::unexpected("config error: 入站类型无效：Http（仅支持 mixed / http）")));
  // allowLan was valid in the same patch, yet it is not applied: one refused entry rejects the
  // whole change.
  EXPECT_FALSE(store_settings_snapshot(state).allow_lan);
  EXPECT_FALSE(std::filesystem::exists(state.store_path));
}

TEST_F(SettingsCommands, AnArgumentOfTheWrongTypeIsNamedAndNothingChanges) {
  struct Case {
    std::string_view name, args, key;
  };
  // The limits are exact: 65536 is one more than a 16-bit port can hold, and 2080.0 is refused for
  // being written as a fraction although its value is whole. In the last case three keys are wrong
  // and mixedPort is named, though allowLan comes first in the text.
  const Case cases[] = {
      {"port above u16", R"({"mixedPort":65536})", "mixedPort"},
      {"port with a fraction", R"({"sidecarPort":2080.0})", "sidecarPort"},
      {"flag as text", R"({"allowLan":"true"})", "allowLan"},
      {"text as number", R"({"theme":1})", "theme"},
      {"inbound without port", R"({"extraInbounds":[{"id":"a"}]})", "extraInbounds"},
      {"inbound with a null kind", R"({"extraInbounds":[{"id":"a","kind":null,"port":1}]})", "extraInbounds"},
      {"one bad inbound among good ones",
       R"({"extraInbounds":[{"id":"a","port":1},{"id":"b","port":-1},{"id":"c","port":2}]})", "extraInbounds"},
      {"protocol core without core", R"({"protocolCores":[{"protocol":"vless"}]})", "protocolCores"},
      {"the first key in the command's order wins", R"({"allowLan":1,"mixedPort":"x","tlsFragmentXray":0})",
       "mixedPort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = update_settings(state, parse_value(c.args));
    ASSERT_FALSE(reply.has_value());
    // Just the start is compared, since the rest of the text depends on the wrong value.
    EXPECT_TRUE(reply.error().starts_with("invalid args `" + std::string(c.key) + "` for command `update_settings`: "))
        << reply.error();
  }
  // One check after the loop covers every case, because they share one state and a change made by
  // any of them would still show here.
  EXPECT_EQ(store_settings_snapshot(state), AppSettings{});
  EXPECT_FALSE(std::filesystem::exists(state.store_path));
}

TEST(ReadSettingsPatch, ReadsEveryKeyByItsCamelCaseName) {
  auto patch = read_settings_patch(parse_value(R"({
    "mixedPort":1,"allowLan":true,"apiPort":2,"apiSecretEnabled":true,"extraInbounds":[],"probeUrl":"u",
    "tunEnabled":true,"tunStack":"s","tunIpv6Enabled":true,"blockQuic":true,"bypassLan":true,"closeToTray":true,
    "launchAtLogin":true,"silentStart":true,"autoStartProxy":true,"closeConnectionsOnSwitch":true,"locale":"l",
    "theme":"t","accent":"a","glowColor":"g","heroStyle":"h","glassFrost":true,"trayIcon":"i",
    "unloadUiOnTray":true,"smartSwitch":true,"autoSelect":"o","routeFinal":"r","findProcess":true,
    "multiCoreEnabled":true,"protocolCores":[["vless","xray"]],"sidecarPort":3,"tlsFragmentSingbox":true,
    "tlsFragmentXray":true,"allow_lan":false})"));
  ASSERT_TRUE(patch.has_value()) << patch.error();
  const auto& p = *patch;
  // The three ports have different values, so a port read from another port's key would be
  // noticed.
  EXPECT_EQ(p.mixed_port, 1);
  EXPECT_EQ(p.api_port, 2);
  EXPECT_EQ(p.sidecar_port, 3);
  EXPECT_EQ(p.extra_inbounds, std::vector<ExtraInbound>{});
  // A protocol core may come as a two-item array, protocol first and then core.
  EXPECT_EQ(p.protocol_cores, (std::vector<ProtocolCoreItem>{{"vless", "xray"}}));
  for (const auto& text : {p.probe_url, p.tun_stack, p.locale, p.theme, p.accent, p.glow_color, p.hero_style,
                           p.tray_icon, p.auto_select, p.route_final}) {
    // Each text in the patch is one letter long. This shows that a value arrived, not which key it
    // came from.
    EXPECT_TRUE(text.has_value() && text->size() == 1);
  }
  for (const auto& flag : {p.allow_lan, p.api_secret_enabled, p.tun_enabled, p.tun_ipv6_enabled, p.block_quic,
                           p.bypass_lan, p.close_to_tray, p.launch_at_login, p.silent_start, p.auto_start_proxy,
                           p.close_connections_on_switch, p.glass_frost, p.unload_ui_on_tray, p.smart_switch,
                           p.find_process, p.multi_core_enabled, p.tls_fragment_singbox, p.tls_fragment_xray}) {
    EXPECT_EQ(flag, true);  // the snake_case allow_lan is no patch key
  }
}

}  // namespace
}  // namespace brevanto::commands
