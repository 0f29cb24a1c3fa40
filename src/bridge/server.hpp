// The UI bridge: a loopback HTTP and WebSocket server through which the page
// calls commands, hears events and works its window (protocol.hpp). It runs
// on a thread of its own; commands run where the dispatcher puts them.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"

namespace brevanto::commands {
struct Call;
}
namespace brevanto::platform {
class DesktopShell;
}

namespace brevanto::bridge {

struct AssetTable;

struct BridgeOptions {
  std::uint16_t port = 0;          // 0: any free port
  bool any_port_if_taken = false;  // when `port` is taken, take any free one instead
  std::string secret;              // the per-launch secret (secret.hpp)
  std::chrono::milliseconds auth_timeout{5000};  // for a WebSocket's first message
  // A connection that has not sent a whole request header within this time
  // is closed, whether it is new or waiting between requests.
  std::chrono::milliseconds header_timeout{10000};
  std::size_t max_body_bytes = std::size_t{32} << 20;
  // Command bodies being read, or held by the commands they were read for,
  // take at most this many bytes together: a large body that would pass it
  // is answered 503 at once (small ones always pass, so the page's calls
  // never meet it).
  std::size_t max_body_bytes_in_flight = std::size_t{64} << 20;
  // A body must arrive within this time plus one second per MiB it declares
  // (its limit when it declares none).
  std::chrono::milliseconds body_timeout{10000};
  // Open connections at most; also kept to half the descriptors the process
  // may open. At the cap a new connection pushes out the oldest one that
  // waits for a request without ever having shown the secret, else the
  // oldest waiting one, else the oldest whose body has taken more than a
  // second so far (the page's bodies arrive in milliseconds). An eighth of
  // them is kept from bodies still arriving: a call whose body did not come
  // with its header past that many gets 503 at once, unless a slow body
  // gives way to it.
  std::size_t max_connections = 512;
  const AssetTable* assets = nullptr;  // none: every file is 404
};

struct BridgeHooks {
  // Starts a command call; false when no command has the name.
  std::function<bool(commands::Call)> invoke;
  // Whether a command has the name, asked before the call's body is read;
  // none: every name is read and handed to `invoke`.
  std::function<bool(std::string_view)> knows_command;
  // The window the page's window operations act on; none: they fail.
  platform::DesktopShell* shell = nullptr;
  // Where window operations run: they may wait on the main thread or a
  // dialog, which the bridge's own thread must never do.
  std::function<void(std::function<void()>)> offload;
};

class BridgeServer final : public EventSink {
 public:
  struct Core;

  // Binds 127.0.0.1 and starts serving. The error names what failed; an
  // error for a taken port begins with "address in use".
  static std::expected<std::unique_ptr<BridgeServer>, std::string> start(BridgeOptions options, BridgeHooks hooks);

  explicit BridgeServer(std::shared_ptr<Core> core);
  ~BridgeServer() override;
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  std::uint16_t port() const;
  // http://127.0.0.1:<port>
  std::string origin() const;

  // EventSink: {"event":…,"payload":…} to every authenticated socket.
  void emit(std::string_view event, std::string payload_json) override;

  // Closes every connection and ends the thread. Replies that arrive later
  // are dropped. Idempotent.
  void stop();

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace brevanto::bridge
