/*
 * Runs one blocking HTTP transfer through libcurl and keeps the body in memory under a byte limit.
 * read_body_limited sets up a fresh handle, and libcurl then feeds on_header and on_body, which
 * record their findings in a shared Transfer and stop the run by returning a short count. Once the
 * transfer ends, the flags left there decide which kind of failure is reported. A status such as
 * 404 is a normal response, so callers have to check it themselves. Proxy addresses are vetted and
 * status codes worded here too.
 */
#include "http/http_body.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include "base/ascii.hpp"

namespace brevanto::http {
namespace {

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}


// Line ends are stripped from the back only, so the bare "\r\n" that closes a header block becomes
// empty, which is what on_header tests for. The result points into the input.
std::string_view trim_http_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl's global setup has to come before its other calls, so check_proxy_url and
// read_body_limited both start here. call_once makes simultaneous first callers wait until it is
// finished.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks see of one transfer. Header state is reset at every
// status line: with redirects and interim responses only the last counts.
struct Transfer {
  std::uint64_t limit = 0;
  bool follow_redirects = true;
  const std::function<void(long, std::uint64_t, std::optional<std::uint64_t>)>* on_progress = nullptr;

  long status = 0;
  std::optional<std::uint64_t> declared_length;
  std::vector<std::pair<std::string, std::string>> headers;
  bool body_started = false;  // the final response's headers are complete
  bool too_large = false;
  std::string body;
};

bool has_header(const Transfer& t, std::string_view name) {
  return std::any_of(t.headers.begin(), t.headers.end(),
                     [&](const auto& h) { return equals_ignore_ascii_case(h.first, name); });
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);

  if (line.starts_with("HTTP/")) {
    t.status = 0;
    t.declared_length.reset();
    t.headers.clear();
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      // Takes the three characters after the first space, so "HTTP/1.1 404 Not Found" and "HTTP/2
      // 404" both give 404. If they are no number, status stays 0.
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t.status);
    }
    return length;
  }

  if (trim_http_space(line).empty()) {
    // An interim answer such as 100 ends its header block with an empty line too, but the real
    // status line is still to come.
    if (t.status >= 100 && t.status < 200) return length;
    // A redirect that will be followed is not the final answer, so its length is not held against
    // the limit. Without a location header there is nowhere to go and the response counts as
    // final.
    if (t.follow_redirects && is_followed_redirect(t.status) && has_header(t, "location")) return length;
    t.body_started = true;
    if (t.declared_length) {
      if (*t.declared_length > t.limit) {
        t.too_large = true;
        return 0;  // aborts the transfer before the body
      }
      t.body.reserve(static_cast<std::size_t>(*t.declared_length));
    }
    return length;
  }

  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string_view name = trim_http_space(line.substr(0, colon));
  std::string_view value = trim_http_space(line.substr(colon + 1));
  if (equals_ignore_ascii_case(name, "content-length")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value must be digits. "12, 12" leaves the length unknown, and the limit is then
    // enforced by on_body alone.
    if (ec == std::errc() && end == value.data() + value.size()) t.declared_length = n;
  }
  t.headers.emplace_back(name, value);
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // The min keeps the subtraction from wrapping below zero. With a limit of 100 and 90 bytes
  // stored, room is 10: a chunk of 10 still fits, one of 11 aborts the transfer and none of it is
  // kept.
  const std::uint64_t room = t.limit - std::min<std::uint64_t>(t.limit, t.body.size());
  if (length > room) {
    t.too_large = true;
    return 0;  // any count other than `length` aborts the transfer
  }
  t.body.append(data, length);
  if (t.on_progress && *t.on_progress) (*t.on_progress)(t.status, t.body.size(), t.declared_length);
  return length;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// The first match wins when a header repeats. The view points into this response's headers, so it
// must not outlive them.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignore_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

std::expected<void, std::string> check_proxy_url(std::string_view url) {
  init_curl_once();
  CURLU* parsed = curl_url();
  if (!parsed) return std::unexpected(std::string("out of memory"));
  const std::string text(url);
  const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
  char* scheme = nullptr;
  char* host = nullptr;
  if (rc == CURLUE_OK) {
    curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(parsed, CURLUPART_HOST, &host, 0);
  }
  std::expected<void, std::string> out;
  if (rc != CURLUE_OK) {
    out = std::unexpected(std::string("invalid proxy URL: ") + curl_url_strerror(rc));
  } else {
    const std::string_view s = scheme ? scheme : "";
    const bool known = s == "http" || s == "https" || s == "socks4" || s == "socks4a" || s == "socks5" ||
                       s == "socks5h";
    if (!known) out = std::unexpected("unsupported proxy scheme: " + std::string(s));
    else if (!host || !*host) out = std::unexpected(std::string("invalid proxy URL: no host"));
  }
  // Freed after their last use, since s is a view into scheme. When parsing failed both are null,
  // which curl_free accepts.
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  return out;
}

std::expected<HttpResponse, HttpFailure> read_body_limited(const HttpRequest& request, std::string too_large_error,
                                                           std::uint64_t limit) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(HttpFailure{HttpFailureKind::Request, "could not create an HTTP client"});
  CURL* c = curl.get();

  Transfer transfer;
  transfer.limit = limit;
  transfer.follow_redirects = request.follow_redirects;
  transfer.on_progress = &request.on_body_progress;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& h : request.headers) {
    // On failure append returns null and leaves the old list untouched, still owned by headers. On
    // a list that has entries it returns the same head pointer, so ownership is released before
    // the reset; otherwise the reset would free the list and keep a dangling pointer.
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) return std::unexpected(HttpFailure{HttpFailureKind::Request, "out of memory"});
    (void)headers.release();
    headers.reset(next);
  }

  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirect targets are held to the same two schemes, so a server cannot send the transfer to
  // another protocol.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // An empty proxy keeps libcurl from reading the proxy environment itself;
  // the exception list is always set, so libcurl never reads no_proxy on its
  // own, which it applies even to a proxy set here.
  curl_easy_setopt(c, CURLOPT_PROXY, request.proxy ? request.proxy->c_str() : "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, request.proxy ? request.no_proxy.c_str() : "");
  // Keeps a proxy's reply to CONNECT out of on_header, which would otherwise take it for a
  // response with a status of its own.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const CURLcode rc = curl_easy_perform(c);
  // Tested before rc, because an abort from either callback also comes back as a libcurl error and
  // would be reported as a broken body.
  if (transfer.too_large) return std::unexpected(HttpFailure{HttpFailureKind::TooLarge, std::move(too_large_error)});
  if (rc != CURLE_OK) {
    std::string text = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    // Complete final headers mark the divide: later failures are Body errors, while earlier ones,
    // such as a refused connection or a timeout before the answer, are Request errors.
    if (transfer.body_started) return std::unexpected(HttpFailure{HttpFailureKind::Body, "response body: " + text});
    return std::unexpected(HttpFailure{HttpFailureKind::Request, std::move(text)});
  }
  return HttpResponse{.status = transfer.status, .headers = std::move(transfer.headers), .body = std::move(transfer.body)};
}

// 404 gives "404 Not Found"; a code missing from the table, such as 299, gets the placeholder text
// after its number.
std::string http_status_text(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

}  // namespace brevanto::http
