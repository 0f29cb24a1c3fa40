// A small HTTP and WebSocket client for talking to the program's bridge on
// 127.0.0.1 in tests. Every call has a deadline; none throws.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/http_headers.hpp"

namespace brevanto::testing {

using Headers = HttpHeaders;

struct HttpReply {
  unsigned status = 0;  // 0: no answer (connection failed or closed)
  std::string body;
  Headers headers;
  std::optional<std::string> header(std::string_view name) const;
};

// Sends one request. A Host header of 127.0.0.1:<port> is added unless
// `headers` has one.
HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target, std::string body = {},
                       Headers headers = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// POST /invoke/<name> with the bearer secret.
HttpReply invoke(std::uint16_t port, std::string_view secret, std::string_view name, std::string args = "{}");

class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Upgrades GET `target`; false when the server refused the handshake.
  bool connect(std::uint16_t port, Headers headers = {}, std::string target = "/events");
  bool send(const std::string& text);
  // The next text message, or nothing when the socket closed (closed() is
  // then true) or none came in time (the client cannot read again).
  std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends {"auth": secret} and reads the ready message (which it answers).
  std::optional<std::string> authenticate(std::string_view secret);
  bool closed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevanto::testing
