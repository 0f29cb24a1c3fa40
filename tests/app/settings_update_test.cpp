/*
 * Runs settings patches through update_settings_task on an AppState in a temporary folder, then
 * compares the answer with the settings in memory, the store file and the follow-up actions that
 * ran. The fixture hands the state a recorder for those actions and keeps a plain pointer to it.
 * The order under test is save first, then autostart, tray, theme or background, and rule apply; a
 * refused patch or a failed save runs none of them. The later tests cover the readers of theme,
 * accent colours and snapshots, including reads over a poisoned store lock.
 */
#include "app/settings_update.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/state.hpp"
#include "storage/named_lock.hpp"
#include "storage/store_load.hpp"
#include "storage/store_persist.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto {
namespace {

// Records the follow-up actions in the order they ran.
class RecordingEffects : public SettingsEffects {
 public:
  // The mutex guards only the appends; tests read and clear the list directly, between calls to
  // update_settings_task.
  std::vector<std::string> calls;
  // When set, set_autostart still records its call and then returns this error, so a test sees
  // both the attempt and what the failure stopped.
  std::optional<AppError> autostart_failure;

  std::expected<void, AppError> set_autostart(bool enabled) override {
    record(enabled ? "set_autostart(true)" : "set_autostart(false)");
    if (autostart_failure) return std::unexpected(*autostart_failure);
    return {};
  }
  void refresh_tray() override { record("refresh_tray"); }
  void apply_window_theme() override { record("apply_window_theme"); }
  void apply_window_background() override { record("apply_window_background"); }
  void queue_rule_apply() override { record("queue_rule_apply"); }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls.push_back(std::move(call));
  }
  std::mutex mutex_;
};

class SettingsUpdate : public ::testing::Test {
 protected:
  // The state owns the recorder; effects is a plain view of it, taken before the move, and stays
  // valid as long as the state keeps that object. The captured log is shared by the tests, so it
  // is cleared for those that compare whole message lists.
  SettingsUpdate() {
    auto fake = std::make_unique<RecordingEffects>();
    effects = fake.get();
    state.settings_effects = std::move(fake);
    testing::clear_app_log();
  }

  AppSettings memory() { return store_settings_snapshot(state); }
  // Loads the file afresh, so it shows what was saved and not what memory holds. A failed load
  // fails the test but still returns an empty store, so the caller's comparison can run. The macro
  // evaluates data.error() only on that failure.
  StoreData on_disk() {
    auto data = storage::load_store(state.store_path);
    EXPECT_TRUE(data.has_value()) << data.error().message();
    return data ? *data : StoreData{};
  }
  // Saves the store as it stands, so that later checks can see a file left alone.
  std::string save_now() {
    EXPECT_TRUE(storage::persist_store(*state.store.read(), state.store_path).has_value());
    return testing::read_file(state.store_path);
  }

  testing::TempDir dir;
  // Declared after dir, so the state is destroyed before the folder it saves to.
  AppState state{dir.path(), std::nullopt, StoreData{.schema_version = k_store_schema_version}};
  RecordingEffects* effects = nullptr;
};

TEST_F(SettingsUpdate, AnEmptyPatchSavesTheStoreAndOnlyRefreshesTheTray) {
  auto settings = update_settings_task(state, SettingsPatch{});
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(*settings, AppSettings{});
  EXPECT_EQ(on_disk().settings, AppSettings{});
  // The tray refresh is the one follow-up that needs nothing in the patch.
  EXPECT_EQ(effects->calls, std::vector<std::string>{"refresh_tray"});
}

TEST_F(SettingsUpdate, ARefusedPatchChangesNothingInMemoryOrOnDisk) {
  // The inbound sits on the port that the patch below gives to mixed_port. The expected error is
  // still the one for the sidecar port, so this overlap is not what refuses the patch.
  testing::in_memory_edit(state.store)->settings.extra_inbounds = {{.id = "a", .port = 7000}};
  const AppSettings before = memory();
  // Saved after the direct edit, so the file and before describe the same store, and comparing the
  // bytes later shows whether the file was touched.
  const std::string file = save_now();

  // Every key before the refused one is valid and would change something.
  SettingsPatch patch;
  patch.mixed_port = 7000;
  patch.allow_lan = true;
  patch.api_secret_enabled = false;
  patch.auto_select = "kernel";
  patch.launch_at_login = true;
  // Port 0 is what the whole patch is refused for. If the keys were applied one by one to the live
  // store, the five set above would stay behind and the comparison with before would fail.
  patch.sidecar_port = 0;
  auto result = update_settings_task(state, patch);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "config error: 副进程端口无效");
  EXPECT_EQ(memory(), before);
  EXPECT_EQ(testing::read_file(state.store_path), file);
  EXPECT_TRUE(effects->calls.empty());
  EXPECT_TRUE(testing::app_log_messages("settings").empty());  // no change happened to log
  // A refusal is a returned error, not an exception thrown under a lock, so neither lock may end
  // up poisoned.
  EXPECT_FALSE(state.store.poisoned());
  EXPECT_FALSE(state.store_persistence.poisoned());
}

