/*
 * Calls the shell commands directly and compares their results, answers as JSON text and errors as
 * exact strings. The pending import URLs live in a separate AppState, while the other commands get
 * an app handle to which no state has been given. The UI mode test points the data directory at a
 * temporary folder through an environment variable and removes the variable at the end.
 */
#include "commands/shell.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "app/task_runtime.hpp"
#include "json/parse.hpp"
#include "platform/desktop_shell.hpp"
#include "support/json_read.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::commands {
namespace {

using testing::parse_value;

class ShellCommands : public ::testing::Test {
 protected:
  std::unique_ptr<platform::DesktopShell> shell = platform::make_headless_shell();
  TaskRuntime tasks{{1, 1}};
  AppHandle app{*shell, tasks};
  AppState state{"/d", std::nullopt, StoreData{}};
};

TEST_F(ShellCommands, PendingImportsAreNullUntilQueuedAndAfterClearing) {
  EXPECT_EQ(peek_pending_import_urls(state, parse_value("{}")), CommandResult("null"));
  set_pending_import_urls(state, {"clash://a\"b"});
  // The quote inside the URL has to come back escaped, or the answer would not be valid JSON.
  EXPECT_EQ(peek_pending_import_urls(state, parse_value("{}")), CommandResult(R"(["clash://a\"b"])"));
  EXPECT_EQ(clear_pending_import_urls(state, parse_value("{}")), CommandResult("null"));
  EXPECT_EQ(peek_pending_import_urls(state, parse_value("{}")), CommandResult("null"));
}

TEST_F(ShellCommands, SetUiModePrefWritesIntoTheDataDirectory) {
  testing::TempDir dir;
  ::setenv("BREVANTO_DATA_DIR", dir.path().c_str(), 1);
  // Leading space and capitals are dropped: " SIMPLE" is stored as "simple".
  EXPECT_EQ(set_ui_mode_pref(app, parse_value(R"({"mode":" SIMPLE"})")), CommandResult("null"));
  EXPECT_EQ(dir.read("data/ui_mode"), "simple");
  // An unknown mode is no error: it replaces the stored "simple" with "pro". Only a missing key or
  // a value that is not a string is refused.
  EXPECT_EQ(set_ui_mode_pref(app, parse_value(R"({"mode":"x"})")), CommandResult("null"));
  EXPECT_EQ(dir.read("data/ui_mode"), "pro");
  EXPECT_EQ(set_ui_mode_pref(app, parse_value("{}")),
            CommandResult(std::unexpected("command set_ui_mode_pref missing required key mode")));
  EXPECT_EQ(set_ui_mode_pref(app, parse_value(R"({"mode":3})")),
            CommandResult(std::unexpected(
                "invalid args `mode` for command `set_ui_mode_pref`: invalid type: integer `3`, expected a string")));
  ::unsetenv("BREVANTO_DATA_DIR");
}

TEST_F(ShellCommands, SelfReportsAnswerTheirFixedShapes) {
  EXPECT_EQ(diagnose_network(app, parse_value("{}")), CommandResult(R"({"issues":[]})"));
  auto path = get_app_install_path(app, parse_value("{}"));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(json::parse_json(*path)->get<std::string>(), std::filesystem::read_symlink("/proc/self/exe").string());
  auto ip = get_lan_ip(app, parse_value("{}"));
  ASSERT_TRUE(ip.has_value());
  auto v = json::parse_json(*ip);
  // The machine running the test may have no LAN address, so null is as good as a string.
  EXPECT_TRUE(v->is_null() || v->is_string());
}

}  // namespace
}  // namespace brevanto::commands
