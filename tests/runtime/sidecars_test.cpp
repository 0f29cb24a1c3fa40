/*
 * Starts a main core with further cores beside it that take over chosen nodes, and checks how they
 * start, stop, get reused and fail together. A plan lists node id, port and core kind. start_cores
 * groups it by kind, hands each group's node and port pairs to the builder for that kind, and
 * keeps one entry per kind in runtime.sidecars. The fixture's plan callback reads the `plan`
 * member when it is called, so a test sets that member before the start. A failure in a sidecar
 * fails the whole start.
 */
#include "runtime/sidecars.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/port_owners.hpp"
#include "runtime/core_process.hpp"
#include "storage/store_data.hpp"
#include "support/core_run.hpp"
#include "support/sample_store.hpp"
#include "support/stand_in_core.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::runtime {
namespace {

using testing::free_port;
namespace fs = std::filesystem;

// Sidecars over stand-in cores, with builders that give each delegated
// node a plain local inbound.
class Sidecars : public ::testing::Test {
 protected:
  Sidecars() {
    testing::make_stand_in_bin(dir.path());
    runtime.processes = std::make_unique<CoreProcessManager>(platform::make_process_launcher(),
                                                             std::vector<fs::path>{dir / "bin"});
    context.data_dir = dir.path();
    context.hosts_file = dir.write("hosts", "");
    store.subscriptions.push_back(testing::url_subscription("s1"));
    std::uint16_t port = 1081;
    // The nodes a, b and c get the server ports 1081, 1082 and 1083, and the tests refer to them
    // by position.
    for (auto name : {"a", "b", "c"}) store.nodes.push_back(testing::stored_node("s1", name, "127.0.0.1", port++));
    store.settings.mixed_port = free_port();
    store.settings.api_port = free_port();
    store.settings.multi_core_enabled = true;
    context.builders.sidecar_plan = fixed_plan();
    // Keeps a copy of the pairs it was given and opens one socks inbound per pair on the planned
    // port, so a test can probe each delegated port. The lambda captures `this`, which holds
    // because the context belongs to the same fixture.
    context.builders.xray_sidecar = [this](const SidecarPairs& pairs, bool) -> std::expected<json::Value, AppError> {
      xray_pairs = pairs;
      nlohmann::json inbounds = nlohmann::json::array();
      for (const auto& [node, port] : pairs)
        inbounds.push_back({{"protocol", "socks"}, {"tag", node.name}, {"listen", "127.0.0.1"}, {"port", port}});
      return nlohmann::json{{"inbounds", inbounds}, {"outbounds", {{{"protocol", "freedom"}, {"tag", "direct"}}}}};
    };
    // Returns YAML text where the Xray builder returns a JSON value. Each pair becomes one
    // listener with the node's name and port.
    context.builders.mihomo_sidecar = [this](const SidecarPairs& pairs) -> std::expected<std::string, AppError> {
      mihomo_pairs = pairs;
      std::string yaml = "listeners:\n";
      for (const auto& [node, port] : pairs)
        yaml += "  - name: " + node.name + "\n    type: mixed\n    listen: 127.0.0.1\n    port: " +
                std::to_string(port) + "\n";
      return yaml + "proxies: []\n";
    };
  }
  // Stops the cores while the temporary folder and the builders still exist.
  ~Sidecars() override { runtime_shutdown(runtime); }

  std::function<std::optional<SidecarPlan>(const AppSettings&, const std::vector<ProxyChain>&,
                                          const std::vector<ProxyNode>&)>
  fixed_plan() {
    // Reads the member through `this` at each call. A copy captured here would freeze the plan at
    // its empty initial value.
    return [this](const AppSettings&, const std::vector<ProxyChain>&, const std::vector<ProxyNode>&) { return plan; };
  }
  const std::string& node_id(std::size_t i) const { return store.nodes.at(i).node.id; }

