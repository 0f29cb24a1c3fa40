// The UI bridge's cost per call: a command round trip on one keep-alive
// connection, with a small and with a 1 MB result (about what a large node
// list weighs), beside the copy floor for the same result bytes; and a pasted
// subscription of 10,000 share links parsed through the bridge and the
// program's dispatcher, as plain text and as one Base64 line, beside the same
// parses in process.
//
// Then the commands a user meets with a store of 10,000 nodes, each over the
// bridge beside its floor from the same run: the configuration generation
// beside the same build in process; adding the 10,000 pasted links as a
// subscription beside their parse in process; choosing a node beside the
// status answer; and the whole node list, unchanged and just after a change
// of the store, beside the round trip of a result of the same size.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "app/task_runtime.hpp"
#include "bridge/secret.hpp"
#include "bridge/server.hpp"
#include "commands/dispatcher.hpp"
#include "commands/nodes.hpp"
#include "commands/subscription.hpp"
#include "config/config_generation.hpp"
#include "floor.hpp"
#include "generated_store.hpp"
#include "launched_program.hpp"
#include "json/text_writer.hpp"
#include "json/value.hpp"
#include "platform/desktop_shell.hpp"
#include "storage/store_persist.hpp"
#include "subscription/base64.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using brevanto::bridge::BridgeServer;

std::string result_of_size(std::size_t n) {
  std::string s = "[";
  while (s.size() + 64 < n) s += R"({"id":"0123456789abcdef","name":"node","latency_ms":120},)";
  s += "null]";
  return s;
}

// 10,000 share links of four kinds, one a line, about 3 MB.
const std::string& pasted_links() {
  static const std::string text = [] {
    std::string out;
    for (int i = 0; i < 10'000; ++i) {
      const std::string n = std::to_string(i);
      const std::string host = "node-" + n + ".example.com";
      switch (i % 4) {
        case 0:
          out += "vless://b831381d-6324-4d53-ad4f-8cda48b30811@" + host +
                 ":443?encryption=none&security=reality&sni=www.example.com&fp=chrome&pbk="
                 "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba85179e30d4fc2&type=tcp&flow=xtls-rprx-vision#"
                 "%E9%A6%99%E6%B8%AF%20" +
                 n;
          break;
        case 1:
          out += "trojan://pw-" + n + "@" + host + ":443?sni=" + host + "&type=grpc&serviceName=grpc-" + n + "#T" + n;
          break;
        case 2:
          out += "hy2://pw-" + n + "@" + host + ":443?sni=" + host + "&obfs=salamander&obfs-password=o" + n + "#H" + n;
          break;
        default:
          out += "ss://aes-256-gcm:pw" + n + "@" + host + ":8388#S" + n;
      }
      out += '\n';
    }
    return out;
  }();
  return text;
}

// The same links as one Base64 line, as many subscription servers send them.
const std::string& pasted_links_base64() {
  static const std::string text = brevanto::subscription::encode_base64(pasted_links());
  return text;
}

// The program's own dispatcher with its command table, as the bridge hands
// calls to it; no managed state, which parse_subscription_text does not need.
struct ProgramDispatcher {
  std::unique_ptr<brevanto::platform::DesktopShell> shell = brevanto::platform::make_headless_shell();
  brevanto::TaskRuntime tasks{{2, 2}};
  brevanto::AppHandle app{*shell, tasks};
  brevanto::commands::Dispatcher dispatcher{app, brevanto::commands::command_table()};
};

std::string content_argument(std::string_view content) {
  std::string body = R"({"content":)";
  brevanto::json::append_json_string(body, content);
  body += '}';
  return body;
}

