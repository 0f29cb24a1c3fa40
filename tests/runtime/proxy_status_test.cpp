/*
 * Checks how a status is derived from the runtime and the store, how it becomes JSON, and how a
 * shutdown releases the desktop proxy and the cores. No real process runs: the runtime owns a fake
 * that answers for them, and the tests steer it through a raw pointer. A build also writes to the
 * runtime, so the start time and the memory sample carry over from one build to the next. The
 * start time follows the fake wall clock, while the age of the sample follows the separate steady
 * time that each build is given.
 */
#include "runtime/proxy_status.hpp"

#include <gtest/gtest.h>

#include "domain/settings.hpp"
#include "support/fake_clock.hpp"
#include "support/sample_store.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::runtime {
namespace {

using namespace std::chrono_literals;

// Process answers set by the test: which core ended, and memory figures,
// counting how often the figure was asked for; discards are recorded.
class FakeProcesses final : public CoreProcessOps {
 public:
  std::optional<CoreState> ends_as;
  std::uint64_t bytes = 0;
  int memory_reads = 0;
  std::vector<CoreKind> discarded;

  void poll_core_exit(CoreProcess& core) override {
    // Acts on a running core only, so a stopped one keeps its state whatever the test has set.
    if (ends_as && core.state == CoreState::Running) core.state = *ends_as;
  }
  // Ignores the pid. To show which reading a status used, the tests change `bytes` between builds.
  std::optional<std::uint64_t> resident_bytes(std::uint32_t) override {
    ++memory_reads;
    return bytes;
  }
  void discard_core_process(CoreProcess& core) override {
    discarded.push_back(core.kind);
    core.state = CoreState::Stopped;
  }
};

struct Fixture {
  // The factory yields an error, so these tests build their statuses without any desktop proxy
  // behind them.
  CoreRuntime rt{SystemProxyController([] {
    return std::expected<std::unique_ptr<platform::SystemProxy>, std::string>(std::unexpected(std::string("none")));
  })};
  FakeProcesses* probe = nullptr;
  StoreData store;
  testing::FakeClock clock{1'700'000'000'000};
  // Starts at the clock's zero point and moves only when a test adds to it.
  std::chrono::steady_clock::time_point now{};

