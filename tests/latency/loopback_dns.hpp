// A DNS server on 127.0.0.1 for tests, over UDP and TCP on one port number
// each: every query is handed to the test's answer function, and counted.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brevanto::testing {

using DnsBytes = std::vector<std::uint8_t>;

// An answer to `query` carrying the given A (4-byte) or AAAA (16-byte)
// records, each named by a pointer to the question; rcode in the flags.
inline DnsBytes dns_answer(const DnsBytes& query, const std::vector<DnsBytes>& records, std::uint8_t rcode = 0) {
  // Starting from a copy keeps the query's id and question, which a client compares with its own;
  // the header bytes below turn it into an answer. The query must hold at least the 12-byte
  // header.
  DnsBytes out(query);
  // 0x81 sets the response bit and keeps recursion desired; the 0x80 below is recursion available,
  // sharing its byte with the rcode in the low four bits.
  out[2] = 0x81;
  out[3] = static_cast<std::uint8_t>(0x80 | rcode);
  out[6] = 0;
  out[7] = static_cast<std::uint8_t>(records.size());
  for (const auto& data : records) {
    const std::uint8_t type = data.size() == 16 ? 28 : 1;
    // 0xc0 12 is a compression pointer to offset 12, right behind the header, where the question's
    // name begins. Then come type, class IN, a TTL of 60 seconds and the data length.
    const DnsBytes rr = {0xc0, 12, 0, type, 0, 1, 0, 0, 0, 60, 0, static_cast<std::uint8_t>(data.size())};
    out.insert(out.end(), rr.begin(), rr.end());
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

// Reads the type from the packet's end, where the question's type and class take the last four
// bytes. This holds for queries that carry nothing after the question, and the packet must not be
// shorter than that.
inline std::uint16_t dns_query_type(const DnsBytes& query) {
  return static_cast<std::uint16_t>((query[query.size() - 4] << 8) | query[query.size() - 3]);
}

class LoopbackDns {
 public:
  using Answer = std::function<DnsBytes(const DnsBytes& query)>;  // empty: stay silent
  // Every packet is sent over UDP, in order; TCP sends the last.
  using Answers = std::function<std::vector<DnsBytes>(const DnsBytes& query)>;

  // Wraps the single answer in a list; an empty one becomes an empty list, so that nothing is
  // sent.
  explicit LoopbackDns(Answer answer)
      : LoopbackDns(Answers([answer = std::move(answer)](const DnsBytes& query) {
          auto reply = answer(query);
          return reply.empty() ? std::vector<DnsBytes>{} : std::vector<DnsBytes>{std::move(reply)};
        })) {}
  explicit LoopbackDns(Answers answer) : answer_(std::move(answer)) {
    udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one for each socket. The two may differ, hence
    // one URL per transport.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(udp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::bind(tcp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(tcp_, 16);
    udp_port_ = port_of(udp_);
    tcp_port_ = port_of(tcp_);
    // Started last, when both sockets are bound and their ports are known. The answer function
    // runs on this thread, not on the test's.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackDns() {
    // serve() sees the flag after its current poll, at most 20 ms when idle. The join comes before
    // the closes so that the loop does not use a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(udp_);
    ::close(tcp_);
  }

  std::string udp_url() const { return "udp://127.0.0.1:" + std::to_string(udp_port_); }
  std::string tcp_url() const { return "tcp://127.0.0.1:" + std::to_string(tcp_port_); }
  int queries() const { return queries_; }
  std::vector<std::uint16_t> types() const {
    std::lock_guard lock(mutex_);
    return types_;
  }
  // The queries' ids and UDP source ports, in order (port 0 for TCP).
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ids_and_ports() const {
    std::lock_guard lock(mutex_);
    return ids_and_ports_;
  }

 private:
  static std::uint16_t port_of(int fd) {
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    return ntohs(addr.sin_port);
  }
  std::vector<DnsBytes> handle(DnsBytes query, std::uint16_t source_port) {
    ++queries_;
    {
      // The lock covers just the two lists and is released before the answer function runs, so
      // that function may itself call types().
      std::lock_guard lock(mutex_);
      types_.push_back(dns_query_type(query));
      ids_and_ports_.emplace_back(static_cast<std::uint16_t>((query[0] << 8) | query[1]), source_port);
    }
    return answer_(query);
  }
  void serve() {
    while (!stop_) {
      pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        DnsBytes buffer(1500);
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const auto n = ::recvfrom(udp_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (n > 0) {
          // Cut to the received length, because dns_query_type counts back from the end.
          buffer.resize(static_cast<std::size_t>(n));
          for (const auto& reply : handle(buffer, ntohs(from.sin_port)))
            ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
        }
      }
      if (fds[1].revents & POLLIN) {
        const int client = ::accept(tcp_, nullptr, nullptr);
        if (client < 0) continue;
        std::uint8_t len[2];
        // DNS over TCP puts a two-byte big-endian length before the message: 1, 44 means 300
        // bytes. One query is served per connection.
        if (::recv(client, len, 2, MSG_WAITALL) == 2) {
          DnsBytes query(static_cast<std::size_t>((len[0] << 8) | len[1]));
          if (::recv(client, query.data(), query.size(), MSG_WAITALL) == static_cast<ssize_t>(query.size())) {
            auto replies = handle(query, 0);
            if (!replies.empty()) {
              const auto& reply = replies.back();
              const std::uint8_t head[2] = {static_cast<std::uint8_t>(reply.size() >> 8),
                                            static_cast<std::uint8_t>(reply.size() & 0xff)};
              ::send(client, head, 2, MSG_NOSIGNAL);
              ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
          }
        }
        ::close(client);
      }
    }
  }

  Answers answer_;
  int udp_ = -1, tcp_ = -1;
  std::uint16_t udp_port_ = 0, tcp_port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  mutable std::mutex mutex_;
  std::vector<std::uint16_t> types_;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ids_and_ports_;
  std::thread thread_;
};

}  // namespace brevanto::testing