// A bridge serving `invoke`, and one keep-alive connection to it.
class BridgeSession {
 public:
  explicit BridgeSession(std::function<bool(brevanto::commands::Call)> invoke) {
    brevanto::bridge::BridgeOptions options;
    options.secret = secret_;
    brevanto::bridge::BridgeHooks hooks;
    hooks.invoke = std::move(invoke);
    auto server = BridgeServer::start(options, hooks);
    if (!server) {
      error_ = server.error();
      return;
    }
    server_ = std::move(*server);
    stream_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), server_->port()));
    // Reads as a browser does, in socket-sized pieces: a buffer left at its
    // first size would read a large answer 512 bytes at a time.
    buffer_.reserve(64 * 1024);
  }

  // What failed to start, if anything did.
  const std::string& error() const { return error_; }

  http::request<http::string_body> request(std::string_view command, std::string body) const {
    http::request<http::string_body> req{http::verb::post, "/invoke/" + std::string(command), 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(server_->port()));
    req.set(http::field::authorization, "Bearer " + secret_);
    req.keep_alive(true);
    req.body() = std::move(body);
    req.prepare_payload();
    return req;
  }

  // One round trip: the answer's body, or its text when it is not 200.
  std::expected<std::string, std::string> call(const http::request<http::string_body>& req) {
    http::write(stream_, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(1ull << 30);
    http::read(stream_, buffer_, parser);
    auto res = parser.release();
    if (res.result() != http::status::ok) return std::unexpected(std::move(res.body()));
    return std::move(res.body());
  }

 private:
  std::string secret_ = *brevanto::bridge::make_bridge_secret();
  std::unique_ptr<BridgeServer> server_;
  std::string error_;
  asio::io_context io_;
  beast::tcp_stream stream_{io_};
  beast::flat_buffer buffer_;
};

template <class Invoke>
void round_trip_with(benchmark::State& state, Invoke invoke, std::string body, std::string_view command) {
  BridgeSession session(std::move(invoke));
  if (!session.error().empty()) return state.SkipWithError(session.error().c_str());
  const auto req = session.request(command, std::move(body));
  std::size_t answered = 0;
  for (auto _ : state) {
    auto res = session.call(req);
    if (!res) return state.SkipWithError(res.error().c_str());
    answered = res->size();
    benchmark::DoNotOptimize(res->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answered));
}

void round_trip(benchmark::State& state, std::size_t result_size) {
  const std::string result = result_of_size(result_size);
  round_trip_with(
      state,
      [&result](brevanto::commands::Call call) {
        call.reply(result);
        return true;
      },
      "{}", "list_all_nodes");
}

void BM_InvokeSmallResult(benchmark::State& state) { round_trip(state, 64); }
void BM_InvokeOneMegabyteResult(benchmark::State& state) { round_trip(state, 1 << 20); }
void BM_CopyFloorOneMegabyte(benchmark::State& state) { brevanto::bench::copy_floor(state, result_of_size(1 << 20)); }

void parse_in_process(benchmark::State& state, const std::string& content) {
  for (auto _ : state) {
    auto result = brevanto::commands::parse_subscription_text(content);
    if (!result) return state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result->data());
  }
}

void parse_over_the_bridge(benchmark::State& state, const std::string& content) {
  ProgramDispatcher program;
  round_trip_with(
      state, [&program](brevanto::commands::Call call) { return program.dispatcher.dispatch(std::move(call)); },
      content_argument(content), "parse_subscription_text");
}

void BM_ParseSubscriptionTextInProcess(benchmark::State& state) { parse_in_process(state, pasted_links()); }
void BM_InvokeParseSubscriptionText(benchmark::State& state) { parse_over_the_bridge(state, pasted_links()); }
void BM_ParseSubscriptionBase64InProcess(benchmark::State& state) { parse_in_process(state, pasted_links_base64()); }
void BM_InvokeParseSubscriptionBase64(benchmark::State& state) { parse_over_the_bridge(state, pasted_links_base64()); }

// ---------------------------------------------------------------------------
// Commands over a store of 10,000 nodes.

constexpr std::size_t k_store_nodes = 10'000;

using brevanto::bench::ScratchDir;

