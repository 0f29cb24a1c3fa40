// Resident memory while a holder of the secret sends 32 pasted subscriptions
// of 30 MB to parse_subscription_text at once, through the bridge and the
// program's dispatcher: the peak and what stays afterwards, each above the
// resident size at the start, how many calls were turned away (503), and
// the slowest answer to a small call of the page's size made meanwhile.
// The floor: the same 32 calls one after another in the same run.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_handle.hpp"
#include "app/task_runtime.hpp"
#include "bridge/secret.hpp"
#include "bridge/server.hpp"
#include "commands/dispatcher.hpp"
#include "json/text_writer.hpp"
#include "platform/desktop_shell.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr int k_calls = 32;
// This is 31,457,280 bytes, so 32 calls at once bring about 960 MiB of bodies to the bridge. It
// bounds the text before JSON escaping; each newline then takes at least one byte more.
constexpr std::size_t k_body_bytes = 30u << 20;

// Resident memory in MiB.
double rss_mib() {
  // The first two fields of statm are the total and the resident size in pages: 25,600 resident
  // pages of 4,096 bytes give 100 MiB. If the file can't be read, the result is 0.
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// {"content": a hundred share links and comment lines up to 30 MB}.
const std::string& large_argument() {
  static const std::string body = [] {
    std::string content;
    for (int i = 0; i < 100; ++i) {
      content += "trojan://pw-" + std::to_string(i) + "@node-" + std::to_string(i) + ".example.com:443#T" +
                 std::to_string(i) + "\n";
    }
    // Each comment line is 1,003 bytes, and the loop stops before one would reach the limit, so
    // the content ends at most 1,003 bytes short of it.
    const std::string comment = "# " + std::string(1000, 'c') + "\n";
    while (content.size() + comment.size() < k_body_bytes) content += comment;
    std::string out = R"({"content":)";
    brevanto::json::append_json_string(out, content);
    out += '}';
    return out;
  }();
  return body;
}

// The order of the members matters: each is built from those above it, and the server, declared
// last, is destroyed first, while the dispatcher its hook calls still exists. The hook holds this,
// so a Program must stay where it was built.
struct Program {
  std::unique_ptr<brevanto::platform::DesktopShell> shell = brevanto::platform::make_headless_shell();
  brevanto::TaskRuntime tasks{{2, 2}};
  brevanto::AppHandle app{*shell, tasks};
  brevanto::commands::Dispatcher dispatcher{app, brevanto::commands::command_table()};
  std::string secret = *brevanto::bridge::make_bridge_secret();
  std::unique_ptr<brevanto::bridge::BridgeServer> server;

  Program() {
    brevanto::bridge::BridgeOptions options;
    options.secret = secret;
    brevanto::bridge::BridgeHooks hooks;
    hooks.invoke = [this](brevanto::commands::Call call) { return dispatcher.dispatch(std::move(call)); };
    auto started = brevanto::bridge::BridgeServer::start(options, hooks);
    // After a failed start the server stays null, which run_calls checks before it uses the port.
    if (started) server = std::move(*started);
  }
};

// One call on a connection of its own; the answer's status (0: none).
unsigned call_once(std::uint16_t port, const std::string& secret, const std::string& body = large_argument()) {
  // A failed connect throws, and an exception leaving a caller's thread would end the whole
  // process, so it becomes status 0.
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    // The head is written by hand so that the body goes out straight from the shared string. The
    // callers live in the process being measured, and a request object with its own body would add
    // 30 MB per caller to the figures.
    const std::string head = "POST /invoke/parse_subscription_text HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(port) + "\r\nAuthorization: Bearer " + secret +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    beast::error_code ec;
    // The error of the write is not acted on, because a server may answer and close before it has
    // read the whole body; the read below still looks for that answer.
    asio::write(stream, std::vector<asio::const_buffer>{asio::buffer(head), asio::buffer(body)}, ec);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // This raises Beast's default limit for a response body, which a large result could exceed.
    parser.body_limit(64u << 20);
    http::read(stream, buffer, parser, ec);
    // Once the header has arrived its status counts, even if the body broke off later.
    return ec && !parser.is_header_done() ? 0u : parser.get().result_int();
  } catch (const std::exception&) {
    return 0;
  }
}

void run_calls(benchmark::State& state, bool parallel) {
  Program program;
  // This must come before the threads start: returning with a running std::thread still unjoined
  // would terminate the process.
  if (!program.server) return state.SkipWithError("the bridge did not start");
  (void)large_argument();
  // Taken once the shared body and the server exist, so neither counts as growth.
  const double start = rss_mib();
  std::atomic<double> peak{start};
  std::atomic<bool> done{false};
  // Only this thread writes the peak while it runs, so a plain compare and store is enough. A
  // spike shorter than the 5 ms pause can go unseen.
  std::thread sampler([&] {
    while (!done) {
      const double now = rss_mib();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::atomic<int> answered{0}, refused{0}, small_failed{0};
  std::atomic<double> slowest_small_ms{0};
  // This thread stands for the page, making one small call after another with 20 ms between them.
  // Any status but 200 counts as failed, a 503 or no answer included.
  std::thread page([&] {
    const std::string small = R"({"content":"trojan://pw@node.example.com:443#one"})";
    while (!done) {
      const auto begin = std::chrono::steady_clock::now();
      if (call_once(program.server->port(), program.secret, small) != 200) ++small_failed;
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
      if (ms > slowest_small_ms) slowest_small_ms = ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (auto _ : state) {
    // Other statuses, such as 0, go into neither count, so answered and refused can add up to less
    // than 32.
    auto one = [&] {
      const auto status = call_once(program.server->port(), program.secret);
      if (status == 200) ++answered;
      if (status == 503) ++refused;
    };
    if (parallel) {
      std::vector<std::thread> callers;
      for (int i = 0; i < k_calls; ++i) callers.emplace_back(one);
      for (auto& t : callers) t.join();
    } else {
      for (int i = 0; i < k_calls; ++i) one();
    }
  }
  // The last answers are written before their commands' threads let go.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Both loops end after their current round. The threads use locals of this function by
  // reference, so they are joined before the counters are read and the function returns.
  done = true;
  sampler.join();
  page.join();
  state.counters["rss_peak_MiB"] = peak - start;
  state.counters["rss_after_MiB"] = rss_mib() - start;
  state.counters["answered"] = answered;
  state.counters["refused_503"] = refused;
  state.counters["small_call_slowest_ms"] = slowest_small_ms;
  state.counters["small_call_failed"] = small_failed;
}

void BM_LargeBodiesOneAtATimeFloor(benchmark::State& state) { run_calls(state, false); }
void BM_LargeBodiesAllAtOnce(benchmark::State& state) { run_calls(state, true); }

// One iteration is already the full set of 32 calls, and the counts add up over iterations, so
// exactly one keeps them out of 32. Wall time is used because the work is done on other threads.
BENCHMARK(BM_LargeBodiesOneAtATimeFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeBodiesAllAtOnce)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
