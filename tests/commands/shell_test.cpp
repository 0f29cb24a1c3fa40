#include "commands/shell.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app_handle.hpp"
#include "json/parse.hpp"
#include "platform/desktop_shell.hpp"
#include "state.hpp"
#include "support/temp_dir.hpp"
#include "task_runtime.hpp"

namespace brevanto::commands {
namespace {

class ShellCommands : public ::testing::Test {
 protected:
  json::Value args(std::string_view text) { return *json::parse_json(text); }

  std::unique_ptr<platform::DesktopShell> shell = platform::make_headless_shell();
  TaskRuntime tasks{{1, 1}};
  AppHandle app{*shell, tasks};
  AppState state{"/d", std::nullopt, StoreData{}};
};

TEST_F(ShellCommands, PendingImportsAreNullUntilQueuedAndAfterClearing) {
  EXPECT_EQ(peek_pending_import_urls(state, args("{}")), CommandResult("null"));
  set_pending_import_urls(state, {"clash://a\"b"});
  EXPECT_EQ(peek_pending_import_urls(state, args("{}")), CommandResult(R"(["clash://a\"b"])"));
  EXPECT_EQ(clear_pending_import_urls(state, args("{}")), CommandResult("null"));
  EXPECT_EQ(peek_pending_import_urls(state, args("{}")), CommandResult("null"));
}

TEST_F(ShellCommands, SetUiModePrefWritesIntoTheDataDirectory) {
  testing::TempDir dir;
  ::setenv("BREVANTO_DATA_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(set_ui_mode_pref(app, args(R"({"mode":" SIMPLE"})")), CommandResult("null"));
  EXPECT_EQ(dir.read("data/ui_mode"), "simple");
  EXPECT_EQ(set_ui_mode_pref(app, args(R"({"mode":"x"})")), CommandResult("null"));
  EXPECT_EQ(dir.read("data/ui_mode"), "pro");
  EXPECT_EQ(set_ui_mode_pref(app, args("{}")),
            CommandResult(std::unexpected("command set_ui_mode_pref missing required key mode")));
  EXPECT_EQ(set_ui_mode_pref(app, args(R"({"mode":3})")),
            CommandResult(std::unexpected(
                "invalid args `mode` for command `set_ui_mode_pref`: invalid type: integer `3`, expected a string")));
  ::unsetenv("BREVANTO_DATA_DIR");
}

TEST_F(ShellCommands, SelfReportsAnswerTheirFixedShapes) {
  EXPECT_EQ(diagnose_network(app, args("{}")), CommandResult(R"({"issues":[]})"));
  auto path = get_app_install_path(app, args("{}"));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(json::parse_json(*path)->get<std::string>(), std::filesystem::read_symlink("/proc/self/exe").string());
  auto ip = get_lan_ip(app, args("{}"));
  ASSERT_TRUE(ip.has_value());
  auto v = json::parse_json(*ip);
  EXPECT_TRUE(v->is_null() || v->is_string());
}

}  // namespace
}  // namespace brevanto::commands
