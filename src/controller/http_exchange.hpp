// One blocking HTTP/1.1 exchange over a fresh loopback connection, bounded
// by one deadline, without any proxy. Shared by the controller client and
// the Xray metrics reader.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brevanto::controller {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http://host:port/path?query
  std::optional<std::string> authorization;
  std::optional<std::string> json_body;
  std::chrono::milliseconds timeout{30000};
  std::size_t body_limit = 10 * 1024 * 1024;
  int max_redirects = 5;
};

struct HttpResponse {
  unsigned status = 0;
  std::string body;
  bool body_failed = false;  // the body could not be read whole (too large, cut off)
  std::string body_error;
};

// Follows redirects (never carrying Authorization to another host or port).
// The error is a transport description without the URL's query.
std::expected<HttpResponse, std::string> http_exchange(const HttpRequest& request);

// Splits "http://host:port/path" into its parts; host without brackets.
struct UrlParts {
  std::string host;
  std::string port;
  std::string target;  // "/path?query", "/" at least
};
std::optional<UrlParts> split_http_url(std::string_view url);

}  // namespace brevanto::controller
