// Downloading one subscription address and importing what it serves. The only
// place a subscription URL is fetched: adding, editing and refreshing all come
// here. One GET, directly (environment and desktop proxies ignored) or through
// the program's own mixed port; the quota and a file name come from the
// headers, the body is read within 8 MiB and imported. Never touches the
// store; blocking: run it on the blocking pool.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "domain/app_error.hpp"
#include "imports/import.hpp"

namespace brevanto::imports {

// Sent when the subscription has no user agent of its own. Providers pick the
// format they serve by it, so it names the clients whose formats we read.
inline constexpr std::string_view k_default_user_agent = "brevanto-proxy/0.1 clash-verge/v2.5 flclash/1";
inline constexpr std::uint16_t k_default_mixed_port = 2080;

struct FetchRequest {
  std::string url;  // trimmed here
  std::optional<std::string> name;
  std::optional<std::string> subscription_id;  // the scope of node ids
  std::optional<std::string> user_agent;       // trimmed; blank sends the default
  std::optional<std::uint16_t> mixed_port;     // 2080 when absent
  bool via_proxy = false;
  std::chrono::milliseconds timeout{45'000};  // connection to the end of the body
};

// The outcome with via_proxy, the trimmed user agent (none for the default),
// the header's traffic merged over the body's, and the decoded body as the
// stored text. Failures are Fetch errors ("url is empty", "url must start
// with http:// or https://", "http status 404 Not Found", "body too large
// (max 8388608 bytes)", the client's text, ...) or the import's own error.
// Error texts never carry the URL's query, fragment or credentials.
std::expected<ImportOutcome, AppError> fetch_subscription(FetchRequest request, const Clock& clock = system_clock());

}  // namespace brevanto::imports
