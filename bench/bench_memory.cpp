// Whether the program gives memory back after large work, measured on the
// user's path: the optimized program started fresh over a store of 10,000
// nodes, its proxy run by the stand-in core, driven over its bridge.
// - ten real latency tests of every node in a row (each probe goes through
//   the core to a page on 127.0.0.1 that this bench serves): the idle
//   resident size after each, the tenth beside the second (floor: 10 % over
//   it) and each beside the idle size after the start (floor: 20 % over it);
// - then other large work of the same store (the configuration built three
//   times, the whole node list, 10,000 pasted links parsed three times), the
//   idle size after each beside the same floor, and the highest of each kind.
// Each figure is printed beside its floor, measured in the same run.
//
// BREVANTO_PROGRAM names another build of the program to measure.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "json/text_writer.hpp"
#include "launched_program.hpp"
#include "realistic_links.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using brevanto::bench::LaunchedProgram;
using brevanto::bench::ScratchDir;

constexpr std::size_t k_nodes = 10'000;
constexpr int k_batches = 10;

// A page that answers 204 to every request, on 127.0.0.1, on threads of its own.
class ProbePage {
 public:
  ProbePage() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    accept();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ProbePage() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (!ec) serve(std::make_shared<tcp::socket>(std::move(socket)));
      accept();
    });
  }
  static void serve(std::shared_ptr<tcp::socket> socket) {
    auto buffer = std::make_shared<asio::streambuf>();
    asio::async_read_until(*socket, *buffer, "\r\n\r\n", [socket, buffer](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      static const std::string reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      asio::async_write(*socket, asio::buffer(reply), [socket](boost::system::error_code, std::size_t) {
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
      });
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

unsigned short free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// The store as an import leaves it: 10,000 Trojan nodes of one subscription
// (their servers never reached: the stand-in core probes the page itself),
// the core's ports and the probe page in the settings.
void write_store(const std::filesystem::path& data, unsigned short probe_port) {
  using brevanto::json::append_json_string;
  std::filesystem::create_directories(data / "data");
  std::string text = R"({"subscriptions":[{"id":"sub-home","name":"home","source":{"kind":"url","url":"https://sub.example.com/home"},)"
                     R"("last_update":1650000000,"node_count":)" +
                     std::to_string(k_nodes) + R"(,"enabled":true,"auto_update":false}],"nodes":[)";
  for (std::size_t i = 0; i < k_nodes; ++i) {
    if (i) text += ',';
    char id[33];
    std::snprintf(id, sizeof id, "%032zx", i + 1);
    text += R"({"subscription_id":"sub-home","id":")";
    text += id;
    text += R"(","name":)";
    append_json_string(text, "🇭🇰 香港 " + std::to_string(i) + " | IPLC");
    text += R"(,"protocol":"trojan","server":"node-)" + std::to_string(i) +
            R"(.example.com","port":443,"config":{"protocol":"trojan","password":"pw-)" + std::to_string(i) + R"("}})";
  }
  text += R"(],"settings":{"mixed_port":)" + std::to_string(free_port()) + R"(,"api_port":)" +
          std::to_string(free_port()) + R"(,"probe_url":"http://127.0.0.1:)" + std::to_string(probe_port) +
          R"(/generate_204"}})";
  std::ofstream(data / "data" / "store.json") << text;
  std::filesystem::create_directories(data / "bin");
  for (const char* name : {"sing-box", "xray", "mihomo"}) {
    std::error_code ec;
    std::filesystem::create_hard_link(BREVANTO_STAND_IN_CORE, data / "bin" / name, ec);
    if (ec) std::filesystem::copy_file(BREVANTO_STAND_IN_CORE, data / "bin" / name, std::filesystem::copy_options::overwrite_existing);
  }
}

