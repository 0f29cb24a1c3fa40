#include "controller/journal.hpp"

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "fake_runtime.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace brevanto::controller {
namespace {

using namespace std::chrono_literals;
using testing::FakeControllerRuntime;
using testing::StandInController;

TEST(ConnectionJournal, IntervalFollowsAttentionAndLoad) {
  struct Case {
    bool visible;
    std::optional<std::chrono::milliseconds> since;
    std::uint64_t count;
    std::uint32_t want;
  };
  const std::vector<Case> cases = {
      {true, 3900ms, 1500, 100}, {true, 3900ms, 1501, 250},  {true, 3900ms, 4000, 250},
      {true, 3900ms, 4001, 1000}, {true, 4000ms, 0, 1000},   {false, 1000ms, 0, 1000},
      {true, std::nullopt, 0, 1000}, {false, 1000ms, 2000, 1000},
  };
  for (const auto& c : cases) {
    std::optional<std::chrono::steady_clock::duration> since;
    if (c.since) since = *c.since;
    EXPECT_EQ(stream_interval(c.visible, since, c.count), c.want) << c.count;
  }
}

TEST(ConnectionJournal, FollowsTheStreamOfARunningCore) {
  StandInController core;
  ASSERT_TRUE(core.started);
  FakeControllerRuntime rt;
  rt.set_client(core.client);
  rt.visible = true;
  rt.stamp_query();
  ConnectionJournal journal(rt);
  ASSERT_TRUE(journal.start());
  EXPECT_EQ(core.fetch(), "hello");
  // Snapshots at the watched 100 ms interval, with the request's bytes.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const auto s = rt.snapshots();
        return s.size() >= 5 && s.back().download_total > 0;
      },
      5s));
  EXPECT_EQ(journal.stream_opens(), 1u);
  // A stopped core ends the stream quietly; nothing more arrives.
  core.client.alive->store(false);
  rt.set_client(std::nullopt);
  std::this_thread::sleep_for(400ms);
  const auto after = rt.snapshots().size();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(rt.snapshots().size(), after);
  journal.stop();
}

TEST(ConnectionJournal, FailedStreamsFallBackToPolling) {
  testing::clear_app_log();
  FakeControllerRuntime rt;
  JournalTiming fast{.idle_nap = 10ms, .poll_gap = 10ms, .polls = 3, .after_fallback = 10ms};
  ConnectionJournal journal(rt, fast);

  // Nothing listens: one debug line naming the target, no secret.
  const auto port = testing::free_port();
  rt.set_client(clash_api_client_new("127.0.0.1", port, "topsecret"));
  journal.run_turn();
  auto lines = testing::app_log_messages("journal");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "WS: tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused; fallback HTTP");

  // A secret no header can carry is never sent: neither the stream nor the
  // polls put it on the wire, so nothing reaches the controller.
  testing::clear_app_log();
  testing::HttpTestServer server;
  server.respond("/connections", {.body = R"({"connections":[{"id":"1","chains":["node-a"]}],"uploadTotal":9})"});
  rt.set_client(clash_api_client_new("127.0.0.1", server.port(), "a\nb"));
  journal.run_turn();
  lines = testing::app_log_messages("journal");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("WS: auth header: ", 0), 0u);
  EXPECT_EQ(lines[0].find("a\nb"), std::string::npos);
  EXPECT_TRUE(rt.snapshots().empty());
  EXPECT_TRUE(server.requests().empty());

  // A working controller behind a failing stream (plain HTTP only) feeds
  // the view through the polls.
  rt.set_client(clash_api_client_new("127.0.0.1", server.port(), "s"));
  journal.run_turn();
  EXPECT_EQ(rt.snapshots().size(), 3u);
  EXPECT_EQ(rt.snapshots().back().rows.at(0).node_tag, "node-a");

  // A core that does not run is not contacted.
  rt.running = false;
  const auto before = server.requests().size();
  journal.run_turn();
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_EQ(journal.stream_opens(), 0u);
}

TEST(ConnectionJournal, ReadsXrayCounters) {
  StandInController core("", "xray");
  ASSERT_TRUE(core.started);
  FakeControllerRuntime rt;
  rt.set_endpoint(xray_metrics_endpoint_new("127.0.0.1", core.metrics));
  EXPECT_EQ(core.fetch(), "hello");
  ConnectionJournal journal(rt, {.xray_period = 100ms});
  ASSERT_TRUE(journal.start());
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const auto t = rt.xray_totals();
        return !t.empty() && t.back().second > 0;
      },
      5s));
  journal.stop();
}

}  // namespace
}  // namespace brevanto::controller
