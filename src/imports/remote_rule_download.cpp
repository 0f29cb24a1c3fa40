/*
 * Checks the URL's scheme, builds a single size-limited request and reduces a refused scheme, a
 * failed transfer or an error status to one line of text; otherwise the body is moved out to the
 * caller.
 */
#include "imports/remote_rule_download.hpp"

#include "base/ascii.hpp"
#include "http/http_body.hpp"

namespace brevanto::imports {

std::expected<std::string, std::string> download_remote_rule_set(const std::string& url,
                                                                 std::optional<std::uint16_t> mixed_port,
                                                                 RemoteRuleDownloadTimeouts timeouts) {
  if (!starts_with_ignore_ascii_case(url, "http://") && !starts_with_ignore_ascii_case(url, "https://")) {
    return std::unexpected("unsupported URL scheme (only http and https): " + url);
  }
  http::HttpRequest request;
  request.url = url;
  request.user_agent = "Brevanto/1 remote-rule-set";
  request.connect_timeout = timeouts.connect;
  request.timeout = timeouts.whole;
  if (mixed_port) request.proxy = "http://127.0.0.1:" + std::to_string(*mixed_port);
  auto response = http::read_body_limited(request, "远程规则集超过 32 MB", k_remote_rule_set_max_bytes);
  if (!response) return std::unexpected(std::move(response.error().text));
  // A completed transfer can still carry an error page, which must not be taken for a rule set.
  if (response->status >= 400 && response->status <= 599) {
    return std::unexpected("HTTP status " + std::to_string(response->status) + " for url (" + url + ")");
  }
  return std::move(response->body);
}

}  // namespace brevanto::imports
