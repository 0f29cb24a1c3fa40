// The UI bridge's cost per call: a command round trip on one keep-alive
// connection, with a small and with a 1 MB result (about what a large node
// list weighs), beside the copy floor for the same result bytes.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bridge/secret.hpp"
#include "bridge/server.hpp"
#include "commands/dispatcher.hpp"
#include "floor.hpp"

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

void round_trip(benchmark::State& state, std::size_t result_size) {
  const std::string result = result_of_size(result_size);
  const std::string secret = *brevanto::bridge::make_bridge_secret();
  brevanto::bridge::BridgeOptions options;
  options.secret = secret;
  brevanto::bridge::BridgeHooks hooks;
  hooks.invoke = [&result](brevanto::commands::Call call) {
    call.reply(result);
    return true;
  };
  auto server = BridgeServer::start(options, hooks);
  if (!server) return state.SkipWithError(server.error().c_str());

  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), (*server)->port()));
  http::request<http::string_body> req{http::verb::post, "/invoke/list_all_nodes", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string((*server)->port()));
  req.set(http::field::authorization, "Bearer " + secret);
  req.keep_alive(true);
  req.body() = "{}";
  req.prepare_payload();
  beast::flat_buffer buffer;
  for (auto _ : state) {
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    benchmark::DoNotOptimize(res.body().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * result.size()));
}

void BM_InvokeSmallResult(benchmark::State& state) { round_trip(state, 64); }
void BM_InvokeOneMegabyteResult(benchmark::State& state) { round_trip(state, 1 << 20); }
void BM_CopyFloorOneMegabyte(benchmark::State& state) { brevanto::bench::copy_floor(state, result_of_size(1 << 20)); }

BENCHMARK(BM_InvokeSmallResult)->UseRealTime();
BENCHMARK(BM_InvokeOneMegabyteResult)->UseRealTime();
BENCHMARK(BM_CopyFloorOneMegabyte);

}  // namespace
