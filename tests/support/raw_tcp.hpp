// A bare TCP connection to 127.0.0.1 for tests that misbehave on purpose:
// idle sockets, headers sent in part, bodies never finished. Every call has
// a deadline.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevanto::testing {

class RawConnection {
 public:
  // Nothing when the connection could not be made (or no descriptor was left).
  static std::optional<RawConnection> open(std::uint16_t port);

  RawConnection(RawConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RawConnection& operator=(RawConnection&& other) noexcept;
  ~RawConnection();

  // Sends as much of `bytes` as the peer takes before `timeout`, closing or
  // resetting; answers how much was sent.
  std::size_t send(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(2));
  // The status of the first response line, read within `timeout`; 0 when none came.
  unsigned read_status(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Whether the peer closed (or reset) the connection within `timeout`;
  // whatever it sends meanwhile is dropped.
  bool closed_within(std::chrono::milliseconds timeout);

 private:
  explicit RawConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string pending_;
};

}  // namespace brevanto::testing