TEST_F(SettingsUpdate, AKeptPatchIsSavedAndAnswered) {
  SettingsPatch patch;
  patch.mixed_port = 7890;
  patch.auto_select = "urltest";
  // Names are trimmed and lowercased before they are compared: " Hysteria2" becomes hysteria2 and
  // "MIHOMO" becomes mihomo. The second pair then names the same protocol and is dropped, so the
  // first one wins and a single item is stored.
  patch.protocol_cores = {{{" Hysteria2", "MIHOMO"}, {"hysteria2", "xray"}}};
  auto settings = update_settings_task(state, patch);
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(settings->mixed_port, 7890);
  EXPECT_EQ(settings->auto_select, AutoSelectMode::Kernel);
  EXPECT_EQ(settings->protocol_cores, (std::vector<ProtocolCoreItem>{{"hysteria2", "mihomo"}}));
  EXPECT_EQ(memory(), *settings);
  EXPECT_EQ(on_disk().settings, *settings);
  // Three settings changed, but only the selection mode logs under "settings"; "urltest" appears
  // there as kernel, the mode it is stored as.
  EXPECT_EQ(testing::app_log_messages("settings"), std::vector<std::string>{"auto_select off → kernel"});
}

TEST_F(SettingsUpdate, FollowUpsRunForWhatChangedInTheirOrder) {
  struct Case {
    std::string_view name;
    std::function<void(SettingsPatch&)> set;
    // The full expected list, compared in order, so a missing, extra or misplaced action fails the
    // case.
    std::vector<std::string> calls;
  };
  // Most actions depend on a changed value: launch_at_login = false equals the stored default and
  // calls no autostart. The theme is the exception, since naming it is enough to apply it again.
  // Applying the theme also replaces the separate background call, which is why the last case,
  // with an accent but no theme, does list the background.
  const Case cases[] = {
      {"login start changed", [](auto& p) { p.launch_at_login = true; }, {"set_autostart(true)", "refresh_tray"}},
      {"login start as stored", [](auto& p) { p.launch_at_login = false; }, {"refresh_tray"}},
      {"an ignored theme still re-applies the theme",
       [](auto& p) { p.theme = "dark"; },
       {"refresh_tray", "apply_window_theme"}},
      {"theme and colour: the theme covers the background",
       [](auto& p) {
         p.theme = "day";
         p.accent = "blue";
       },
       {"refresh_tray", "apply_window_theme"}},
      {"colour alone", [](auto& p) { p.glow_color = "blue"; }, {"refresh_tray", "apply_window_background"}},
      {"final route", [](auto& p) { p.route_final = "direct"; }, {"refresh_tray", "queue_rule_apply"}},
      {"selection between off and smart", [](auto& p) { p.auto_select = "smart"; }, {"refresh_tray"}},
      {"selection into the core", [](auto& p) { p.auto_select = "core"; }, {"refresh_tray", "queue_rule_apply"}},
      {"everything at once",
       [](auto& p) {
         p.launch_at_login = true;
         p.accent = "#00AAff";
         p.tls_fragment_xray = true;
       },
       {"set_autostart(true)", "refresh_tray", "apply_window_background", "queue_rule_apply"}},
  };
  // All cases share one fixture, so store and calls are reset each time. Without that, "login
  // start as stored" would meet the true left by the case before it and count as a change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *testing::in_memory_edit(state.store) = StoreData{.schema_version = k_store_schema_version};
    effects->calls.clear();
    SettingsPatch patch;
    c.set(patch);
    ASSERT_TRUE(update_settings_task(state, patch).has_value());
    EXPECT_EQ(effects->calls, c.calls);
  }
}

TEST_F(SettingsUpdate, AFailedAutostartLeavesTheSettingsSavedAndStopsTheRest) {
  effects->autostart_failure = AppError::core("autostart: read-only folder");
  SettingsPatch patch;
  patch.launch_at_login = true;
  // This would queue a rule apply if the follow-ups went on, so its absence from the calls shows
  // that the autostart failure ended them.
  patch.route_final = "block";
  auto result = update_settings_task(state, patch);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "core error: autostart: read-only folder");
  EXPECT_EQ(effects->calls, std::vector<std::string>{"set_autostart(true)"});
  // The save comes before the follow-ups and is not rolled back, so the caller gets an error
  // although memory and file both hold the new value.
  EXPECT_TRUE(memory().launch_at_login);
  EXPECT_TRUE(on_disk().settings.launch_at_login);
}