  testing::TempDir dir;
  CoreRuntime runtime;
  CoreStartContext context;
  StoreData store;
  std::optional<SidecarPlan> plan;
  // Filled by the fixture's own builders and overwritten at each call, so they show the pairs of
  // the latest start.
  SidecarPairs xray_pairs, mihomo_pairs;
  std::uint16_t p1 = free_port(), p2 = free_port(), p3 = free_port();
};

TEST_F(Sidecars, StartBesideTheMainCoreStopWithItAndKeepTheirEntries) {
  // Two of the three usable entries share a kind, so they end up in one process: Xray serves p1,
  // and mihomo serves p2 and p3.
  plan = SidecarPlan{{node_id(0), p1, CoreKind::Xray},
                     {node_id(1), p2, CoreKind::Mihomo},
                     {"gone", free_port(), CoreKind::Mihomo},  // a node no longer there is left out
                     {node_id(2), p3, CoreKind::Mihomo}};
  auto status = start_cores(runtime, context, store, false);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_TRUE(status->sidecar_running);
  EXPECT_EQ(status->sidecar_kinds, (std::vector<std::string>{"xray", "mihomo"}));
  ASSERT_EQ(runtime.sidecars.size(), 2u);
  EXPECT_EQ(runtime.sidecars[0].kind, CoreKind::Xray);
  EXPECT_EQ(runtime.sidecars[0].ports, (std::vector<std::uint16_t>{p1}));
  // The missing node's port is dropped along with the node, and the order of the plan is kept.
  EXPECT_EQ(runtime.sidecars[1].ports, (std::vector<std::uint16_t>{p2, p3}));
  ASSERT_EQ(mihomo_pairs.size(), 2u);
  EXPECT_EQ(mihomo_pairs[1].first.name, "c");
  for (auto port : {p1, p2, p3}) EXPECT_TRUE(platform::loopback_port_accepting(port)) << port;
  // The main core's configuration points the delegated nodes at them.
  std::ifstream active(dir / "config" / "active.json");
  const auto config = nlohmann::json::parse(active);
  int socks_to_sidecars = 0;
  // The lookups use defaults because an outbound need not have a type or a server port. One match
  // on p2 means node b is reached through its sidecar.
  for (const auto& out : config["outbounds"])
    if (out.value("type", "") == "socks" && out.value("server_port", 0) == p2) ++socks_to_sidecars;
  EXPECT_EQ(socks_to_sidecars, 1);

  ASSERT_TRUE(stop_cores(runtime));
  // Stopping empties the entries but does not remove them, so the next start can find them by
  // kind.
  ASSERT_EQ(runtime.sidecars.size(), 2u);
  for (const auto& entry : runtime.sidecars) {
    EXPECT_EQ(entry.process.state, CoreState::Stopped);
    EXPECT_TRUE(entry.ports.empty());
  }
  for (auto port : {p1, p2, p3}) EXPECT_TRUE(platform::loopback_port_free(port)) << port;

  // Only mihomo delegated now: its entry is reused, Xray's stays stopped.
  plan = SidecarPlan{{node_id(1), p2, CoreKind::Mihomo}};
  status = start_cores(runtime, context, store, false);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(status->sidecar_kinds, (std::vector<std::string>{"mihomo"}));
  // Still two: the mihomo process went back into its old slot at index 1 and no third entry was
  // added.
  ASSERT_EQ(runtime.sidecars.size(), 2u);
  EXPECT_EQ(runtime.sidecars[0].process.state, CoreState::Stopped);
  EXPECT_TRUE(runtime.sidecars[0].ports.empty());
  EXPECT_EQ(runtime.sidecars[1].process.state, CoreState::Running);
}

// Swaps in the program's own Xray builder in place of the fixture's. Both nodes go to Xray, so one
// process has to open both ports.
TEST_F(Sidecars, TheProgramsXraySidecarConfigurationServesItsNodes) {
  context.builders.xray_sidecar = available_core_builders().xray_sidecar;
  plan = SidecarPlan{{node_id(0), p1, CoreKind::Xray}, {node_id(2), p2, CoreKind::Xray}};
  auto status = start_cores(runtime, context, store, false);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(status->sidecar_kinds, (std::vector<std::string>{"xray"}));
  for (auto port : {p1, p2}) EXPECT_TRUE(platform::loopback_port_accepting(port)) << port;
}

// The cases run in order on one fixture, and each one repairs what the previous case broke before
// it takes something else away.
TEST_F(Sidecars, WhatIsMissingStopsTheStartBeforeAnythingRuns) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases{
      {"no plan",
       [&] {
         // The protocol setting asks for trojan nodes to go to Xray. With a delegation wanted and
         // nothing to plan it, the start has to refuse instead of running without it.
         context.builders.sidecar_plan = nullptr;
         store.settings.protocol_cores = {{"trojan", "xray"}};
       },
       "cannot hand nodes to sidecar cores: the delegation plan of multi-core mode is not available in this version"},
      {"no builder",
       [&] {
         // Puts back the plan callback that the case before removed, so that the builder is the
         // only thing missing.
         context.builders.sidecar_plan = fixed_plan();
         plan = SidecarPlan{{node_id(0), p1, CoreKind::Xray}};
         context.builders.xray_sidecar = nullptr;
       },
       "cannot start the Xray sidecar: its configuration builder is not available in this version"},
      {"no executable",
       [&] {
         // The Xray builder is still absent, which does not matter because this plan names mihomo
         // only.
         plan = SidecarPlan{{node_id(0), p1, CoreKind::Mihomo}};
         fs::remove(dir / "bin" / "mihomo");
         // Points the shipped resources at a folder that does not exist, so no other copy of
         // mihomo can be found there.
         context.resource_dir = dir / "nothing-shipped";
       },
       "mihomo 副进程已启用但未找到 mihomo 内核：请先在设置中下载 mihomo，或关闭协议委托"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto status = start_cores(runtime, context, store, false);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, c.error);
    EXPECT_EQ(runtime.core.state, CoreState::Error);
    EXPECT_EQ(runtime.core.last_error, status.error().message());
    // No case may write the main configuration. A file left by an earlier case would show up here
    // as well, since the folder is shared.
    EXPECT_FALSE(fs::exists(dir / "config" / "active.json"));
  }
}

