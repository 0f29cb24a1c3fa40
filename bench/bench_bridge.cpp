// The UI bridge's cost per call: a command round trip on one keep-alive
// connection, with a small and with a 1 MB result (about what a large node
// list weighs), beside the copy floor for the same result bytes; and a pasted
// subscription of 10,000 share links parsed through the bridge, beside the
// same parse in process.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bridge/secret.hpp"
#include "bridge/server.hpp"
#include "commands/dispatcher.hpp"
#include "commands/subscription.hpp"
#include "floor.hpp"
#include "json/parse.hpp"
#include "json/text_writer.hpp"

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

// What the dispatcher does for the command: the argument object read, the
// content taken out, the parse, the result text handed to the reply.
void answer_parse_subscription_text(brevanto::commands::Call call) {
  auto args = brevanto::json::parse_json(call.args_json);
  if (!args || !args->contains("content") || !(*args)["content"].is_string()) {
    call.reply(std::unexpected(std::string("bad args")));
    return;
  }
  const auto content = (*args)["content"].get<std::string>();
  call.reply(brevanto::commands::parse_subscription_text(content));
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
  beast::flat_buffer buffer;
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

void BM_ParseSubscriptionTextInProcess(benchmark::State& state) {
  for (auto _ : state) {
    auto result = brevanto::commands::parse_subscription_text(pasted_links());
    if (!result) return state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result->data());
  }
}

void BM_InvokeParseSubscriptionText(benchmark::State& state) {
  std::string body = R"({"content":)";
  brevanto::json::append_json_string(body, pasted_links());
  body += '}';
  round_trip_with(
      state,
      [](brevanto::commands::Call call) {
        answer_parse_subscription_text(std::move(call));
        return true;
      },
      std::move(body), "parse_subscription_text");
}

BENCHMARK(BM_InvokeSmallResult)->UseRealTime();
BENCHMARK(BM_InvokeOneMegabyteResult)->UseRealTime();
BENCHMARK(BM_CopyFloorOneMegabyte);
BENCHMARK(BM_ParseSubscriptionTextInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvokeParseSubscriptionText)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
