#include "app/controller_link.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "app/controller_access.hpp"
#include "app/core_transitions.hpp"
#include "app/runtime_status.hpp"
#include "app/state.hpp"
#include "latency/node_probe.hpp"
#include "log/app_log.hpp"
#include "platform/system_proxy.hpp"
#include "support/core_run.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/sample_nodes.hpp"
#include "support/sample_store.hpp"
#include "support/stand_in_core.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto {
namespace {

// 19 characters, longer than what a node tag keeps: the tests expect "node-" and the first 16,
// "node-abcdefghijklmnop".
constexpr std::string_view k_node_id = "abcdefghijklmnopqrs";

// A runtime marked as running without a process behind it, and a store with one node. `dir` is
// declared before `state`, which uses its path, and `state` before `link`, which is made from it;
// destruction then runs in the reverse order.
struct LinkFixture {
  testing::TempDir dir;
  AppState state{dir.path(), std::nullopt, StoreData{.settings = default_app_settings()}};
  std::unique_ptr<controller::ControllerRuntime> link = make_runtime_controller_link(state);

  // The locks in the program's order: the runtime, then the store.
  LinkFixture() {
    auto rt = state.runtime.lock();
    rt->core.state = CoreState::Running;
    auto store = testing::in_memory_edit(state.store);
    store->settings.api_port = 9090;
    store->settings.clash_api_secret = "run-secret";
    auto node = testing::minimal_node();
    node.id = std::string(k_node_id);
    store->nodes.push_back({.subscription_id = "sub", .node = node});
  }

  // Does the controller step of a start, with both locks held as the call takes both guarded
  // objects. They are released on return, so a test can ask the link right after.
  void install() {
    auto rt = state.runtime.lock();
    auto store = testing::in_memory_edit(state.store);
    install_core_controller(state, *rt, *store);
  }

  // One row for each tag, with ids "c0", "c1" and so on; the tag is what tells the rows apart for
  // the link's renaming.
  static controller::ConnectionsSnapshot snapshot(std::vector<std::string> node_tags) {
    controller::ConnectionsSnapshot s{.upload_total = 10, .download_total = 20};
    for (std::size_t i = 0; i < node_tags.size(); ++i)
      s.rows.push_back({.id = "c" + std::to_string(i), .destination = "site.example:443", .node_tag = node_tags[i]});
    return s;
  }
};

TEST(ControllerLink, GeneratedRunGetsTheLoopbackClientUntilTheStop) {
  LinkFixture f;
  EXPECT_FALSE(f.link->try_clash_api_client()) << "nothing before a start installed one";
  f.install();
  auto client = f.link->try_clash_api_client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->base_url, "http://127.0.0.1:9090");
  EXPECT_EQ(client->secret, "run-secret");
  EXPECT_FALSE(f.link->try_xray_metrics_endpoint());

  // A second start of the same running core keeps the client every copy shares.
  f.install();
  // Compares identity, not address and secret, which would be equal for a new client too.
  EXPECT_TRUE(f.link->try_clash_api_client()->same_client(*client));

  // Nothing while a transition runs or the runtime is held.
  f.state.core_transition = true;
  EXPECT_FALSE(f.link->try_clash_api_client());
  f.state.core_transition = false;
  {
    auto held = f.state.runtime.lock();
    // Asked from a second thread because this one holds the lock. The link has to give up rather
    // than wait: a blocked call would keep `join` from returning, and the lock is released after
    // it.
    std::thread([&] { EXPECT_FALSE(f.link->try_clash_api_client()); }).join();
  }

  drop_core_controller(f.state);
  EXPECT_FALSE(client->is_alive()) << "copies held elsewhere see the stop";
  EXPECT_FALSE(f.link->try_clash_api_client());
}