TEST_F(SettingsUpdate, AFailedSaveChangesNothingAndRunsNoFollowUp) {
  // A file where the store's folder should be: the folder cannot be made.
  dir.write("data", "not a folder");
  SettingsPatch patch;
  patch.launch_at_login = true;
  auto result = update_settings_task(state, patch);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("io error: ")) << result.error();
  // The patch itself was valid; an edit reaches memory only if its save succeeds.
  EXPECT_FALSE(memory().launch_at_login);
  EXPECT_TRUE(effects->calls.empty());
}

TEST_F(SettingsUpdate, ConcurrentPatchesAreSavedInTheOrderTheyWereApplied) {
  // Without store_persistence held across the save, an older copy could be
  // written last and the file would disagree with memory.
  auto worker = [this](std::uint16_t base) {
    // The two threads use the ports 10000 to 10019 and 20000 to 20019, which never overlap, so a
    // stale file always differs from memory.
    for (std::uint16_t i = 0; i < 20; ++i) {
      SettingsPatch patch;
      patch.mixed_port = static_cast<std::uint16_t>(base + i);
      EXPECT_TRUE(update_settings_task(state, patch).has_value());
    }
  };
  std::thread a(worker, 10000), b(worker, 20000);
  a.join();
  b.join();
  // Either thread may finish last, so the file is compared with memory and not with a fixed port.
  EXPECT_EQ(on_disk().settings, memory());
}

TEST_F(SettingsUpdate, DarkThemeIsAerospaceInAnyCaseWithBlanksAround) {
  struct Case {
    std::string theme;
    bool dark;
  };
  const Case cases[] = {
      {"aerospace", true},   {" AeroSpace\n", true}, {"\u00a0AEROSPACE", true},
      {"aerospace1", false}, {"aero space", false},  {"", false},
      {"day", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme);
    // Written straight into the store, because a patch can ignore a theme value it does not
    // accept.
    testing::in_memory_edit(state.store)->settings.theme = c.theme;
    EXPECT_EQ(is_dark_theme(state), c.dark);
  }
}

// The two values differ both before and after the patch, so a reader that swapped glow and accent
// would fail.
TEST_F(SettingsUpdate, AccentColorsComeGlowFirst) {
  auto defaults = read_accent_colors(state);
  EXPECT_EQ(defaults.glow, "accent");
  EXPECT_EQ(defaults.accent, "green");
  SettingsPatch patch;
  patch.accent = "blue";
  patch.glow_color = "pink";
  ASSERT_TRUE(update_settings_task(state, patch).has_value());
  auto changed = read_accent_colors(state);
  EXPECT_EQ(changed.glow, "pink");
  EXPECT_EQ(changed.accent, "blue");
}

TEST_F(SettingsUpdate, ASnapshotKeepsItsValuesAfterLaterChanges) {
  auto snapshot = store_settings_snapshot(state);
  SettingsPatch patch;
  patch.extra_inbounds = {{{.id = "x", .kind = "http", .port = 8080}}};
  patch.locale = "en";
  ASSERT_TRUE(update_settings_task(state, patch).has_value());
  // A view into the live settings would show the new inbound and locale here.
  EXPECT_EQ(snapshot, AppSettings{});
  EXPECT_EQ(memory().locale, "en");
}

// Readers take the current version and never the lock: an edit that threw
// published nothing, and only the next edit meets (and logs) the poisoned lock.
TEST_F(SettingsUpdate, ReadsOfAPoisonedStoreAnswerTheLastSavedSettings) {
  try {
    // The guard lives inside the try block, so unwinding destroys it while the exception is in
    // flight, and that is what poisons the lock.
    auto store = state.store.lock();
    store->settings.theme = "aerospace";
    throw std::runtime_error("edit failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state.store.poisoned());
  // Cleared after the poisoning, so the empty list below speaks for the three reads alone and the
  // single message at the end belongs to the update.
  testing::clear_app_log();
  EXPECT_FALSE(is_dark_theme(state));
  EXPECT_EQ(read_accent_colors(state).accent, "green");
  EXPECT_EQ(store_settings_snapshot(state).theme, "day");
  EXPECT_TRUE(testing::app_log_messages("lock").empty());
  SettingsPatch patch;
  patch.locale = "en";
  ASSERT_TRUE(update_settings_task(state, patch).has_value());
  EXPECT_EQ(testing::app_log_messages("lock"), std::vector<std::string>{storage::poisoned_lock_message("store")});
}

}  // namespace
}  // namespace brevanto
