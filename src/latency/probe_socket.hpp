// Socket steps of the latency probes and the node resolver: address
// literals, system lookups bounded by a deadline, and TCP connects and
// exchanges that never wait past their time-out. Blocking calls; each
// failure is a short text ("timeout" when the time ran out).
#pragma once
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"

namespace brevanto::latency {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;

  int family() const { return storage.ss_family; }
};

inline constexpr std::string_view k_timeout_text = "timeout";

// An IPv4 or IPv6 literal (no brackets) with a port; none for anything else.
std::optional<SocketAddress> literal_socket_address(std::string_view ip, std::uint16_t port);
// The address as text, without the port.
std::string address_text(const SocketAddress& address);

// The system resolver's addresses for host and port, in its order. The
// lookup runs on a thread of its own, so a hung resolver costs the caller at
// most `timeout` ("timeout"); "could not resolve to any address" when it
// gives none.
std::expected<std::vector<SocketAddress>, std::string> lookup_host(std::string_view host, std::uint16_t port,
                                                                   std::chrono::milliseconds timeout);

// A connected TCP socket, or "timeout", or the system's error text.
std::expected<platform::UniqueFd, std::string> connect_within(const SocketAddress& address,
                                                              std::chrono::milliseconds timeout);

// "host:port" as the runtime's connect takes it: the host (brackets
// removed) through the system resolver unless it is a literal, then each
// address in turn until one connects, all within `timeout`.
std::expected<platform::UniqueFd, std::string> connect_host_port(std::string_view host_port,
                                                                 std::chrono::milliseconds timeout);

// Writes all of `bytes` / reads exactly `out.size()` bytes before `deadline`.
bool send_all_until(int fd, std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point deadline);
bool recv_exact_until(int fd, std::span<std::uint8_t> out, std::chrono::steady_clock::time_point deadline);

// Waits for `events` on fd until `deadline`; false on time-out or error.
bool wait_fd_until(int fd, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace brevanto::latency