TEST_F(Sidecars, ASidecarThatFailsTakesTheMainCoreDownWithIt) {
  // Mihomo comes first so that one sidecar is already running when the Xray builder fails and has
  // to be taken down again.
  plan = SidecarPlan{{node_id(0), p1, CoreKind::Mihomo}, {node_id(1), p2, CoreKind::Xray}};
  context.builders.xray_sidecar = [](const SidecarPairs&, bool) -> std::expected<json::Value, AppError> {
    return std::unexpected(AppError::config("failed to map any delegated node to an Xray outbound: b"));
  };
  auto status = start_cores(runtime, context, store, false);
  ASSERT_FALSE(status);
  // A builder's error comes back unchanged, without the sidecar prefix that a failed process gets
  // below.
  EXPECT_EQ(status.error(), AppError::config("failed to map any delegated node to an Xray outbound: b"));
  EXPECT_NE(runtime.core.state, CoreState::Running);
  EXPECT_FALSE(runtime.core_started_at);
  EXPECT_TRUE(platform::loopback_port_free(store.settings.mixed_port));
  EXPECT_TRUE(platform::loopback_port_free(p1));  // the mihomo sidecar started first went too

  // A sidecar process that does not come up names itself.
  context.builders.xray_sidecar = [](const SidecarPairs&, bool) -> std::expected<json::Value, AppError> {
    // This builder succeeds, but the unknown key makes the core's own check refuse the
    // configuration, so the failure comes from the process step.
    return nlohmann::json{{"inbounds", nlohmann::json::array()}, {"bogus", 1}, {"outbounds", nlohmann::json::array()}};
  };
  status = start_cores(runtime, context, store, false);
  ASSERT_FALSE(status);
  // The message is built in layers: the sidecar's prefix, then "core error: ", then the text of
  // the failed check. Only this beginning is compared, since the core's own output follows it.
  EXPECT_TRUE(status.error().text.starts_with("Xray 副进程启动失败：core error: Xray check failed")) << status.error().text;
  EXPECT_NE(runtime.core.state, CoreState::Running);
}

}  // namespace
}  // namespace brevanto::runtime
