// The program as a user starts it, for benchmarks that measure the user's
// path: the optimized build launched headless in a scratch folder of its own
// (home, XDG folders, data folder), its address line read from standard
// output, and commands sent over its bridge on one keep-alive connection.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scratch_dir.hpp"

extern char** environ;

namespace brevanto::bench {

// Home, XDG folders and the data folder below `root`, so a run touches
// nothing of the user's; no display, so the program runs headless.
inline std::vector<std::string> isolated_env(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  for (auto sub : {"home", "config", "share", "data"}) fs::create_directories(root / sub);
  fs::create_directories(root / "run");
  ::chmod((root / "run").c_str(), 0700);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv(*e);
    bool ours = false;
    for (auto name : {"HOME=", "XDG_", "BREVANTO_", "DISPLAY=", "WAYLAND_DISPLAY="}) ours = ours || kv.starts_with(name);
    if (!ours) env.emplace_back(kv);
  }
  env.push_back("HOME=" + (root / "home").string());
  env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  env.push_back("XDG_DATA_HOME=" + (root / "share").string());
  env.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
  env.push_back("BREVANTO_DATA_DIR=" + (root / "data").string());
  env.push_back("BREVANTO_SYSTEM_PROXY_FILE=" + (root / "desktop-proxy.txt").string());
  return env;
}

inline std::optional<long> vm_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

// The built program, or the one BREVANTO_PROGRAM names.
inline std::filesystem::path program_path(const char* built) {
  const char* chosen = std::getenv("BREVANTO_PROGRAM");
  return chosen && *chosen ? std::filesystem::path(chosen) : std::filesystem::path(built);
}

// One keep-alive connection to a program's bridge, as one page (or one
// client of many) holds it.
class BridgeConnection {
 public:
  BridgeConnection() = default;
  BridgeConnection(unsigned short port, std::string secret) { connect(port, std::move(secret)); }
  BridgeConnection(const BridgeConnection&) = delete;
  BridgeConnection& operator=(const BridgeConnection&) = delete;

  void connect(unsigned short port, std::string secret) {
    port_ = port;
    secret_ = std::move(secret);
    boost::beast::error_code ec;
    stream_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port_), ec);
    buffer_.reserve(64 * 1024);
  }
  void close() {
    boost::beast::error_code ec;
    stream_.socket().close(ec);
  }

  // One command: its answer's body, or its error text when it is not 200.
  // A sized body is read straight into one string, as a browser reads it:
  // beast's own reader takes 64 KiB a time and copies each twice, which for
  // an answer of megabytes is the client's time, not the program's.
  std::expected<std::string, std::string> call(std::string_view command, std::string body) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req{http::verb::post, "/invoke/" + std::string(command), 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set(http::field::authorization, "Bearer " + secret_);
    req.keep_alive(true);
    req.body() = std::move(body);
    req.prepare_payload();
    boost::beast::error_code ec;
    http::write(stream_, req, ec);
    if (ec) return std::unexpected(ec.message());
    http::response_parser<http::string_body> parser;
    parser.body_limit(1ull << 31);
    http::read_header(stream_, buffer_, parser, ec);
    if (ec) return std::unexpected(ec.message());
    const auto length = parser.content_length();
    if (!length || parser.chunked()) {
      http::read(stream_, buffer_, parser, ec);
      if (ec) return std::unexpected(ec.message());
      auto res = parser.release();
      if (res.result() != http::status::ok) return std::unexpected(std::move(res.body()));
      return std::move(res.body());
    }
    std::string answer(*length, '\0');
    const std::size_t buffered = std::min<std::size_t>(buffer_.size(), *length);
    boost::asio::buffer_copy(boost::asio::buffer(answer.data(), buffered), buffer_.data());
    buffer_.consume(buffered);
    boost::asio::read(stream_.socket(), boost::asio::buffer(answer.data() + buffered, *length - buffered), ec);
    if (ec) return std::unexpected(ec.message());
    if (parser.get().result() != http::status::ok) return std::unexpected(std::move(answer));
    return answer;
  }

  // A new connection to the bridge, for a call after a long wait: the bridge
  // closes a connection that waits long for its next request.
  void reconnect() {
    boost::beast::error_code ec;
    stream_.socket().close(ec);
    buffer_.clear();
    stream_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port_), ec);
  }

  // The time one command takes, in seconds, or its error.
  std::expected<double, std::string> timed_call(std::string_view command, std::string body) {
    const auto started = std::chrono::steady_clock::now();
    auto res = call(command, std::move(body));
    if (!res) return std::unexpected(res.error());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }

 private:
  unsigned short port_ = 0;
  std::string secret_;
  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_{io_};
  boost::beast::flat_buffer buffer_;
};

// One running program, headless, in `root` (its data folder kept between
// launches on the same root), and one keep-alive connection to its bridge.
class LaunchedProgram {
 public:
  LaunchedProgram(const std::filesystem::path& exe, const std::filesystem::path& root) {
    const auto env = isolated_env(root);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string exe_text = exe.string();
    std::vector<char*> argv{const_cast<char*>(exe_text.c_str()), const_cast<char*>("--headless"), nullptr};
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    if (rc != 0) {
      pid_ = 0;
      return;
    }
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    // http://127.0.0.1:<port>/#secret=<secret>
    const auto colon = seen.find(':', seen.find("127.0.0.1"));
    const auto hash = seen.find("#secret=");
    if (colon == std::string::npos || hash == std::string::npos) return;
    port_ = static_cast<unsigned short>(std::strtoul(seen.c_str() + colon + 1, nullptr, 10));
    secret_ = seen.substr(hash + 8, 64);
    bridge_.connect(port_, secret_);
  }

  ~LaunchedProgram() {
    bridge_.close();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        for (char buf[512]; ::read(out_, buf, sizeof buf) > 0;) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (out_ >= 0) ::close(out_);
  }
  LaunchedProgram(const LaunchedProgram&) = delete;
  LaunchedProgram& operator=(const LaunchedProgram&) = delete;

  bool ready() const { return port_ != 0; }
  pid_t pid() const { return pid_; }
  unsigned short port() const { return port_; }
  const std::string& secret() const { return secret_; }
  long rss_kib() const { return vm_rss_kib(pid_).value_or(0); }

  // The resident size once it has stayed the same for 300 ms (at most 5 s).
  long idle_rss_kib() const {
    long last = -1;
    auto steady_since = std::chrono::steady_clock::now();
    const auto deadline = steady_since + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      const long now = rss_kib();
      if (now != last) {
        last = now;
        steady_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - steady_since >= std::chrono::milliseconds(300)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return last;
  }

  // One command over the program's connection (BridgeConnection::call).
  std::expected<std::string, std::string> call(std::string_view command, std::string body) {
    return bridge_.call(command, std::move(body));
  }
  // A new connection to the bridge, for a call after a long wait: the bridge
  // closes a connection that waits long for its next request.
  void reconnect() { bridge_.reconnect(); }
  // The time one command takes, in seconds, or its error.
  std::expected<double, std::string> timed_call(std::string_view command, std::string body) {
    return bridge_.timed_call(command, std::move(body));
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  unsigned short port_ = 0;
  std::string secret_;
  BridgeConnection bridge_;
};

}  // namespace brevanto::bench
