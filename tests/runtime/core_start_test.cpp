#include "runtime/core_start.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/port_owners.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/core_process.hpp"
#include "storage/store_data.hpp"
#include "support/core_run.hpp"
#include "support/log_capture.hpp"
#include "support/other_user_listener.hpp"
#include "support/sample_store.hpp"
#include "support/stand_in_core.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::runtime {
namespace {

using testing::free_port;

// The directory is declared first and so outlives the runtime whose core works in it.
class CoreStartTest : public ::testing::Test {
 protected:
  CoreStartTest() {
    testing::make_stand_in_bin(dir.path());
    runtime.processes = std::make_unique<CoreProcessManager>(platform::make_process_launcher(),
                                                             std::vector<std::filesystem::path>{dir / "bin"});
    context.data_dir = dir.path();
    context.hosts_file = dir.write("hosts", "");
    store.subscriptions.push_back(testing::url_subscription("s1"));
    // Both sample nodes are trojan nodes, which all three kinds of core accept here. The tests
    // below rely on that when they expect the current node to move to one of these.
    store.nodes.push_back(testing::stored_node("s1", "first", "127.0.0.1", 1081));
    store.nodes.push_back(testing::stored_node("s1", "second", "127.0.0.1", 1082));
    store.settings.mixed_port = free_port();
    store.settings.api_port = free_port();
    // With the secret enabled and none stored, the first start has to make one.
    store.settings.api_secret_enabled = true;
  }
  // The runtime is shut down explicitly, so a core left over from a failed assertion ends before
  // its directory is removed.
  ~CoreStartTest() override {
    runtime_shutdown(runtime);
    testing::set_stand_in_faults(dir.path() / "bin", std::nullopt);
  }