  Fixture() {
    auto p = std::make_unique<FakeProcesses>();
    probe = p.get();
    rt.processes = std::move(p);
    store.settings = default_app_settings();
  }
  ProxyStatus build() { return build_proxy_status(rt, store, clock, now); }
  // Writes the state of a running core without a start, so no start time is recorded. The first
  // build fills it in from the clock.
  void run_core(CoreKind kind) {
    rt.core.kind = kind;
    rt.core.state = CoreState::Running;
    rt.core.mode = CoreProcessMode::Child;
    rt.core.pid = 4242;
  }
};

TEST(BuildProxyStatus, WritesAStoppedRuntimeWithNullsAndLeftOutKeys) {
  Fixture f;
  const auto json = proxy_status_json(f.build());
  // Comparing the whole text pins the key order as well, and which absent values are written as
  // null and which are left out: current_node_id is null, while the start time and the memory
  // figure have no key.
  EXPECT_EQ(json,
            R"({"running":false,"core_state":"stopped","system_proxy":false,"tun_enabled":false,)"
            R"("capture_mode":"off","outbound_mode":"rule","mixed_port":2080,"api_port":19090,)"
            R"("current_node_id":null,"error":null,"core_path":null,"config_path":null,"upload_speed":0,)"
            R"("download_speed":0,"upload_total":0,"download_total":0,"connections":0,"smart_switch":false,)"
            R"("auto_select":"off","runtime_source":"generated","custom_has_clash_api":false,)"
            R"("custom_has_tun":false,"core_type":"singbox","core_elevated":false,"sidecar_running":false,)"
            R"("sidecar_kinds":[],"skipped_rules":[]})");
}

TEST(BuildProxyStatus, ShowsTheRunningCoreAndItsSidecars) {
  Fixture f;
  // The setting differs from the core that runs, so the status must take its core type from the
  // process while it is up.
  f.store.settings.core_type = "singbox";
  f.run_core(CoreKind::Xray);
  f.rt.sidecars.push_back({CoreProcess{CoreKind::Mihomo, CoreState::Running}, {20890}, CoreKind::Mihomo});
  // A stopped entry remains in the list but must not appear among the sidecar kinds.
  f.rt.sidecars.push_back({CoreProcess{CoreKind::Xray, CoreState::Stopped}, {}, CoreKind::Xray});
  f.rt.custom_inbound_port = 7890;
  f.rt.skipped_rules = {{config::SkippedRule::Kind::Rule, "a.example", "链路「p」：节点池"},
                        {config::SkippedRule::Kind::RuleSet, "mine", "链路 x 不存在"}};
  f.probe->bytes = 50'000'000;
  auto status = f.build();
  EXPECT_TRUE(proxy_status_json(status).ends_with(
      R"("skipped_rules":[{"kind":"rule","name":"a.example","reason":"链路「p」：节点池"},)"
      R"({"kind":"rule_set","name":"mine","reason":"链路 x 不存在"}]})"))
      << proxy_status_json(status);
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.core_type, "xray");
  // The clock counts milliseconds and the status seconds: 1'700'000'000'000 becomes 1'700'000'000.
  EXPECT_EQ(status.core_started_at, 1'700'000'000);
  EXPECT_EQ(status.mixed_port, 7890);
  EXPECT_EQ(status.core_memory_bytes, 50'000'000u);
  EXPECT_TRUE(status.sidecar_running);
  EXPECT_EQ(status.sidecar_kinds, std::vector<std::string>{"mihomo"});

  // The start time stays; the core ends: it is cleared, the setting's kind shows.
  f.clock.advance(10s);
  EXPECT_EQ(f.build().core_started_at, 1'700'000'000);
  // Takes effect inside the next build, which polls the core before reporting, so that same status
  // already shows the error.
  f.probe->ends_as = CoreState::Error;
  f.rt.core.last_error = "exit status: 1";
  status = f.build();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.core_state, CoreState::Error);
  EXPECT_EQ(status.error, "exit status: 1");
  EXPECT_FALSE(status.core_started_at);
  EXPECT_EQ(status.core_type, "singbox");
  EXPECT_FALSE(status.sidecar_running);
  EXPECT_TRUE(status.sidecar_kinds.empty());
  EXPECT_TRUE(status.skipped_rules.empty());  // a stopped core leaves nothing out
}

TEST(BuildProxyStatus, ReadsMemoryAtMostOnceInFiveSeconds) {
  Fixture f;
  f.run_core(CoreKind::Singbox);
  f.probe->bytes = 1000;
  EXPECT_EQ(f.build().core_memory_bytes, 1000u);
  f.probe->bytes = 2000;
  // 4900 ms is still within the five seconds, so the old figure of 1000 stands and no second read
  // happens. The 200 ms added below make it 5100 ms, and the new figure is read.
  f.now += 4900ms;
  EXPECT_EQ(f.build().core_memory_bytes, 1000u);
  EXPECT_EQ(f.probe->memory_reads, 1);
  f.now += 200ms;
  EXPECT_EQ(f.build().core_memory_bytes, 2000u);
  // Another process invalidates the sample at once.
  f.rt.core.pid = 4343;
  f.probe->bytes = 3000;
  EXPECT_EQ(f.build().core_memory_bytes, 3000u);
  // An elevated core is measured itself when its helper named it, else
  // through the helper.
  f.rt.core.mode = CoreProcessMode::Elevated;
  f.rt.core.elevated_pid = 4545;
  f.probe->bytes = 4000;
  // The core's pid is still 4343, the process of the last sample, so neither the mode nor the
  // helper's pid causes a read.
  EXPECT_EQ(f.build().core_memory_bytes, 3000u);  // still the core's sample
  // Without a core pid the helper's 4545 is measured. That is another process than the one
  // sampled, so it is read at once.
  f.rt.core.pid = std::nullopt;
  EXPECT_EQ(f.build().core_memory_bytes, 4000u);
  // With neither pid there is nothing to measure, and the old sample is not shown in its place.
  f.rt.core.elevated_pid = std::nullopt;
  EXPECT_FALSE(f.build().core_memory_bytes);
}

TEST(BuildProxyStatus, NamesTheCustomProfileWhenItIsStored) {
  Fixture f;
  f.store.subscriptions.push_back(testing::custom_subscription("abc"));
  runtime_source_text(f.store.settings, std::string("abc"));
  auto status = f.build();
  EXPECT_EQ(status.runtime_source, "singbox");
  EXPECT_EQ(status.runtime_profile_id, "abc");
  EXPECT_EQ(status.runtime_profile_name, "sub abc");

  // The id stays in the status even though no subscription has it; only the name, which comes from
  // the store, is missing.
  runtime_source_text(f.store.settings, std::string("gone"));
  status = f.build();
  EXPECT_EQ(status.runtime_profile_id, "gone");
  EXPECT_FALSE(status.runtime_profile_name);
  const auto json = proxy_status_json(status);
  // custom_has_clash_api follows the id directly, which proves that the name's key is left out and
  // not written as null.
  EXPECT_NE(json.find(R"("runtime_profile_id":"gone","custom_has_clash_api")"), std::string::npos);
}

TEST(RuntimeShutdown, GivesTheProxyBackOnceAndStopsEveryCore) {
  testing::TempDir dir;
  const auto file = dir / "desktop.txt";
  CoreRuntime rt{SystemProxyController([file] { return platform::make_file_system_proxy(file); })};
  auto owned = std::make_unique<FakeProcesses>();
  auto* processes = owned.get();
  rt.processes = std::move(owned);
  ASSERT_TRUE(rt.system_proxy_controller.set("127.0.0.1", 2080));
  // The flag marks the desktop proxy as set by the program, and a shutdown clears it once the
  // proxy has been given back.
  rt.system_proxy_set = true;
  rt.core.state = CoreState::Running;
  rt.sidecars.push_back({CoreProcess{CoreKind::Xray, CoreState::Running}, {20890, 20891}, CoreKind::Xray});
  // Puts a connection and a sample in the traffic view, so that finding both gone afterwards means
  // something.
  update_traffic_view(rt.traffic, SampleBatch{{ConnectionSample{.id = "a"}}, 10, 10}, 0, {});
  EXPECT_TRUE(runtime_shutdown(rt));
  EXPECT_FALSE(rt.system_proxy_set);
  // Reads the file through a new proxy object, independent of the controller that wrote it.
  EXPECT_FALSE(platform::make_file_system_proxy(file)->read()->enabled);
  // The main core is discarded first, then its sidecar. Its kind was never set here, so Singbox is
  // the default.
  EXPECT_EQ(processes->discarded, (std::vector<CoreKind>{CoreKind::Singbox, CoreKind::Xray}));
  EXPECT_TRUE(rt.sidecars[0].ports.empty());
  EXPECT_TRUE(rt.traffic.snapshot.empty());
  EXPECT_FALSE(rt.traffic.last_sample);
  EXPECT_TRUE(runtime_shutdown(rt));
}

TEST(RuntimeShutdown, KeepsTheFlagWhenTheProxyCannotBeGivenBack) {
  testing::TempDir dir;
  // The fail-write line makes the file-backed proxy refuse changes, so the attempt to restore it
  // fails.
  const auto file = dir.write("desktop.txt", "mode manual\nhttp 127.0.0.1 2080\nfail-write locked\n");
  CoreRuntime rt{SystemProxyController([file] { return platform::make_file_system_proxy(file); })};
  rt.system_proxy_set = true;
  EXPECT_FALSE(runtime_shutdown(rt));
  // The flag has to survive the failure, because the desktop still points at the program and a
  // later shutdown needs to know that.
  EXPECT_TRUE(rt.system_proxy_set);
}

}  // namespace
}  // namespace brevanto::runtime
