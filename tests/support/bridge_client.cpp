/*
 * Sends HTTP requests and WebSocket messages to a server on loopback without a thread of its own.
 * HTTP exchanges, handshakes and reads are started asynchronously and driven by running an
 * io_context inside the call, whose handlers store results in the caller's locals. Network
 * failures come back as status 0, false or an empty optional. A WsClient keeps its connection in
 * Impl: connect() comes first, and once a read has failed or timed out, later reads return nothing
 * at once.
 */
#include "support/bridge_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace brevanto::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::optional<std::string> HttpReply::header(std::string_view name) const { return header_value(headers, name); }

HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target, std::string body,
                       Headers headers, std::chrono::milliseconds timeout) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  HttpReply out;
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    has_host = has_host || beast::iequals(k, "host");
    // set() replaces a field of the same name, so of repeated headers the last one is sent.
    req.set(k, v);
  }
  if (!has_host) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it has to follow the body's assignment.
  req.prepare_payload();
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  // Set once, this deadline covers connect, write and read together. When it passes, the pending
  // step fails and status stays 0.
  stream.expires_after(timeout);
  stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](beast::error_code ec) {
    if (ec) return;
    http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
      if (ec) return;
      http::async_read(stream, buffer, res, [&](beast::error_code ec, std::size_t) {
        if (ec) return;
        out.status = res.result_int();
        out.body = res.body();
        for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      });
    });
  });
  // Returns when no handler is left, so the locals they refer to outlive them.
  io.run();
  return out;
}

HttpReply invoke(std::uint16_t port, std::string_view secret, std::string_view name, std::string args) {
  return http_request(port, "POST", "/invoke/" + std::string(name), std::move(args),
                      {{"Authorization", "Bearer " + std::string(secret)}, {"Content-Type", "application/json"}});
}

struct WsClient::Impl {
  // Declared before ws, which is built on it and must be destroyed first.
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  bool closed = false;   // the server closed the socket
  bool stalled = false;  // a read timed out; the stream cannot be read again
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() {
  beast::error_code ec;
  // Drops the TCP connection without a WebSocket close handshake.
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

bool WsClient::connect(std::uint16_t port, Headers headers, std::string target) {
  auto& lowest = beast::get_lowest_layer(impl_->ws);
  beast::error_code ec;
  lowest.socket().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return false;
  // The handshake call writes Host itself, so a caller's Host is taken out of the list and passed
  // there.
  std::string host = "127.0.0.1:" + std::to_string(port);
  for (auto it = headers.begin(); it != headers.end();) {
    if (beast::iequals(it->first, "host")) {
      host = it->second;
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  // The stream stores the decorator beyond this call, so the headers are captured by copy.
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  lowest.expires_after(std::chrono::seconds(10));
  bool ok = false;
  impl_->ws.async_handshake(host, target, [&](beast::error_code e) { ok = !e; });
  impl_->io.run();
  // A context that ran out of work stays stopped; without the restart the next read would return
  // at once.
  impl_->io.restart();
  // Otherwise the handshake's ten seconds would also cut off later reads.
  lowest.expires_never();
  return ok;
}

bool WsClient::send(const std::string& text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
  return !ec;
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
  if (impl_->closed || impl_->stalled) return std::nullopt;
  std::optional<std::string> out;
  bool done = false;
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) {
    done = true;
    if (ec) {
      impl_->closed = true;
      return;
    }
    out = beast::buffers_to_string(impl_->buffer.data());
    // async_read appends to the buffer, so a message left in it would become the start of the
    // next.
    impl_->buffer.consume(impl_->buffer.size());
  });
  impl_->io.run_for(timeout);
  if (!done) {
    // A cancelled websocket read leaves the stream unusable.
    beast::get_lowest_layer(impl_->ws).socket().cancel();
    // The cancelled handler writes to out and done, so it has to run before they go out of scope.
    impl_->io.restart();
    impl_->io.run();
    // The cancelled handler has just set closed, but the server closed nothing; stalled records
    // the timeout instead.
    impl_->closed = false;
    impl_->stalled = true;
  }
  impl_->io.restart();
  return out;
}

std::optional<std::string> WsClient::authenticate(std::string_view secret) {
  if (!send(R"({"auth":")" + std::string(secret) + "\"}")) return std::nullopt;
  return read();
}

bool WsClient::closed() const { return impl_->closed; }

}  // namespace brevanto::testing
