// The UI bridge's cost per call: a command round trip on one keep-alive
// connection, with a small and with a 1 MB result (about what a large node
// list weighs), beside the copy floor for the same result bytes; and a pasted
// subscription of 10,000 share links parsed through the bridge and the
// program's dispatcher, as plain text and as one Base64 line, beside the same
// parses in process.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/app_handle.hpp"
#include "app/task_runtime.hpp"
#include "bridge/secret.hpp"
#include "bridge/server.hpp"
#include "commands/dispatcher.hpp"
#include "commands/subscription.hpp"
#include "floor.hpp"
#include "json/text_writer.hpp"
#include "platform/desktop_shell.hpp"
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
                 "%E9%A6%99%E6%B8%AF%20" + n;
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

template <class Invoke>
void round_trip_with(benchmark::State& state, Invoke invoke, std::string body, std::string_view command) {
  const std::string secret = *brevanto::bridge::make_bridge_secret();
  brevanto::bridge::BridgeOptions options;
  options.secret = secret;
  brevanto::bridge::BridgeHooks hooks;
  hooks.invoke = std::move(invoke);
  auto server = BridgeServer::start(options, hooks);
  if (!server) return state.SkipWithError(server.error().c_str());

  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), (*server)->port()));
  http::request<http::string_body> req{http::verb::post, "/invoke/" + std::string(command), 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string((*server)->port()));
  req.set(http::field::authorization, "Bearer " + secret);
  req.keep_alive(true);
  req.body() = std::move(body);
  req.prepare_payload();
  // Reads as a browser does, in socket-sized pieces: a buffer left at its
  // first size would read a large answer 512 bytes at a time.
  beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  std::size_t answered = 0;
  for (auto _ : state) {
    http::write(stream, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(1ull << 30);
    http::read(stream, buffer, parser);
    const auto& res = parser.get();
    if (res.result() != http::status::ok) return state.SkipWithError(res.body().c_str());
    answered = res.body().size();
    benchmark::DoNotOptimize(res.body().data());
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
void BM_InvokeParseSubscriptionBase64(benchmark::State& state) {
  parse_over_the_bridge(state, pasted_links_base64());
}

BENCHMARK(BM_InvokeSmallResult)->UseRealTime();
BENCHMARK(BM_InvokeOneMegabyteResult)->UseRealTime();
BENCHMARK(BM_CopyFloorOneMegabyte);
BENCHMARK(BM_ParseSubscriptionTextInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvokeParseSubscriptionText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseSubscriptionBase64InProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvokeParseSubscriptionBase64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