// 10,000 nodes of the protocols sing-box runs, all in the one enabled
// subscription, with the ids an import gives them. A third of the generated
// kinds are such protocols, so three times as many are generated: padding the
// list with blank nodes would give them one shared id and time the rewrite of
// repeated ids instead of the build.
brevanto::StoreData store_of_runnable_nodes() {
  using namespace brevanto;
  StoreData data = bench::generated_store(k_store_nodes * 3 + std::variant_size_v<ProtocolConfig>);
  data.nodes.erase_if([](const StoredNode& stored) {
    return !std::holds_alternative<proto::Shadowsocks>(stored.node.config) &&
           !std::holds_alternative<proto::Vmess>(stored.node.config) &&
           !std::holds_alternative<proto::Vless>(stored.node.config) &&
           !std::holds_alternative<proto::Trojan>(stored.node.config) &&
           !std::holds_alternative<proto::Hysteria2>(stored.node.config) &&
           !std::holds_alternative<proto::Tuic>(stored.node.config);
  });
  if (data.nodes.size() < k_store_nodes) throw std::logic_error("too few runnable generated nodes");
  data.nodes.resize(k_store_nodes);
  for (auto& stored : data.nodes) {
    stored.subscription_id = "sub-0";
    stored.node.id = prefixed_node_id(stored.node, stored.subscription_id);
  }
  return data;
}

// The program's dispatcher with its managed state over `data`, saved in a
// scratch data folder as the program keeps it.
struct ProgramWithStore {
  ScratchDir dir;
  std::unique_ptr<brevanto::platform::DesktopShell> shell = brevanto::platform::make_headless_shell();
  brevanto::TaskRuntime tasks{{2, 4}};
  brevanto::AppHandle app{*shell, tasks};
  brevanto::AppState* state = nullptr;
  brevanto::commands::Dispatcher dispatcher{app, brevanto::commands::command_table()};

  explicit ProgramWithStore(brevanto::StoreData data) {
    auto owned = std::make_unique<brevanto::AppState>(dir.path(), std::nullopt, std::move(data));
    state = owned.get();
    (void)brevanto::storage::persist_store(*state->store.read(), state->store_path);
    app.manage(std::move(owned));
  }

  BridgeSession session() {
    return BridgeSession([this](brevanto::commands::Call call) { return dispatcher.dispatch(std::move(call)); });
  }
};

// `command` with `body` over the bridge, `before` run outside the time before each call.
template <class Before>
void invoke_each(benchmark::State& state, ProgramWithStore& program, std::string_view command, std::string body,
                 Before before) {
  auto session = program.session();
  if (!session.error().empty()) return state.SkipWithError(session.error().c_str());
  const auto req = session.request(command, std::move(body));
  for (auto _ : state) {
    state.PauseTiming();
    before();
    state.ResumeTiming();
    auto res = session.call(req);
    if (!res) return state.SkipWithError(res.error().c_str());
    benchmark::DoNotOptimize(res->data());
  }
}

void invoke_each(benchmark::State& state, ProgramWithStore& program, std::string_view command, std::string body) {
  invoke_each(state, program, command, std::move(body), [] {});
}

// The build and its description alone, in process, from the same store.
void BM_GenerateSingboxConfigInProcess(benchmark::State& state) {
  ProgramWithStore program(store_of_runnable_nodes());
  const brevanto::StoreData snapshot = *program.state->store.read();
  for (auto _ : state) {
    auto preview =
        brevanto::config::generate_config_preview(snapshot, "0123456789abcdef0123456789abcdef", program.dir.path());
    if (!preview) return state.SkipWithError(preview.error().c_str());
    benchmark::DoNotOptimize(brevanto::config::config_preview_json(*preview).data());
  }
}

// The first generation stores the secret it wrote; the later ones find it.
void BM_InvokeGenerateSingboxConfigFirst(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      ProgramWithStore program(store_of_runnable_nodes());
      auto session = program.session();
      const auto req = session.request("generate_singbox_config", "{}");
      state.ResumeTiming();
      auto res = session.call(req);
      state.PauseTiming();
      if (!res) return state.SkipWithError(res.error().c_str());
    }
    state.ResumeTiming();
  }
}

void BM_InvokeGenerateSingboxConfig(benchmark::State& state) {
  ProgramWithStore program(store_of_runnable_nodes());
  invoke_each(state, program, "generate_singbox_config", "{}");
}

