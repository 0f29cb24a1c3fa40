/*
 * Gives blocking callers name lookup, TCP connect, send and receive that stop at a time limit.
 * Sockets are opened non-blocking, and a step that cannot go on waits in wait_fd_until, which
 * polls for the time left until a fixed deadline. connect_host_port joins the parts: it splits the
 * text, looks up the host and tries the addresses in order, all against one deadline. Lookup and
 * connect report failures as text, while the send and receive helpers return only false.
 */
#include "latency/probe_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "base/background_threads.hpp"

namespace brevanto::latency {
namespace {

using Clock = std::chrono::steady_clock;

// poll takes an int and reads a negative number as no limit, so a passed deadline must become 0
// and a distant one is capped. Fractions are cut: 0.9 ms left gives 0.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

std::optional<SocketAddress> literal_socket_address(std::string_view ip, std::uint16_t port) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(ip);
  SocketAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.size = sizeof(sockaddr_in);
    return out;
  }
  // Both families share this storage, so it is cleared before the IPv6 attempt; flow info and
  // scope id then stay zero.
  out.storage = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.size = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}

std::string address_text(const SocketAddress& address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (address.family() == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr, buffer, sizeof buffer);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr, buffer,
                sizeof buffer);
  }
  return buffer;
}

std::expected<std::vector<SocketAddress>, std::string> lookup_host(std::string_view host, std::uint16_t port,
                                                                   std::chrono::milliseconds timeout) {
  if (auto literal = literal_socket_address(host, port)) return std::vector<SocketAddress>{*literal};
  using Answer = std::expected<std::vector<SocketAddress>, std::string>;
  // The thread owns its inputs; a lookup that outlives the wait finishes on
  // its own and its answer is dropped with the promise.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  // getaddrinfo takes no time limit, so it runs on another thread while the caller waits on the
  // future.
  start_background_thread([promise, host = std::string(host), port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list each address once for every type, and callers
    // would try the same address repeatedly.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
      promise->set_value(std::unexpected(std::string(::gai_strerror(rc))));
      return;
    }
    std::vector<SocketAddress> out;
    for (auto* ai = found; ai; ai = ai->ai_next) {
      if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
      SocketAddress address;
      std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
      address.size = ai->ai_addrlen;
      out.push_back(address);
    }
    ::freeaddrinfo(found);
    if (out.empty()) {
      promise->set_value(std::unexpected(std::string("could not resolve to any address")));
    } else {
      promise->set_value(std::move(out));
    }
  });
  // Must come before get(), which would block until the lookup ends, however long that takes.
  if (future.wait_for(timeout) != std::future_status::ready) return std::unexpected(std::string(k_timeout_text));
  return future.get();
}

bool wait_fd_until(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int rc = ::poll(&p, 1, remaining_ms(deadline));
    // Hang-up and error count as ready, so that the caller's next call on the socket finds the
    // actual cause.
    if (rc > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (rc == 0) return false;
    // A signal only interrupts the wait; the next round computes the remaining time afresh, so
    // interruptions do not extend it.
    if (errno != EINTR) return false;
  }
}

std::expected<platform::UniqueFd, std::string> connect_within(const SocketAddress& address,
                                                              std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  platform::UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_text(errno));
  // A connect that completes at once is accepted even when the timeout is zero or negative. The
  // socket stays non-blocking, so reads and writes on it must be ready for EAGAIN.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.size) == 0) return fd;
  if (errno != EINPROGRESS) return std::unexpected(errno_text(errno));
  if (timeout.count() <= 0 || !wait_fd_until(fd.get(), POLLOUT, deadline)) {
    return std::unexpected(std::string(k_timeout_text));
  }
  // A socket turns writable when the connect fails as well, so SO_ERROR decides; without it a
  // refused connection would pass as a success.
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return std::unexpected(errno_text(errno));
  if (error != 0) return std::unexpected(errno_text(error));
  return fd;
}

std::expected<platform::UniqueFd, std::string> connect_host_port(std::string_view host_port,
                                                                 std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The last colon is the separator, since an IPv6 host has colons of its own: example.com:8080
  // splits into example.com and 8080.
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string("invalid socket address"));
  auto host = host_port.substr(0, colon);
  const auto port_text = host_port.substr(colon + 1);
  unsigned port = 0;
  // Five digits at most keep the sum from overflowing: the largest, 99999, fits in `unsigned` and
  // is then refused by the range check.
  if (port_text.empty() || port_text.size() > 5) return std::unexpected(std::string("invalid port value"));
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid port value"));
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::unexpected(std::string("invalid port value"));
  // The brackets belong to the text form only; inet_pton would refuse them.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto addresses = lookup_host(host, static_cast<std::uint16_t>(port), timeout);
  if (!addresses) return std::unexpected(addresses.error());
  std::string last = "could not resolve to any address";
  for (const auto& address : *addresses) {
    // The addresses share what the lookup left of the timeout. With 5,000 ms, 300 spent on the
    // lookup and 2,000 on a failed first address, the second gets up to 2,700. If all fail, the
    // last error is reported.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(std::string(k_timeout_text));
    auto connected = connect_within(address, left);
    if (connected) return connected;
    last = connected.error();
  }
  return std::unexpected(last);
}

bool send_all_until(int fd, std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a connection closed by the peer an error here instead of a SIGPIPE, which
    // by default ends the process.
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      // send may take only part of the bytes; the next round goes on from there.
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!wait_fd_until(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool recv_exact_until(int fd, std::span<std::uint8_t> out, std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  // An empty `out` succeeds at once without reading. At most the missing bytes are requested, so
  // whatever follows them stays in the socket for the next read.
  while (got < out.size()) {
    const auto n = ::recv(fd, out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!wait_fd_until(fd, POLLIN, deadline)) return false;
      continue;
    }
    return false;  // end of stream or error
  }
  return true;
}

}  // namespace brevanto::latency