TEST(ControllerLink, XrayRunGetsTheMetricsEndpointInstead) {
  LinkFixture f;
  // The lock is a temporary that ends with this statement; `install` takes it again on the next
  // line.
  f.state.runtime.lock()->core.kind = CoreKind::Xray;
  f.install();
  EXPECT_FALSE(f.link->try_clash_api_client());
  auto endpoint = f.link->try_xray_metrics_endpoint();
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->base_url, "http://127.0.0.1:9090");
  // The endpoint is passed back with the totals so that the link can tell which run they belong
  // to. The last argument is the download total, 200, and the same endpoint is refused once the
  // controller is dropped.
  EXPECT_TRUE(f.link->ingest_xray_traffic(*endpoint, 100, 200));
  EXPECT_EQ(f.state.runtime.lock()->traffic.last_sample->download_total, 200u);
  drop_core_controller(f.state);
  EXPECT_FALSE(f.link->ingest_xray_traffic(*endpoint, 300, 400));
}

TEST(ControllerLink, CustomConfigurationUsesItsOwnControllerAndWarnsWhenExposed) {
  LinkFixture f;
  const auto config = f.dir.path() / "custom.json";
  std::ofstream(config)
      << R"({"experimental": {"clash_api": {"external_controller": "0.0.0.0:9999", "secret": "mine"}}})";
  {
    auto rt = f.state.runtime.lock();
    auto store = testing::in_memory_edit(f.state.store);
    store->settings.runtime_source = "singbox:sub-custom";
    // These two fields and the runtime source are set by hand. The file's address and secret must
    // then win over port 9090 and "run-secret" from the fixture's settings.
    rt->custom_has_clash_api = true;
    rt->config_path = config;
  }
  // Emptied first, so that the one warning counted below comes from this installation.
  testing::clear_app_log();
  f.install();
  auto client = f.link->try_clash_api_client();
  ASSERT_TRUE(client);
  // The address is used as the file writes it, not turned into 127.0.0.1.
  EXPECT_EQ(client->base_url, "http://0.0.0.0:9999");
  EXPECT_EQ(client->secret, "mine");
  const auto warnings = testing::app_log_messages("runtime", LogLevel::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("0.0.0.0:9999, reachable beyond this machine"), std::string::npos) << warnings[0];
}

TEST(ControllerLink, SnapshotsOfAStaleClientAreDroppedAndProxyRowsNameTheCurrentNode) {
  LinkFixture f;
  f.install();
  // A copy, so it outlives the drop. The second installation uses the same port and secret, which
  // means the refusal below rests on the run the client belongs to, not on its address.
  const auto first = *f.link->try_clash_api_client();
  drop_core_controller(f.state);
  f.install();
  EXPECT_FALSE(f.link->ingest_connections_snapshot(first, LinkFixture::snapshot({"node-x"})));
  EXPECT_EQ(f.link->connection_count(), 0u);

  // The current node gives the "proxy" row its name. Of the three rows below that one is renamed
  // to the node's tag; "node-y" and "DIRECT" stay as they came.
  testing::in_memory_edit(f.state.store)->settings.current_node_id = std::string(k_node_id);
  const auto current = *f.link->try_clash_api_client();
  EXPECT_TRUE(f.link->ingest_connections_snapshot(current, LinkFixture::snapshot({"proxy", "node-y", "DIRECT"})));
  EXPECT_EQ(f.link->connection_count(), 3u);
  auto rt = f.state.runtime.lock();
  ASSERT_EQ(rt->traffic.snapshot.size(), 3u);
  EXPECT_EQ(rt->traffic.snapshot[0].node_tag, "node-abcdefghijklmnop");
  EXPECT_EQ(rt->traffic.snapshot[1].node_tag, "node-y");
  EXPECT_EQ(rt->traffic.snapshot[2].node_tag, "DIRECT");
}

