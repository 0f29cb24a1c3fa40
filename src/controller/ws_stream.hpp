// One WebSocket stream of the controller (connections or log lines), read
// with a short timeout so its owner can look at its flags between reads.
#pragma once
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "controller/client.hpp"

namespace brevanto::controller {

class WsStream {
 public:
  WsStream();
  ~WsStream();
  WsStream(const WsStream&) = delete;
  WsStream& operator=(const WsStream&) = delete;

  // Connects to the client's controller and opens `ws_url` (as built by the
  // client) with the bearer header. The reason names the failed step
  // ("ws request: ", "auth header: ", "tcp host:port: ", "ws handshake: ")
  // and never holds the URL or the secret.
  std::expected<void, std::string> open(const ClashApiClient& client, const std::string& ws_url);

  enum class ReadKind { Message, Timeout, Closed, Error };
  struct Read {
    ReadKind kind = ReadKind::Timeout;
    std::string text;  // the message (Message), the reason (Error)
  };
  // Waits at most `limit` for one text message (or a binary one that is
  // valid UTF-8; others are skipped). Pings are answered by the library.
  Read read(std::chrono::milliseconds limit);

  // Sends a Close frame without code; its outcome is ignored.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The TCP target of a base URL: schemes stripped, cut at the first "/"; an
// IPv6 host keeps its brackets.
std::string controller_tcp_target(std::string_view base_url);

}  // namespace brevanto::controller
