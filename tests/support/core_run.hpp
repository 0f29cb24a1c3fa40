// Runs a stand-in core (or v2ray) through the process layer for a test: its
// output read into lines on a thread, its group stopped at the end.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/wait.hpp"

namespace brevanto::testing {

// Holds `port` for this test process until it ends: a name in the abstract
// socket namespace, which the kernel frees with the process. Tests run as
// processes side by side, and each may draw a port another has drawn but
// not bound yet; the claim makes the second draw pass it by.
inline bool claim_port_for_this_process(std::uint16_t port) {
  static std::mutex mutex;
  static std::vector<platform::UniqueFd> held;
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "brevanto-test-port-" + std::to_string(port);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0) return false;
  std::lock_guard lock(mutex);
  held.push_back(std::move(fd));
  return true;
}

// The first of `count` consecutive loopback ports, each free at the time of
// the call and handed to no other test process, drawn at random below the
// range the kernel hands out to outgoing connections: a port the kernel
// chose itself could be handed to a connection of a test running beside
// this one before the core under test binds it. A claim that fails part way
// keeps the ports claimed before it: no other test draws them either.
inline std::uint16_t free_port_range(int count) {
  static const int ceiling = [] {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 0;
    return range >> first && first > 11000 ? first : 32768;
  }();
  thread_local std::mt19937 draw{std::random_device{}()};
  std::uniform_int_distribution<int> ports(10000, ceiling - count);
  const auto bindable = [](int port) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  };
  for (;;) {
    const int first = ports(draw);
    int port = first;
    while (port < first + count && bindable(port) && claim_port_for_this_process(static_cast<std::uint16_t>(port)))
      ++port;
    if (port == first + count) return static_cast<std::uint16_t>(first);
  }
}

// One such port.
inline std::uint16_t free_port() { return free_port_range(1); }

// True when something accepts connections on 127.0.0.1 and the port.
inline bool port_listening(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

class CoreRun {
 public:
  CoreRun(platform::ProcessLauncher& launcher, platform::SpawnRequest request) {
    auto child = launcher.spawn(request);
    if (!child) {
      error_ = child.error();
      return;
    }
    child_ = std::move(*child);
    readers_.emplace_back([this, fd = child_->take_stdout()]() mutable { read_lines(std::move(fd), out_); });
    readers_.emplace_back([this, fd = child_->take_stderr()]() mutable { read_lines(std::move(fd), err_); });
  }
  ~CoreRun() {
    if (child_) (void)child_->stop(std::chrono::milliseconds(500));
    for (auto& t : readers_) t.join();
  }

  bool started() const { return child_ != nullptr; }
  const std::string& error() const { return error_; }
  platform::ChildProcess& child() { return *child_; }

  std::vector<std::string> out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::vector<std::string> err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }
  // Waits for a stdout line containing `part`; the line, or empty.
  std::string wait_out(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string found;
    wait_until(
        [&] {
          for (const auto& l : out())
            if (l.find(part) != std::string::npos) return found = l, true;
          return false;
        },
        limit);
    return found;
  }
  // The exit status once the child ended by itself (within `limit`).
  std::optional<platform::ExitStatus> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto status = child_->wait_for(limit);
    return status ? *status : std::nullopt;
  }

 private:
  void read_lines(platform::UniqueFd fd, std::vector<std::string>& into) {
    std::string pending;
    char buf[4096];
    while (true) {
      const auto n = ::read(fd.get(), buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        std::lock_guard lock(mutex_);
        into.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    std::lock_guard lock(mutex_);
    if (!pending.empty()) into.push_back(pending);
  }

  std::unique_ptr<platform::ChildProcess> child_;
  std::string error_;
  mutable std::mutex mutex_;
  std::vector<std::string> out_, err_;
  std::vector<std::thread> readers_;
};

}  // namespace brevanto::testing
