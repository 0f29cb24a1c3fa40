/*
 * Downloads one subscription and turns the reply into an import outcome. fetch_subscription checks
 * the address and user agent before any request goes out, performs one size-limited read, takes
 * the quota and a name from the headers, then imports the decoded body. A failing step returns its
 * error at once, so the fields set at the end are filled only after a successful import.
 */
#include "imports/subscription_fetch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "http/http_body.hpp"
#include "imports/import_tasks.hpp"
#include "imports/subscription_traffic.hpp"
#include "log/redact.hpp"

namespace brevanto::imports {
namespace {

// A header value must not end the line early or smuggle another header.
bool is_valid_header_value(std::string_view value) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xE4 would be negative there,
  // compare below 0x20 and be refused.
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// Client texts may quote the address; the token in it must not reach the UI.
std::string without_url(std::string text, std::string_view url) {
  if (url.empty()) return text;
  const auto redacted = redact_url(url);
  // The search resumes after the inserted text. When redaction leaves the address unchanged, a
  // search from the same spot would find it again and never end.
  for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at + redacted.size()))
    text.replace(at, url.size(), redacted);
  return text;
}

}  // namespace

std::expected<ImportOutcome, AppError> fetch_subscription(FetchRequest request, const Clock& clock) {
  const std::string url(trim_unicode_space(request.url));
  if (url.empty()) return std::unexpected(AppError::fetch("url is empty"));
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return std::unexpected(AppError::fetch("url must start with http:// or https://"));

  // Stays empty for an absent or blank agent, so the default is sent but the outcome records none.
  std::optional<std::string> own_agent;
  if (request.user_agent) {
    const auto trimmed = trim_unicode_space(*request.user_agent);
    if (!trimmed.empty()) own_agent = std::string(trimmed);
  }
  if (own_agent && !is_valid_header_value(*own_agent))
    return std::unexpected(AppError::fetch("user agent holds a control character"));

  http::HttpRequest http{.url = url,
                   .headers = {"Accept: */*"},
                   .user_agent = own_agent ? *own_agent : std::string(k_default_user_agent),
                   .proxy = std::nullopt,
                   .timeout = request.timeout,
                   .follow_redirects = true};
  if (request.via_proxy)
    http.proxy = fmt::format("http://127.0.0.1:{}", request.mixed_port.value_or(k_default_mixed_port));

  auto response = http::read_body_limited(http, fmt::format("body too large (max {} bytes)", k_max_import_bytes),
                                    k_max_import_bytes);
  if (!response) {
    auto text = without_url(std::move(response.error().text), url);
    if (response.error().kind == http::HttpFailureKind::Request && request.via_proxy)
      text = fmt::format("via proxy failed ({}). 请确认已启动代理核心，且 mixed 端口正确", text);
    return std::unexpected(AppError::fetch(std::move(text)));
  }
  if (response->status < 200 || response->status > 299)
    return std::unexpected(AppError::fetch("http status " + http::http_status_text(response->status)));

  const auto header_traffic = read_subscription_userinfo_header(response->headers);
  auto file_name = read_content_disposition_name(response->headers);

  // An explicit name wins, then the file name from the headers, then the host of the address.
  std::string name;
  if (request.name && !trim_unicode_space(*request.name).empty())
    name = std::string(trim_unicode_space(*request.name));
  else if (file_name && !file_name->empty())
    name = std::move(*file_name);
  else
    name = subscription_name_from_url(url);

  auto text = to_valid_utf8(response->body);
  response->body.clear();
  auto outcome = import_fetched_subscription_blocking(text, std::move(name), url, std::move(request.subscription_id),
                                                      clock);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // The header is passed first and so wins field by field: with a header total of 100 and a body
  // total of 90 the result is 100, while a remaining quota found only in the body is kept.
  outcome->subscription.traffic = merge_subscription_traffic(header_traffic, outcome->subscription.traffic);
  outcome->subscription.via_proxy = request.via_proxy;
  outcome->subscription.user_agent = std::move(own_agent);
  outcome->stored_text = std::move(text);
  return outcome;
}

}  // namespace brevanto::imports
