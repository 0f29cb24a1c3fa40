/*
 * Sends a request on a new connection for each hop and returns the final answer, following
 * redirects on the way. The URL is split first; then each hop runs its own io_context on the
 * calling thread, so the call blocks until the hop ends. One deadline, taken at the start, is
 * shared by all hops. A failure before the status is known becomes an error; after that, a body
 * failure is reported inside the response.
 */
#include "controller/http_exchange.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/port_text.hpp"
namespace brevanto::controller {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string host_header(const UrlParts& url) { return bracketed_host(url.host) + ":" + url.port; }

// What one hop leaves behind. With in_body set, ec tells why the body failed and status still
// holds the server's answer; with ec set and in_body clear there is no usable answer.
struct Outcome {
  beast::error_code ec;
  bool in_body = false;
  unsigned status = 0;
  std::string body;
  std::string location;
};

Outcome exchange_once(const UrlParts& url, const HttpRequest& req, bool with_auth,
                      std::chrono::steady_clock::time_point deadline) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  asio::ip::tcp::resolver resolver(ioc);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(req.body_limit);
  parser.header_limit(64 * 1024);
  http::request<http::string_body> message{http::string_to_verb(req.method), url.target, 11};
  message.set(http::field::host, host_header(url));
  message.set(http::field::connection, "close");
  if (with_auth && req.authorization) message.set(http::field::authorization, *req.authorization);
  if (req.json_body) {
    message.set(http::field::content_type, "application/json");
    message.body() = *req.json_body;
  }
  // Derives Content-Length from the body, so it must follow the body assignment.
  message.prepare_payload();

  Outcome out;
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    out.ec = beast::error::timeout;
    return out;
  }
  stream.expires_after(left);
  resolver.async_resolve(url.host, url.port, [&](beast::error_code ec, auto results) {
    if (ec) return void(out.ec = ec);
    stream.async_connect(results, [&](beast::error_code ec, auto) {
      if (ec) return void(out.ec = ec);
      http::async_write(stream, message, [&](beast::error_code ec, std::size_t) {
        if (ec) return void(out.ec = ec);
        http::async_read_header(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
          // A declared length beyond the limit fails while the header is read.
          if (ec == http::error::body_limit) {
            // Keeps the status and marks a body failure, so the caller gets a response with
            // body_failed instead of a plain error.
            out.status = parser.get().result_int();
            out.in_body = true;
          }
          if (ec) return void(out.ec = ec);
          out.status = parser.get().result_int();
          out.location = std::string(parser.get()[http::field::location]);
          http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
            if (ec) {
              out.ec = ec;
              out.in_body = true;
            }
          });
        });
      });
    });
  });
  // The resolver runs its look-up on a thread of its own; the deadline of
  // the stream does not bound it, so the run itself is bounded too.
  ioc.run_until(deadline + std::chrono::milliseconds(50));
  // The context counts as stopped once its work has run out, so this branch means an operation is
  // still pending. Cancelling and closing end it, and the extra run of up to 100 ms gives the
  // handlers time to finish while the locals they refer to still exist.
  if (!ioc.stopped()) {
    if (!out.ec) out.ec = beast::error::timeout;
    resolver.cancel();
    beast::error_code ignored;
    stream.socket().close(ignored);
    ioc.run_for(std::chrono::milliseconds(100));
  }
  // A body cut off midway is handed on with what had arrived; a failure before the body leaves it
  // empty.
  if (out.in_body || !out.ec) out.body = std::move(parser.get().body());
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  return out;
}

std::string describe(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

}  // namespace

// After the scheme, [::1]:9090/logs?level=x gives host ::1, port 9090 and target /logs?level=x,
// while localhost?a=1 gives port 80 and target /?a=1. Another scheme, or an empty host or port,
// gives nullopt.
std::optional<UrlParts> split_http_url(std::string_view url) {
  if (!url.starts_with("http://")) return std::nullopt;
  url.remove_prefix(7);
  const auto slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  UrlParts parts;
  parts.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (parts.target.starts_with('?')) parts.target.insert(0, "/");
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.starts_with(':')) return std::nullopt;
    parts.port = std::string(authority.substr(1));
  } else {
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
      parts.host = std::string(authority);
      parts.port = "80";
    } else {
      parts.host = std::string(authority.substr(0, colon));
      parts.port = std::string(authority.substr(colon + 1));
    }
  }
  if (parts.host.empty() || parts.port.empty()) return std::nullopt;
  return parts;
}

std::expected<HttpResponse, std::string> http_exchange(const HttpRequest& request) {
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  // A control character in a header value would split the request (header
  // injection); such a value is refused rather than sent.
  if (request.authorization)
    for (unsigned char c : *request.authorization)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return std::unexpected(std::string("invalid header value"));
  auto url = split_http_url(request.url);
  if (!url) return std::unexpected(std::string("unsupported or malformed URL"));
  const auto origin = url->host + ":" + url->port;
  bool with_auth = true;
  for (int hop = 0;; ++hop) {
    auto out = exchange_once(*url, request, with_auth, deadline);
    if (out.ec && !out.in_body) return std::unexpected(describe(out.ec));
    const bool redirect = out.status == 301 || out.status == 302 || out.status == 303 || out.status == 307 ||
                          out.status == 308;
    // With max_redirects at 5, hops 0 to 4 may be followed, so at most six requests are sent and a
    // redirect on hop 5 is an error. A redirect without Location is returned as it is while hops
    // remain.
    if (redirect && !out.location.empty() && hop < request.max_redirects) {
      std::optional<UrlParts> next;
      if (out.location.starts_with('/')) {
        // A path keeps the current host and port; anything else must be a full http URL, so a
        // relative name such as next is refused.
        next = *url;
        next->target = out.location;
      } else {
        next = split_http_url(out.location);
      }
      if (!next) return std::unexpected(std::string("redirect to an unsupported location"));
      // The comparison is with the first request's host and port, and the flag is never set back,
      // so a redirect that returns to the origin still goes without Authorization.
      if (next->host + ":" + next->port != origin) with_auth = false;
      url = std::move(next);
      continue;
    }
    if (redirect && hop >= request.max_redirects) return std::unexpected(std::string("too many redirects"));
    HttpResponse response{.status = out.status, .body = std::move(out.body)};
    if (out.in_body) {
      response.body_failed = true;
      response.body_error = out.ec == http::error::body_limit ? "body exceeds " + std::to_string(request.body_limit) +
                                                                    " bytes"
                                                              : describe(out.ec);
    }
    return response;
  }
}

}  // namespace brevanto::controller
