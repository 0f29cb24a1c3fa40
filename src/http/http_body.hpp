// HTTP GET with a cap on the body: the transfer stops as soon as the body
// would pass the caller's limit, so a hostile or broken server can never make
// us hold more than that in memory.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevanto::http {

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines sent as they are
  std::string user_agent;            // empty: none sent
  // Upstream proxy URL ("http://", "https://", "socks5://", ...; credentials
  // allowed). None connects directly: the proxy environment variables are not
  // consulted here, the caller decides (see upstream_proxy.hpp).
  std::optional<std::string> proxy;
  // Hosts that bypass `proxy`, in the no_proxy form ("a.example,.corp,10.0.0.0/8",
  // "*"). Empty: the proxy serves every host, and the environment's no_proxy
  // never sends a request past a proxy the program or the user chose.
  std::string no_proxy;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds timeout{60'000};  // the whole transfer; 0: no limit
  bool follow_redirects = true;               // to http and https only
  long max_redirects = 10;
  // Called after each piece of the final response's body is kept, with its
  // status, the bytes kept so far and the declared Content-Length (if any).
  std::function<void(long status, std::uint64_t received, std::optional<std::uint64_t> declared)> on_body_progress;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response, in order
  std::string body;                                            // decoded when the server compressed it

  // The first header of that name, ignoring ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpFailureKind {
  Request,   // no response arrived (resolve, connect, TLS, proxy, timeout before the headers)
  TooLarge,  // the declared length or the bytes received passed the limit
  Body,      // the transfer broke off while the body was read
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::Request;
  // TooLarge: the caller's text. Body: "response body: " and the client's
  // error. Request: the client's error, for the caller to put in context.
  std::string text;
};

// Checks that `url` is a proxy address the client accepts (http, https,
// socks4, socks4a, socks5 or socks5h with a host); the error is the reason.
std::expected<void, std::string> check_proxy_url(std::string_view url);

// Fetches `request.url` and reads its body within `limit` bytes. A declared
// Content-Length above the limit fails before any body byte is read; a body
// of exactly `limit` bytes is accepted, one more byte fails. The limit counts
// the body as delivered (after decompression). Any status is a response: the
// caller judges it. Blocking: run it on the blocking pool.
std::expected<HttpResponse, HttpFailure> read_body_limited(const HttpRequest& request, std::string too_large_error,
                                                           std::uint64_t limit);

// "404 Not Found"; "<unknown status code>" as the phrase of unregistered codes.
std::string http_status_text(long status);

}  // namespace brevanto::http
