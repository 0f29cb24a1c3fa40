/*
 * Serves HTTP on one background thread: an accept loop starts a coroutine for each connection, and
 * that session reads a request, picks its response and writes it, round after round while the
 * connection can be reused. The test's thread sets routes and the fallback and reads the recorded
 * requests, so these three are shared under one mutex. Delays are timers and hold up only their
 * own connection, but a handler runs on the server's thread and holds up every connection while it
 * works.
 */
#include "support/http_test_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <thread>

namespace brevanto::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// The size line of a chunk, in hex as HTTP asks: 26 bytes give "1a\r\n". The buffer has room for
// the 16 digits of a 64-bit size.
std::string chunk_header(std::size_t n) {
  char buf[32];
  const int len = std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  return std::string(buf, static_cast<std::size_t>(len));
}

}  // namespace

std::optional<std::string> HttpTestRequest::header(std::string_view name) const { return header_value(headers, name); }

struct HttpTestServer::Impl {
  // Declared before the acceptor, which refers to it, and so destroyed after it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  // Guards routes, fallback and requests.
  mutable std::mutex mutex;
  std::map<std::string, HttpTestResponse, std::less<>> routes;
  Handler fallback;
  std::vector<HttpTestRequest> requests;

  // Records the request before any lookup, so one that ends in 404 counts too. The exact target
  // wins over the bare path: "/a?x=1" is looked up as written, then as "/a".
  HttpTestResponse pick(const HttpTestRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      std::string_view target = request.target;
      if (auto it = routes.find(target); it != routes.end()) return it->second;
      std::string_view path = target.substr(0, target.find('?'));
      if (auto it = routes.find(path); it != routes.end()) return it->second;
      // Copied under the lock, so respond_with() can replace the fallback while this copy runs.
      handler = fallback;
    }
    // Called unlocked: a handler may use the server (count requests, respond).
    if (handler) return handler(request);
    return HttpTestResponse{.status = 404, .body = "not found"};
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // Any accept error ends the loop for good; sessions already running go on.
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  // Sends all the bytes, or answers false on an error. The caller keeps `bytes` alive until the
  // write ends.
  static asio::awaitable<bool> write(tcp::socket& socket, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Writes one response; answers whether the connection can take another request.
  static asio::awaitable<bool> answer(tcp::socket& socket, const HttpTestResponse& r) {
    using Framing = HttpTestResponse::Framing;
    asio::steady_timer timer(socket.get_executor());
    if (r.delay.count() > 0) {
      timer.expires_after(r.delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(r.status))) + "\r\n";
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    // A body of 5 bytes declared as 10 is sent as it is, and the close then shows the client that
    // 5 are missing.
    const bool lies = r.content_length && *r.content_length != r.body.size();
    // In these cases the client can't tell where a next response would begin, so the connection
    // must end. A cut_after beyond the body's size closes it too.
    bool keep_alive = !r.cut_after && !lies && r.framing != Framing::CloseDelimited;
    switch (r.framing) {
      case Framing::ContentLength:
        head += "Content-Length: " + std::to_string(r.content_length.value_or(r.body.size())) + "\r\n";
        break;
      case Framing::Chunked: head += "Transfer-Encoding: chunked\r\n"; break;
      case Framing::CloseDelimited: break;
    }
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    if (!co_await write(socket, head)) co_return false;

    const std::size_t total = std::min(r.body.size(), r.cut_after.value_or(r.body.size()));
    // Never 0, or the loop below would not advance. With 10 bytes and a chunk_size of 4 the pieces
    // are 4, 4 and 2.
    const std::size_t step = r.chunk_size == 0 ? std::max<std::size_t>(total, 1) : r.chunk_size;
    for (std::size_t at = 0; at < total; at += step) {
      if (at > 0 && r.chunk_delay.count() > 0) {
        timer.expires_after(r.chunk_delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      std::string_view piece = std::string_view(r.body).substr(at, std::min(step, total - at));
      std::string out = r.framing == Framing::Chunked ? chunk_header(piece.size()) + std::string(piece) + "\r\n"
                                                      : std::string(piece);
      if (!co_await write(socket, out)) co_return false;
    }
    // A cut response goes without the final empty chunk, so the client sees it break off.
    if (r.framing == Framing::Chunked && !r.cut_after) {
      if (!co_await write(socket, "0\r\n\r\n")) co_return false;
    }
    co_return keep_alive;
  }

  asio::awaitable<void> session(tcp::socket socket) {
    // Outlives each request: bytes read past the end of one belong to the next.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      HttpTestRequest recorded{.method = std::string(req.method_string()),
                               .target = std::string(req.target()),
                               .body = req.body()};
      for (const auto& field : req) recorded.headers.emplace_back(field.name_string(), field.value());
      const HttpTestResponse response = pick(recorded);
      // The response is written first; then both sides must agree to keep the connection.
      const bool again = co_await answer(socket, response) && req.keep_alive();
      if (!again) break;
    }
    // The client may have closed already, so errors here don't matter.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

HttpTestServer::HttpTestServer() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system choose a free port, which is known only after the bind.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // Started last: the accept loop is already queued, and without work run() would return at once.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// The join waits for a handler that is still running, as stop() does not interrupt it; Impl may go
// only after that.
HttpTestServer::~HttpTestServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(target);
}

void HttpTestServer::respond(std::string path, HttpTestResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.insert_or_assign(std::move(path), std::move(response));
}

void HttpTestServer::respond_with(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

// A copy, so the test can walk through it while the server records more.
std::vector<HttpTestRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t HttpTestServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

}  // namespace brevanto::testing
