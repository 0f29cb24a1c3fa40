/*
 * Calls the text parsing command through an AppHandle with a headless shell, so no window or store
 * is involved. The JSON arguments go in, and either the parsed nodes or the exact error text comes
 * back.
 */
#include "commands/subscription.hpp"

#include <gtest/gtest.h>

#include "app/app_handle.hpp"
#include "app/task_runtime.hpp"
#include "json/parse.hpp"
#include "platform/desktop_shell.hpp"
#include "support/json_read.hpp"

namespace brevanto::commands {
namespace {

using testing::parse_value;

class SubscriptionCommands : public ::testing::Test {
 protected:
  std::unique_ptr<platform::DesktopShell> shell = platform::make_headless_shell();
  TaskRuntime tasks{{1, 1}};
  // Built from the shell and the task runtime, so it must stay declared after both.
  AppHandle app{*shell, tasks};
};

TEST_F(SubscriptionCommands, ParseSubscriptionTextAnswersTheParseOrItsError) {
  auto parsed =
      parse_subscription_text_command(app, parse_value(R"({"content":"trojan://p@t.example:443#T\nbogus://x"})"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const auto value = *json::parse_json(*parsed);
  EXPECT_EQ(value["format"], "uri_list");
  EXPECT_EQ(value["nodes"].size(), 1u);
  EXPECT_EQ(value["nodes"][0]["name"], "T");
  EXPECT_EQ(value["skipped"].dump(), R"([{"name":"line-2","reason":"unsupported uri scheme: bogus"}])");

  // Blank, missing and wrongly typed content each have their own message.
  EXPECT_EQ(parse_subscription_text_command(app, parse_value(R"({"content":"  "})")),
            CommandResult(std::unexpected("empty subscription content")));
  EXPECT_EQ(parse_subscription_text_command(app, parse_value("{}")),
            CommandResult(std::unexpected("command parse_subscription_text missing required key content")));
  EXPECT_EQ(parse_subscription_text_command(app, parse_value(R"({"content":1})")),
            CommandResult(std::unexpected("invalid args `content` for command `parse_subscription_text`: invalid "
                                          "type: integer `1`, expected a string")));
}

}  // namespace
}  // namespace brevanto::commands