TEST(ControllerLink, CurrentNodeTagNeedsAStoredNode) {
  LinkFixture f;
  EXPECT_EQ(f.link->current_node_tag(), std::nullopt);
  // An id that no stored node has gives no tag, the same answer as no id at all.
  testing::in_memory_edit(f.state.store)->settings.current_node_id = "gone";
  EXPECT_EQ(f.link->current_node_tag(), std::nullopt);
  testing::in_memory_edit(f.state.store)->settings.current_node_id = std::string(k_node_id);
  EXPECT_EQ(f.link->current_node_tag(), "node-abcdefghijklmnop");

  f.link->record_node_log_error("node-abcdefghijklmnop", "site.example");
  auto rt = f.state.runtime.lock();
  ASSERT_EQ(rt->traffic.node_errors.size(), 1u);
  EXPECT_EQ(rt->traffic.node_errors[0].text, "site.example");
}

// A core that died and was started again is another run: it gets a client
// of its own, with that run's probe inbound, and copies of the old one see
// it gone; a start that finds the core running keeps the client it has.
TEST(ControllerLink, ACoreStartedAgainAfterItDiedGetsANewClient) {
  testing::TempDir dir;
  testing::make_stand_in_bin(dir.path());
  testing::HttpTestServer site;  // the probe page, always answering
  site.respond("/generate_204", {.status = 204});
  StoreData data{.settings = default_app_settings()};
  data.subscriptions.push_back(testing::url_subscription("s1"));
  data.nodes.push_back(testing::stored_node("s1", "first", "127.0.0.1", site.port()));
  // Real listeners are opened in this test, so the ports are picked at run time instead of the
  // fixed 9090 used above.
  data.settings.mixed_port = testing::free_port();
  data.settings.api_port = testing::free_port();
  data.settings.probe_url = site.url("/generate_204");
  // Copied out before `data` is moved into the state; the probe needs it afterwards.
  const auto node_id = data.nodes[0].node.id;
  AppState state{dir.path(), std::nullopt, std::move(data)};
  // The hosts file and the desktop proxy below are files in the temporary directory, so the
  // transitions work on these and not on the machine's own.
  state.hosts_file = dir.write("hosts", "");
  *state.runtime.lock() = runtime::CoreRuntime(runtime::SystemProxyController(
      [file = dir / "desktop-proxy"] { return platform::make_file_system_proxy(file); }));
  // The client is a parameter, so the same probe can be sent through the first run's controller
  // and later through the second's.
  const auto probe = [&](const controller::ClashApiClient& client) {
    return latency::probe_node({.node_id = node_id,
                                .node_name = "first",
                                .node_tag = latency::probe_node_tag(node_id),
                                .probe_url = site.url("/generate_204"),
                                .controller = client,
                                .timeout_ms = 3000});
  };

  ASSERT_TRUE(start_core_transition(state, std::nullopt, false));
  const auto first = running_clash_api_client(state);
  ASSERT_TRUE(first);
  EXPECT_TRUE(probe(*first).latency_ms);
  ASSERT_TRUE(start_core_transition(state, std::nullopt, false));
  EXPECT_TRUE(running_clash_api_client(state)->same_client(*first)) << "the same run keeps its client";

  const auto pid = state.runtime.lock()->core.pid;
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
  // The death has to be noticed before the next start; a start that still took the core for
  // running would keep the first client.
  ASSERT_TRUE(testing::wait_until([&] { return !is_core_running(state); }));
  EXPECT_FALSE(core_answers(state, *first));
  ASSERT_TRUE(start_core_transition(state, std::nullopt, false));
  const auto second = running_clash_api_client(state);
  ASSERT_TRUE(second);
  // The settings are unchanged between the runs, so a comparison of address and secret could not
  // show this difference.
  EXPECT_FALSE(second->same_client(*first));
  EXPECT_FALSE(first->is_alive());
  EXPECT_TRUE(core_answers(state, *second));
  // A latency here shows that the new run's probe path works, not merely that its controller
  // answers.
  const auto row = probe(*second);
  EXPECT_TRUE(row.latency_ms) << row.error.value_or("");
  shutdown_cleanup(state);
}

}  // namespace
}  // namespace brevanto
