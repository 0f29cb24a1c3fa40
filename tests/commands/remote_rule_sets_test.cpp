/*
 * Runs the remote rule set commands against a local HTTP test server. The fixture stores one set,
 * rs-1, whose URL points at that server, so a test scripts a response, runs the refresh command,
 * then checks the answer, the events in the sink and the requests that arrived. Listing reads what
 * a refresh has downloaded, so it has to come after one. A separate test covers the lookup of the
 * sing-box executable in a data folder.
 */
#include "commands/remote_rule_sets.hpp"

#include <gtest/gtest.h>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "app/task_runtime.hpp"
#include "json/parse.hpp"
#include "platform/desktop_shell.hpp"
#include "storage/rule_set_edits.hpp"
#include "support/http_test_server.hpp"
#include "support/json_read.hpp"
#include "support/recording_proxy_control.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto::commands {
namespace {

using testing::parse_value;

class RemoteRuleSetCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreData data;
    RuleSet set;
    set.id = "rs-1";
    set.name = "remote";
    set.remote = RemoteRuleSetConfig{};
    set.remote->url = server.url("/set.json");
    data.rule_sets.push_back(set);
    app.manage(std::make_unique<AppState>(dir.path(), std::nullopt, std::move(data)));
    app.set_event_sink(&sink);
  }

  testing::TempDir dir;
  testing::HttpTestServer server;
  std::unique_ptr<platform::DesktopShell> shell = platform::make_headless_shell();
  TaskRuntime tasks{{1, 1}};
  AppHandle app{*shell, tasks};
  testing::RecordingSink sink;
};

TEST_F(RemoteRuleSetCommands, RefreshesThenListsTheDownloadedSet) {
  server.respond("/set.json", {.body = R"({"version": 2, "rules": [{"domain_suffix": ["cn", "com.cn"], "invert": true}]})"});
  auto refreshed = refresh_remote_rule_set_command(app, parse_value(R"({"id": "rs-1"})"));
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
  const auto set = parse_value(*refreshed);
  EXPECT_EQ(set["id"], "rs-1");
  EXPECT_EQ(set["remote"]["download_status"], "ready");
  // Items are counted, not rule objects: the single rule in the body lists two suffixes, cn and
  // com.cn, which gives 2.
  EXPECT_EQ(set["remote"]["rule_count"], 2);
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "remote-rule-set-status");
  EXPECT_EQ(events[1].second, R"({"id":"rs-1","status":"ready","error":null})");
  EXPECT_EQ(server.requests().at(0).header("User-Agent"), "Brevanto/1 remote-rule-set");

  // Offset 1 skips cn and leaves com.cn. The item's index counts from one, so it is 2, and total
  // still covers both items. The rule's invert flag is repeated on the split-off item.
  auto page = list_remote_rule_items_command(app, parse_value(R"({"id": "rs-1", "offset": 1, "limit": 5, "query": null})"));
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(*page,
            R"({"total":2,"offset":1,"limit":5,"items":[{"index":2,"kind":"domain_suffix","summary":"com.cn · invert: true","raw":"{\n  \"domain_suffix\": \"com.cn\",\n  \"invert\": true\n}","raw_truncated":false,"complex":false}]})");
}

TEST_F(RemoteRuleSetCommands, AnswersFailuresAsTexts) {
  server.respond("/set.json", {.status = 404});
  auto failed = refresh_remote_rule_set_command(app, parse_value(R"({"id": "rs-1"})"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("HTTP status 404")) << failed.error();
  EXPECT_EQ(refresh_remote_rule_set_command(app, parse_value("{}")).error(),
            "command refresh_remote_rule_set missing required key id");
  // The refresh above failed, so there is nothing to page through. The request has no query key
  // and still gets this far, so that key may be left out.
  EXPECT_EQ(list_remote_rule_items_command(app, parse_value(R"({"id": "rs-1", "offset": 0, "limit": 5})")).error(),
            "config error: 远程规则集尚未下载完成");
  // The set is still not downloaded here, yet the answer is about offset: arguments are checked
  // before the set is looked at.
  EXPECT_TRUE(list_remote_rule_items_command(app, parse_value(R"({"id": "rs-1", "offset": -1, "limit": 5})"))
                  .error()
                  .starts_with("invalid args `offset` for command `list_remote_rule_items`"));
}

TEST_F(RemoteRuleSetCommands, FallsBackToADirectDownloadWhenTheLocalProxyFails) {
  // The "local proxy" answers every request it relays with a gateway error.
  testing::HttpTestServer proxy;
  proxy.respond_with([](const testing::HttpTestRequest&) { return testing::HttpTestResponse{.status = 502}; });
  testing::in_memory_edit(app.state()->store)->settings.mixed_port = proxy.port();
  testing::RecordingProxyControl control;
  control.running = true;
  app.set_proxy_control(&control);
  server.respond("/set.json", {.body = R"({"rules": [{"domain": ["a.com"]}]})"});

  auto refreshed = refresh_remote_rule_set_command(app, parse_value(R"({"id": "rs-1"})"));
  // The control is a local of this test while app belongs to the fixture, so the pointer is
  // cleared before the first ASSERT can return early.
  app.set_proxy_control(nullptr);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
  EXPECT_FALSE(parse_value(*refreshed)["remote"].contains("download_error"));
  ASSERT_EQ(proxy.request_count(), 1u);
  // A client asks an HTTP proxy for the absolute URL, not just the path, which proves that this
  // request was meant to be relayed.
  EXPECT_EQ(proxy.requests()[0].target, server.url("/set.json"));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(FindSingboxBinary, WantsAnExecutableInTheDataFolder) {
  testing::TempDir dir;
  EXPECT_EQ(find_singbox_binary(dir.path()), std::nullopt);
  const auto path = dir.write("bin/sing-box", "#!/bin/sh\n");
  // The file is there but has no execute permission yet, so it does not count as found.
  EXPECT_EQ(find_singbox_binary(dir.path()), std::nullopt);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  EXPECT_EQ(find_singbox_binary(dir.path()), path);
}

}  // namespace
}  // namespace brevanto::commands
