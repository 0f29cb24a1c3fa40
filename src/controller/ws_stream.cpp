/*
 * Drives one asynchronous WebSocket connection from blocking calls: each operation is started,
 * then the private io_context runs for a limited time until a handler sets a flag. The order of
 * calls is open, read as often as needed, then close; they share one Impl without a lock, so they
 * must not overlap. A read that times out stays pending, and the next call takes it up again. The
 * destructor drains what is still outstanding before Impl goes away.
 */
#include "controller/ws_stream.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/utf8.hpp"
#include "log/redact.hpp"

namespace brevanto::controller {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Spent twice by open, once on lookup plus connect and once on the handshake, so a slow open can
// take a little over 6 s.
constexpr auto k_connect_limit = std::chrono::seconds(3);

bool header_value_ok(std::string_view value) {
  // Unsigned, because with a signed char bytes from 0x80 up would compare below 0x20 and be
  // refused as controls.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// An orderly close and a dropped TCP connection both end a read as Closed; other codes surface as
// Error.
bool is_closed(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected || ec == beast::errc::not_connected;
}

}  // namespace

std::string controller_tcp_target(std::string_view base_url) {
  while (base_url.starts_with("http://")) base_url.remove_prefix(7);
  while (base_url.starts_with("https://")) base_url.remove_prefix(8);
  return std::string(base_url.substr(0, base_url.find('/')));
}

struct WsStream::Impl {
  asio::io_context ioc;
  // Built on ioc, so it must stay declared after it: members are destroyed in reverse order.
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  // True while an async_read is outstanding, across read calls too; a second one must not start
  // and the buffer must stay untouched until done is set.
  bool reading = false;
  bool done = false;
  beast::error_code read_ec;
  bool opened = false;
};

WsStream::WsStream() : impl_(std::make_unique<Impl>()) {}
WsStream::~WsStream() {
  beast::error_code ignored;
  // Closing the socket makes a pending read complete with an error; the short run below lets its
  // handler finish while the Impl it refers to still exists.
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
  impl_->ioc.restart();
  impl_->ioc.run_for(std::chrono::milliseconds(50));
}

std::expected<void, std::string> WsStream::open(const ClashApiClient& client, const std::string& ws_url) {
  // The request target: everything after ws[s]://authority
  std::string_view rest = ws_url;
  if (rest.starts_with("ws://"))
    rest.remove_prefix(5);
  else if (rest.starts_with("wss://"))
    return std::unexpected(std::string("ws request: TLS streams are not supported"));
  else
    return std::unexpected(std::string("ws request: URL scheme is not ws"));
  const auto slash = rest.find('/');
  // Used only for the handshake's host; the TCP connection goes to the client's base URL.
  // "host:9090/logs" splits into "host:9090" and "/logs", and without a slash the target is "/".
  const std::string authority(rest.substr(0, slash));
  const std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.empty()) return std::unexpected(std::string("ws request: empty host"));

  const std::string auth = "Bearer " + client.secret;
  if (!header_value_ok(auth)) return std::unexpected(std::string("auth header: failed to parse header value"));

  const std::string tcp_target = controller_tcp_target(client.base_url);
  std::string host, port;
  // The resolver wants an IPv6 address without its brackets, and the colons inside them must not
  // be taken for the port separator.
  if (tcp_target.starts_with('[')) {
    const auto close = tcp_target.find(']');
    host = tcp_target.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < tcp_target.size() && tcp_target[close + 1] == ':')
      port = tcp_target.substr(close + 2);
  } else if (const auto colon = tcp_target.rfind(':'); colon != std::string::npos) {
    host = tcp_target.substr(0, colon);
    port = tcp_target.substr(colon + 1);
  } else {
    host = tcp_target;
    port = "80";
  }

  auto& ioc = impl_->ioc;
  auto& ws = impl_->ws;
  beast::error_code ec;
  asio::ip::tcp::resolver resolver(ioc);
  auto& layer = beast::get_lowest_layer(ws);
  layer.expires_after(k_connect_limit);
  bool finished = false;
  resolver.async_resolve(host, port, [&](beast::error_code e, auto results) {
    if (e) return void((ec = e, finished = true));
    layer.async_connect(results, [&](beast::error_code e, auto) { ec = e, finished = true; });
  });
  // The extra 100 ms lets the stream's own timeout arrive as a normal completion before the loop
  // gives up.
  ioc.run_for(k_connect_limit + std::chrono::milliseconds(100));
  if (!finished) ec = beast::error::timeout, resolver.cancel(), ioc.restart(), ioc.run_for(std::chrono::milliseconds(50));
  if (ec) return std::unexpected("tcp " + tcp_target + ": " + redact_secrets(ec.message()));
  // A failure here does not fail the open, since the handshake result replaces ec.
  layer.socket().set_option(asio::ip::tcp::no_delay(true), ec);

  ws.set_option(websocket::stream_base::decorator(
      [auth](websocket::request_type& req) { req.set(beast::http::field::authorization, auth); }));
  ws.read_message_max(64 * 1024 * 1024);
  layer.expires_after(k_connect_limit);
  // A context that ran out of work stays stopped, and run_for would return at once without this.
  ioc.restart();
  finished = false;
  ws.async_handshake(authority, target, [&](beast::error_code e) { ec = e, finished = true; });
  ioc.run_for(k_connect_limit + std::chrono::milliseconds(100));
  if (!finished) ec = beast::error::timeout;
  if (ec) return std::unexpected("ws handshake: " + redact_secrets(ec.message()));
  // Otherwise the handshake's 3 s deadline would cut off later reads on a quiet stream.
  layer.expires_never();
  impl_->opened = true;
  return {};
}

WsStream::Read WsStream::read(std::chrono::milliseconds limit) {
  auto& s = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (!s.reading) {
      s.reading = true;
      s.done = false;
      s.buffer.clear();
      s.ws.async_read(s.buffer, [&s](beast::error_code ec, std::size_t) {
        s.read_ec = ec;
        s.done = true;
      });
    }
    s.ioc.restart();
    while (!s.done && std::chrono::steady_clock::now() < deadline)
      if (s.ioc.run_one_until(deadline) == 0 && s.ioc.stopped()) break;
    // Runs handlers that are ready even when the limit is zero or used up, so a message that has
    // already arrived is not reported as a timeout.
    while (!s.done && s.ioc.poll_one() > 0) {
    }
    if (!s.done) return {ReadKind::Timeout, {}};
    s.reading = false;
    if (s.read_ec) {
      if (is_closed(s.read_ec)) return {ReadKind::Closed, {}};
      return {ReadKind::Error, redact_secrets(s.read_ec.message())};
    }
    std::string text = beast::buffers_to_string(s.buffer.data());
    if (s.ws.got_text() || is_valid_utf8(text)) return {ReadKind::Message, std::move(text)};
    // A skipped binary message does not extend the wait: the loop starts another read only while
    // time is left.
    if (std::chrono::steady_clock::now() >= deadline) return {ReadKind::Timeout, {}};
  }
}

void WsStream::close() {
  auto& s = *impl_;
  // Makes a second close, or one without a successful open, do nothing.
  if (!s.opened) return;
  s.opened = false;
  s.ioc.restart();
  s.ws.async_close(websocket::close_code::none, [](beast::error_code) {});
  s.ioc.run_for(std::chrono::milliseconds(100));
}

}  // namespace brevanto::controller