// Each add into a store with no subscription (memory and file): the pasted
// links become the only one.
void BM_InvokeAddSubscriptionText(benchmark::State& state) {
  const brevanto::StoreData empty{.schema_version = brevanto::k_store_schema_version};
  ProgramWithStore program(empty);
  invoke_each(state, program, "add_subscription_text", content_argument(pasted_links()), [&] {
    auto edit = program.state->store.lock();
    *edit = empty;
    edit.commit();
    (void)brevanto::storage::persist_store(empty, program.state->store_path);
  });
}

// The same links added beside a subscription of 10,000 nodes already stored:
// the store the add saves holds 20,000.
void BM_InvokeAddSubscriptionTextBesideAStore(benchmark::State& state) {
  const brevanto::StoreData before = store_of_runnable_nodes();
  ProgramWithStore program(before);
  invoke_each(state, program, "add_subscription_text", content_argument(pasted_links()), [&] {
    auto edit = program.state->store.lock();
    *edit = before;
    edit.commit();
    (void)brevanto::storage::persist_store(before, program.state->store_path);
  });
}

void BM_InvokeGetProxyStatus(benchmark::State& state) {
  ProgramWithStore program(store_of_runnable_nodes());
  invoke_each(state, program, "get_proxy_status", "{}");
}

// The user picks one node, then another: each call changes the store.
void BM_InvokeSetCurrentNodeLive(benchmark::State& state) {
  ProgramWithStore program(store_of_runnable_nodes());
  auto session = program.session();
  if (!session.error().empty()) return state.SkipWithError(session.error().c_str());
  std::string ids[2];
  {
    const auto store = program.state->store.read();
    ids[0] = store->nodes[10].node.id;
    ids[1] = store->nodes[20].node.id;
  }
  const decltype(session.request("", "")) requests[2] = {
      session.request("set_current_node_live", R"({"nodeId":")" + ids[0] + R"("})"),
      session.request("set_current_node_live", R"({"nodeId":")" + ids[1] + R"("})")};
  std::size_t i = 0;
  for (auto _ : state) {
    auto res = session.call(requests[i++ % 2]);
    if (!res) return state.SkipWithError(res.error().c_str());
    benchmark::DoNotOptimize(res->data());
  }
}

// The page asks again on every search or sort change; the store is as it was.
void BM_InvokeListAllNodes(benchmark::State& state) {
  ProgramWithStore program(store_of_runnable_nodes());
  invoke_each(state, program, "list_all_nodes", "{}");
}

// The same just after a holder that could have changed the store.
void BM_InvokeListAllNodesAfterAChange(benchmark::State& state) {
  ProgramWithStore program(store_of_runnable_nodes());
  invoke_each(state, program, "list_all_nodes", "{}", [&] { (void)program.state->store.lock(); });
}

// A plain round trip of an answer of the node list's size.
void BM_InvokeNodeListSizedResult(benchmark::State& state) {
  ProgramWithStore program(store_of_runnable_nodes());
  const auto text = brevanto::commands::list_all_nodes(*program.state, brevanto::json::Value::object());
  if (!text) return state.SkipWithError(text.error().c_str());
  round_trip(state, text->size());
}

BENCHMARK(BM_InvokeSmallResult)->UseRealTime();
BENCHMARK(BM_InvokeOneMegabyteResult)->UseRealTime();
BENCHMARK(BM_CopyFloorOneMegabyte);
BENCHMARK(BM_ParseSubscriptionTextInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvokeParseSubscriptionText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseSubscriptionBase64InProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvokeParseSubscriptionBase64)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_GenerateSingboxConfigInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvokeGenerateSingboxConfigFirst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_InvokeGenerateSingboxConfig)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InvokeAddSubscriptionText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InvokeAddSubscriptionTextBesideAStore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InvokeGetProxyStatus)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InvokeSetCurrentNodeLive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InvokeNodeListSizedResult)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InvokeListAllNodes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InvokeListAllNodesAfterAChange)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