// The page's event socket, read on a thread of its own so that the results a
// latency test streams never pile up in the program: its id names the result
// channels.
class EventSocket {
 public:
  bool open(const LaunchedProgram& program) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().connect(tcp::endpoint(asio::ip::address_v4::loopback(), program.port()), ec);
    if (ec) return false;
    const std::string host = "127.0.0.1:" + std::to_string(program.port());
    ws_.set_option(beast::websocket::stream_base::decorator(
        [origin = "http://" + host](beast::websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    ws_.handshake(host, "/events", ec);
    if (ec) return false;
    ws_.text(true);
    ws_.write(asio::buffer(R"({"auth":")" + program.secret() + "\"}"), ec);
    beast::flat_buffer buffer;
    ws_.read(buffer, ec);
    if (ec) return false;
    const auto ready = beast::buffers_to_string(buffer.data());
    const auto at = ready.find(R"("socket":")");
    if (at == std::string::npos) return false;
    id_ = ready.substr(at + 10, ready.find('"', at + 10) - at - 10);
    reader_ = std::thread([this] {
      beast::flat_buffer b;
      beast::error_code e;
      while (!e) {
        ws_.read(b, e);
        b.consume(b.size());
      }
    });
    return true;
  }
  ~EventSocket() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    if (reader_.joinable()) reader_.join();
  }
  std::string channel(int n) const { return R"({"socket":")" + id_ + R"(","channel":)" + std::to_string(n) + "}"; }

 private:
  asio::io_context io_;
  beast::websocket::stream<beast::tcp_stream> ws_{io_};
  std::string id_;
  std::thread reader_;
};

double mb(long kib) { return static_cast<double>(kib) / 1024.0; }

void BM_MemoryAfterLargeWork(benchmark::State& state) {
  for (auto _ : state) {
    ProbePage page;
    ScratchDir root;
    (void)brevanto::bench::isolated_env(root.path());
    write_store(root.path() / "data", page.port());
    LaunchedProgram program(brevanto::bench::program_path(BREVANTO_BUILT_PROGRAM), root.path());
    if (!program.ready()) return state.SkipWithError("the program printed no address line");
    EventSocket events;
    if (!events.open(program)) return state.SkipWithError("the event socket did not open");
    if (auto started = program.call("start_proxy", "{}"); !started) return state.SkipWithError(started.error().c_str());
    const long start = program.idle_rss_kib();

    std::vector<long> after;
    double tests = 0;
    for (int i = 0; i < k_batches; ++i) {
      auto t = program.timed_call("test_nodes_latency",
                                  R"({"ids":null,"timeoutMs":3000,"onResult":)" + events.channel(i + 1) + "}");
      if (!t) return state.SkipWithError(t.error().c_str());
      tests += *t;
      after.push_back(program.idle_rss_kib());
    }
    state.SetIterationTime(tests / k_batches);
    const long highest = *std::max_element(after.begin(), after.end());
    state.counters["start_idle_MB"] = mb(start);
    state.counters["after_2nd_MB"] = mb(after[1]);
    state.counters["after_10th_MB"] = mb(after.back());
    state.counters["floor_10th_MB"] = mb(after[1]) * 1.10;
    state.counters["highest_after_MB"] = mb(highest);
    state.counters["floor_idle_MB"] = mb(start) * 1.20;

    // Other large work, the idle size after each.
    std::string links = R"({"content":)";
    brevanto::json::append_json_string(links, brevanto::bench::realistic_links(k_nodes));
    links += '}';
    // Each kind of work apart too: the node list keeps its answer on purpose.
    long generations = 0, node_list = 0, parses = 0;
    for (int i = 0; i < 3; ++i) {
      if (!program.call("generate_singbox_config", "{}")) return state.SkipWithError("generation failed");
      generations = std::max(generations, program.idle_rss_kib());
    }
    if (!program.call("list_all_nodes", "{}")) return state.SkipWithError("the node list failed");
    node_list = program.idle_rss_kib();
    for (int i = 0; i < 3; ++i) {
      if (!program.call("parse_subscription_text", links)) return state.SkipWithError("the parse failed");
      parses = std::max(parses, program.idle_rss_kib());
    }
    state.counters["other_work_MB"] = mb(std::max({generations, node_list, parses}));
    state.counters["after_generations_MB"] = mb(generations);
    state.counters["after_node_list_MB"] = mb(node_list);
    state.counters["after_parses_MB"] = mb(parses);
  }
}

BENCHMARK(BM_MemoryAfterLargeWork)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
