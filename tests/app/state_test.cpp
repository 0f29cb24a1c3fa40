/*
 * Covers the application state and the functions around it: import links waiting to be collected,
 * an edit that is saved as it is made, a settings reader, and loading the state from a folder. The
 * tests that save or load use a temporary folder; the others pass the fixed path "/d" and check
 * only values in memory.
 */
#include "app/state.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto {
namespace {

TEST(PendingImports, PeekCopiesAndClearEmpties) {
  AppState state("/d", std::nullopt, StoreData{});
  EXPECT_FALSE(peek_pending_imports(state).has_value());
  set_pending_import_urls(state, {"clash://a", "clash://b"});
  EXPECT_EQ(peek_pending_imports(state), (std::vector<std::string>{"clash://a", "clash://b"}));
  // Peeking again gives the same list, so a reader may look without consuming it; the links stay
  // until they are cleared or replaced.
  EXPECT_EQ(peek_pending_imports(state), (std::vector<std::string>{"clash://a", "clash://b"}));
  clear_pending_imports(state);
  EXPECT_FALSE(peek_pending_imports(state).has_value());

  // A second delivery replaces the first.
  set_pending_import_urls(state, {"clash://a"});
  set_pending_import_urls(state, {"sing-box://c"});
  EXPECT_EQ(peek_pending_imports(state), (std::vector<std::string>{"sing-box://c"}));
}

TEST(MutateStore, EditsTheStateAndSavesItToItsStoreFile) {
  testing::TempDir dir;
  AppState state(dir.path(), std::nullopt, StoreData{});
  auto changed = mutate_store(state, [](StoreData& data) -> std::expected<bool, AppError> {
    data.settings.mix_mode = true;
    return true;
  });
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_TRUE(state.store.read()->settings.mix_mode);
  // The search includes the space after the colon, so it also pins the layout of the file: compact
  // JSON would fail here.
  EXPECT_NE(testing::read_file(state.store_path).find(R"("mix_mode": true)"), std::string::npos);
}

TEST(SettingsReaders, CaptureModeIsSystemOnlyForSystem) {
  AppState state("/d", std::nullopt, StoreData{});
  for (auto [mode, expected] : {std::pair{CaptureMode::Off, false}, {CaptureMode::Tun, false}, {CaptureMode::System, true}}) {
    testing::in_memory_edit(state.store)->settings.capture_mode = mode;
    EXPECT_EQ(capture_mode_is_system(state), expected);
  }
}

TEST(LoadAppState, BuildsTheStateWithItsPathsAndStartingFlags) {
  testing::TempDir dir;
  // The folder is empty, so a store file that does not exist yet must not make loading fail.
  auto state = load_app_state(dir.path(), std::nullopt);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ((*state)->store_path, dir / "data" / "store.json");
  EXPECT_TRUE((*state)->ui_visible);
  EXPECT_FALSE((*state)->exiting);
  EXPECT_FALSE((*state)->core_transition);
  EXPECT_EQ((*state)->pending_import.name(), "pending_import");
}

}  // namespace
}  // namespace brevanto