  testing::TempDir dir;
  CoreRuntime runtime;
  CoreStartContext context;
  StoreData store;
};

TEST_F(CoreStartTest, StartsSingboxFromTheGeneratedConfigurationAndStops) {
  auto status = start_cores(runtime, context, store, false);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(runtime.core.state, CoreState::Running);
  EXPECT_TRUE(platform::loopback_port_accepting(store.settings.mixed_port));
  EXPECT_EQ(runtime.config_path, dir / "config" / "active.json");
  EXPECT_EQ(runtime.core_path, dir / "bin" / "sing-box");
  EXPECT_TRUE(runtime.core_started_at);
  // The run's secret is kept for the next start; the first node is current.
  ASSERT_TRUE(store.settings.clash_api_secret);
  EXPECT_EQ(store.settings.clash_api_secret->size(), 32u);
  EXPECT_EQ(store.settings.current_node_id, store.nodes[0].node.id);
  // Copied now, because the restart below gets the same store and could replace the stored value.
  const auto secret = *store.settings.clash_api_secret;

  // A second start of the running core changes nothing.
  const auto pid = runtime.core.pid;
  ASSERT_TRUE(start_cores(runtime, context, store, false));
  EXPECT_EQ(runtime.core.pid, pid);

  ASSERT_TRUE(restart_cores(runtime, context, store));
  EXPECT_EQ(runtime.core.state, CoreState::Running);
  // A restart gives a new process, yet the secret must stay the same as before.
  EXPECT_NE(runtime.core.pid, pid);
  EXPECT_EQ(store.settings.clash_api_secret, secret);

  ASSERT_TRUE(stop_cores(runtime));
  EXPECT_EQ(runtime.core.state, CoreState::Stopped);
  EXPECT_FALSE(runtime.core_started_at);
  // Both the proxy port and the controller port have to be free again, not just the state changed.
  EXPECT_TRUE(platform::loopback_port_free(store.settings.mixed_port));
  EXPECT_TRUE(platform::loopback_port_free(store.settings.api_port));
}

// The chain diagnosis's inbound takes a port chosen free at each start: a
// second copy, or any program, on the former fixed port 26486 no longer
// keeps the core from starting, and the diagnosis learns the port chosen.
TEST_F(CoreStartTest, TheChainDiagnosisInboundTakesAFreePortHandedToTheDiagnosis) {
  // The descriptor stays open until the test ends, so the port remains taken during the whole
  // start.
  platform::UniqueFd holder(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(26486);
  // Another test may hold it already: taken either way.
  if (::bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ::listen(holder.get(), 4);
  // The chain goes through both stored nodes, which its hops name by id.
  store.chains = {ProxyChain{
      .id = "chain-1", .hops = {chain_hop::Node{store.nodes[0].node.id}, chain_hop::Node{store.nodes[1].node.id}}}};

  auto status = start_cores(runtime, context, store, false);
  ASSERT_TRUE(status) << status.error().text;
  // The port is read from the written configuration and compared with the runtime's value
  // afterwards, so the file and the record are checked against each other.
  const auto config = nlohmann::json::parse(testing::read_file(dir / "config" / "active.json"));
  // Stays empty if no inbound has the tag, and the assertion then prints the inbounds that were
  // written.
  std::optional<std::uint16_t> diag;
  for (const auto& inbound : config["inbounds"])
    if (inbound["tag"] == "diag-in") diag = inbound["listen_port"].get<std::uint16_t>();
  ASSERT_TRUE(diag) << config["inbounds"].dump();
  EXPECT_NE(*diag, 26486);
  ASSERT_TRUE(runtime.probe_inbound);
  EXPECT_EQ(runtime.probe_inbound->diag_port, *diag);
  // The probe's ordinary port and the diagnosis port are two separate inbounds and must not
  // coincide.
  EXPECT_NE(runtime.probe_inbound->port, *diag);
  EXPECT_TRUE(testing::port_listening(*diag));
}

TEST_F(CoreStartTest, StartFailuresNameWhatIsMissing) {
  // Each case spoils a copy, as the last one needs the fixture's own store still fit to start.
  StoreData empty = store;
  empty.nodes.clear();
  EXPECT_EQ(start_cores(runtime, context, empty, false).error().text, "no nodes; import a subscription first");

  StoreData xray = store;
  xray.settings.core_type = "xray";
  // The context has no builders set in this fixture. XrayMainStart fills them in, and there the
  // same core type starts.
  EXPECT_EQ(start_cores(runtime, context, xray, false).error().text,
            "cannot start Xray: its configuration builder is not available in this version");

  // Only nodes sing-box cannot run: the check's reasons, each with its count.
  StoreData obfuscated = store;
  // The transport is changed on both nodes, hence the count of 2 in the text. A single runnable
  // node would let the start go on.
  for (auto& stored : obfuscated.nodes) stored.node.transport = transport::TcpHttp{};
  EXPECT_EQ(start_cores(runtime, context, obfuscated, false).error().text,
            "当前启用的节点均不被 sing-box 内核支持（2 个 trojan 节点：sing-box 无 TCP 的 HTTP 伪装传输：该节点已从本次生成的"
            "配置中过滤（开启多核模式并将该协议指向 Xray 或 mihomo，或切换 Xray / mihomo 内核即可使用））。请导入兼容订阅或切换内核");

  std::filesystem::remove(dir / "bin" / "sing-box");
  // The data directory has lost its binary, and this path does not exist either, so neither place
  // can supply one.
  context.resource_dir = dir / "nothing-shipped";
  // A development build may find a shipped sing-box in the source tree; the
  // text only matters where there is none.
  auto missing = start_cores(runtime, context, store, false);
  if (!missing) {
    EXPECT_EQ(missing.error().text,
              "sing-box binary not found; download it on the Settings Version tab, or place it at " +
                  (dir / "bin" / "sing-box").string());
    // The record says why until the next start or stop.
    EXPECT_EQ(runtime.core.state, CoreState::Error);
    EXPECT_EQ(runtime.core.last_error, missing.error().message());
    ASSERT_TRUE(stop_cores(runtime));
    EXPECT_EQ(runtime.core.state, CoreState::Stopped);
    // This stop clears the error as well, whereas stop_core_process on a core that has died keeps
    // its last error.
    EXPECT_FALSE(runtime.core.last_error);
  }
}

TEST_F(CoreStartTest, ACoreThatNeverTakesTheMixedPortIsStoppedWithTheControllerText) {
  // With this fault the controller still answers but the mixed port stays closed, which is the
  // case that the expected text describes.
  testing::set_stand_in_faults(dir.path() / "bin", dir.write("control.json", R"({"no_listen": true})"));
  // Caps the wait for readiness at 1.5 s, since this start can never succeed.
  context.ready_limit = std::chrono::milliseconds(1500);
  auto status = start_cores(runtime, context, store, false);
  ASSERT_FALSE(status);
  const auto expected = "sing-box 控制接口已应答，但本地代理入站始终未在 127.0.0.1:" +
                        std::to_string(store.settings.mixed_port) + " 监听（代理端口不可用），已停止内核";
  EXPECT_TRUE(status.error().text.starts_with(expected)) << status.error().text;
  // The core's log follows the explanation after this marker, so the text above is compared by its
  // beginning alone.
  EXPECT_NE(status.error().text.find("\n--- log ---\n"), std::string::npos);
  EXPECT_NE(runtime.core.state, CoreState::Running);
  // The controller had answered, so a free controller port shows that the core was really ended.
  EXPECT_TRUE(platform::loopback_port_free(store.settings.api_port));
}

TEST_F(CoreStartTest, APortHeldByAnotherUserIsNamedAsItIsWithTheSettingToChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t other = 54321;  // a throwaway uid, with no account
  // Added before the table below, which reads this inbound's port.
  store.settings.extra_inbounds.push_back({.id = "x1", .kind = "socks", .port = free_port()});
  struct Case {
    std::string_view name;
    std::uint16_t port;
    // The words that the message puts before "port" to point at the setting: "socks inbound" gives
    // "choose another socks inbound port".
    std::string setting;
  };
  const Case cases[] = {{"mixed port", store.settings.mixed_port, "mixed"},
                        {"controller port", store.settings.api_port, "controller"},
                        {"an extra inbound", store.settings.extra_inbounds[0].port, "socks inbound"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The listener lives for one round of the loop, so each case meets a single foreign port and
    // the next starts with this one released.
    testing::OtherUsersListener listener(c.port, other);  // it calls itself brevanto
    ASSERT_TRUE(listener.listening());
    auto status = start_cores(runtime, context, store, false);
    ASSERT_FALSE(status);
    // The pid between head and tail is left open. The uid has no account, so the message can give
    // just the number.
    const std::string head = "port in use: port " + std::to_string(c.port) + " is held by a copy of Brevanto (pid ";
    const std::string tail = ") of another user (uid 54321); choose another " + c.setting + " port in Settings › Ports";
    EXPECT_TRUE(status.error().text.starts_with(head) && status.error().text.ends_with(tail)) << status.error().text;
    EXPECT_NE(runtime.core.state, CoreState::Running);
  }
}

// The false says that the controller did not answer. The text then names port 19090, the
// controller's, and leaves out the mixed port 2080.
TEST(StartFailureText, NamesTheControllerPortWhenItNeverAnswered) {
  EXPECT_EQ(start_failure_text("sing-box", false, 2080, 19090),
            "sing-box started but clash_api not responding at 127.0.0.1:19090");
}

// Xray as the main core, with the program's own Xray configuration.
class XrayMainStart : public CoreStartTest {
 protected:
  XrayMainStart() {
    context.builders = available_core_builders();
    // The capital letter and the trailing space are deliberate input: the start must still
    // recognise Xray, as the kind checked below shows.
    store.settings.core_type = "Xray ";
    // Both data files are empty, so these tests can depend on no more than their presence.
    dir.write("bin/geosite.dat", "");
    dir.write("bin/geoip.dat", "");
  }
  // The new node goes to the front and shifts the others by one, so nodes[0] is now the tuic node
  // and nodes[1] the former first. The id is built from stored.node.name because the parameter has
  // already been moved from. The port follows the node count, for example 2002 beside the two
  // sample nodes.
  void add_tuic(std::string name) {
    auto stored = testing::stored_node("s1", std::move(name), "127.0.0.1", 2000 + static_cast<int>(store.nodes.size()));
    stored.node.protocol = Protocol::Tuic;
    stored.node.config = proto::Tuic{.uuid = "u", .password = "p"};
    stored.node.id = "tuic-" + stored.node.name;
    store.nodes.insert(store.nodes.begin(), std::move(stored));
  }
};

TEST_F(XrayMainStart, ServesThroughTheMixedPortWithAnXrayNodeCurrent) {
  add_tuic("t1");
  store.settings.current_node_id = store.nodes.front().node.id;  // tuic: Xray cannot run it
  auto status = start_cores(runtime, context, store, false);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(runtime.core.kind, CoreKind::Xray);
  EXPECT_EQ(runtime.config_path, dir / "config" / "active.json");
  // The choice moves from the tuic node to the next one in the store that Xray can run, and the
  // store is updated to match.
  EXPECT_EQ(store.settings.current_node_id, store.nodes[1].node.id);
  EXPECT_TRUE(platform::loopback_port_accepting(store.settings.mixed_port));
  ASSERT_TRUE(stop_cores(runtime));
  EXPECT_TRUE(platform::loopback_port_free(store.settings.mixed_port));
}

// The start asks the same support check as the builder: a stream-cipher
// node beside an AEAD one is left out of the document and is not made
// current, and the start goes ahead with the other.
TEST_F(XrayMainStart, AStreamCipherNodeBesideAnAeadOneIsLeftOut) {
  // The trojan samples are removed, so the AEAD node is the only one left that can become current.
  store.nodes.clear();
  for (const auto& [name, method] : {std::pair{"cfb", "aes-256-cfb"}, std::pair{"gcm", "aes-128-gcm"}}) {
    auto stored = testing::stored_node("s1", name, "127.0.0.1", 2000 + static_cast<int>(store.nodes.size()));
    stored.node.protocol = Protocol::Shadowsocks;
    stored.node.config = proto::Shadowsocks{.method = method, .password = "p"};
    stored.node.id = std::string("ss-") + name;
    store.nodes.push_back(std::move(stored));
  }
  // Goes in front, so the order is tuic, cfb, gcm, with two unusable nodes ahead of the usable
  // one.
  add_tuic("t1");
  store.settings.current_node_id = "ss-cfb";
  // Messages from earlier starts would otherwise be found by the comparison below.
  testing::clear_app_log();
  auto status = start_cores(runtime, context, store, false);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(store.settings.current_node_id, "ss-gcm");
  // The warning gives the check's reason, not only the protocol.
  auto warnings = testing::app_log_messages("xray_config");
  // Other messages under the same log name do not matter here, so just the skip warnings are kept.
  std::erase_if(warnings, [](const std::string& m) { return !m.starts_with("Xray 内核跳过"); });
  // Nodes are counted by reason, and the groups do not follow the store's order: the tuic node
  // stands first there but comes last in the text.
  EXPECT_EQ(warnings,
            std::vector<std::string>{"Xray 内核跳过 2 个节点（1 个 shadowsocks 节点：Xray 仅支持 AEAD/SS2022 系 "
                                     "shadowsocks 加密；1 个 tuic 节点：Xray 不支持该协议）"});
  const auto active = nlohmann::json::parse(testing::read_file(dir / "config" / "active.json"));
  std::vector<std::string> methods;
  // Filtered by protocol, since the document may hold other outbounds too.
  for (const auto& outbound : active["outbounds"])
    if (outbound["protocol"] == "shadowsocks") methods.push_back(outbound["settings"]["servers"][0]["method"]);
  EXPECT_EQ(methods, std::vector<std::string>{"aes-128-gcm"});
  ASSERT_TRUE(stop_cores(runtime));
}

TEST_F(XrayMainStart, FailuresOfTheXrayStartHaveTheirOwnTexts) {
  // Only nodes Xray cannot run: refused before anything is written, with
  // the check's reasons and how many nodes each keeps out.
  StoreData tuic_only = store;
  tuic_only.nodes.clear();
  // After the swap the member store has the settings but no nodes, and tuic_only keeps the full
  // one. This is needed because add_tuic works on the member. The second swap puts the full store
  // back for the next case.
  std::swap(store, tuic_only);
  add_tuic("t1");
  add_tuic("t2");
  // Two different stream ciphers share one reason, so the text counts them together: 2 shadowsocks
  // and 2 tuic nodes.
  for (const auto* method : {"aes-256-cfb", "rc4-md5"}) {
    auto stored = testing::stored_node("s1", method, "127.0.0.1", 2100 + static_cast<int>(store.nodes.size()));
    stored.node.protocol = Protocol::Shadowsocks;
    stored.node.config = proto::Shadowsocks{.method = method, .password = "p"};
    store.nodes.push_back(std::move(stored));
  }
  auto refused = start_cores(runtime, context, store, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AppErrorKind::Config);
  EXPECT_EQ(refused.error().text,
            "当前启用的节点均不被 Xray 内核支持（2 个 shadowsocks 节点：Xray 仅支持 AEAD/SS2022 系 shadowsocks 加密；"
            "2 个 tuic 节点：Xray 不支持该协议）。请导入兼容订阅或切回 sing-box 内核");
  // A missing file shows that the refusal came before the configuration was written.
  EXPECT_FALSE(std::filesystem::exists(dir / "config" / "active.json"));
  std::swap(store, tuic_only);

  // A core that never listens on the mixed port is stopped again.
  testing::set_stand_in_faults(dir.path() / "bin", dir.write("control.json", R"({"no_listen": true})"));
  context.ready_limit = std::chrono::milliseconds(1500);
  auto silent = start_cores(runtime, context, store, false);
  ASSERT_FALSE(silent);
  // For Xray the text speaks of the mixed inbound alone, without the controller that the sing-box
  // text mentions.
  EXPECT_TRUE(silent.error().text.starts_with("xray started but the mixed inbound never listened at 127.0.0.1:" +
                                              std::to_string(store.settings.mixed_port)))
      << silent.error().text;
  EXPECT_NE(runtime.core.state, CoreState::Running);
}

// mihomo as the main core, with the program's own mihomo configuration.
class MihomoMainStart : public CoreStartTest {
 protected:
  MihomoMainStart() {
    context.builders = available_core_builders();
    store.settings.core_type = "mihomo";
    // For mihomo the data files lie in a directory of their own, not beside the binary as for
    // Xray. They are empty here too.
    dir.write("mihomo/Country.mmdb", "");
    dir.write("mihomo/GeoSite.dat", "");
  }
  // The caller passes protocol and configuration separately and has to keep them matching. As with
  // add_tuic, the node goes to the front and moves the rest down by one.
  void add_node(std::string name, Protocol protocol, ProtocolConfig config) {
    auto stored = testing::stored_node("s1", std::move(name), "127.0.0.1", 2000 + static_cast<int>(store.nodes.size()));
    stored.node.protocol = protocol;
    stored.node.config = std::move(config);
    stored.node.id = "other-" + stored.node.name;
    store.nodes.insert(store.nodes.begin(), std::move(stored));
  }
};

TEST_F(MihomoMainStart, ServesThroughTheMixedPortWithAControllerAndARunnableNodeCurrent) {
  add_node("n1", Protocol::Naive, proto::Naive{.username = "u", .password = "p"});
  store.settings.current_node_id = store.nodes.front().node.id;  // naive: mihomo cannot run it
  auto status = start_cores(runtime, context, store, false);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(runtime.core.kind, CoreKind::Mihomo);
  // This core's configuration is written as YAML, under another file name than for the other two
  // cores.
  EXPECT_EQ(runtime.config_path, dir / "config" / "active.yaml");
  EXPECT_EQ(store.settings.current_node_id, store.nodes[1].node.id);
  EXPECT_TRUE(platform::loopback_port_accepting(store.settings.mixed_port));
  // The controller port is checked here as well, which the Xray counterpart does not do.
  EXPECT_TRUE(platform::loopback_port_accepting(store.settings.api_port));
  ASSERT_TRUE(runtime.main_core_log);
  EXPECT_EQ(runtime.main_core_log->kind, "mihomo");
  ASSERT_TRUE(stop_cores(runtime));
  EXPECT_TRUE(platform::loopback_port_free(store.settings.mixed_port));
}

TEST_F(MihomoMainStart, RefusesNodesItCannotRunAndAMissingCore) {
  StoreData naive_only = store;
  naive_only.nodes.clear();
  // The same exchange as in the Xray test: the member store is empty of nodes until the swap back
  // below.
  std::swap(store, naive_only);
  add_node("n1", Protocol::Naive, proto::Naive{.username = "u", .password = "p"});
  auto refused = start_cores(runtime, context, store, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AppErrorKind::Config);
  EXPECT_EQ(refused.error().text,
            "当前启用的节点均不被 mihomo 内核支持（1 个 naive 节点：mihomo 不支持该协议）。请导入兼容订阅或切换内核");
  EXPECT_FALSE(std::filesystem::exists(dir / "config" / "active.yaml"));
  // With the trojan nodes back, the next start gets past the node check and reaches the search for
  // the binary.
  std::swap(store, naive_only);

  std::filesystem::remove(dir / "bin" / "mihomo");
  context.resource_dir = dir / "nothing-shipped";
  auto missing = start_cores(runtime, context, store, false);
  // The failure is required outright, while the sing-box case allows for a binary found elsewhere.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "mihomo binary not found; download it on the Settings Version tab, or place it at " +
                                      (dir / "bin" / "mihomo").string());
}

}  // namespace
}  // namespace brevanto::runtime
