/*
 * Sends requests to a core's controller and turns the answers into values or Core errors. Most
 * calls describe themselves in a Call and hand it to run, which adds the secret, does the exchange
 * and sorts out the status; the caller then decodes the body if it needs one. The version probe
 * goes straight to the exchange because it only answers yes or no. The stream functions open
 * nothing and just build addresses. Text placed in a path or query goes through one of the two
 * encoders first.
 */
#include "controller/client.hpp"

#include <nlohmann/json.hpp>

#include "base/port_text.hpp"
#include "base/utf8.hpp"
#include "controller/http_exchange.hpp"

namespace brevanto::controller {
namespace {

constexpr std::string_view k_hex = "0123456789ABCDEF";

// Plain ASCII ranges keep the result independent of the locale, and bytes from 0x80 up never count
// as letters.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// `status_message` is the start of an error text to which run appends the number, as in "delay
// status 304". It is a view, so its text must outlive the call; the callers pass literals.
struct Call {
  std::string method = "GET";
  std::string path;  // with its query, already encoded
  std::chrono::milliseconds timeout = k_call_timeout;
  std::optional<std::string> json_body;
  std::string_view status_message;
};

// Runs one call; a 2xx answer comes back, anything else as a Core error.
std::expected<HttpResponse, AppError> run(const ClashApiClient& client, const Call& call) {
  // The secret travels in the header only, which keeps it out of the URL that error texts quote.
  HttpRequest request{.method = call.method,
                      .url = client.base_url + call.path,
                      .authorization = "Bearer " + client.secret,
                      .json_body = call.json_body,
                      .timeout = call.timeout,
                      .body_limit = k_max_body_bytes};
  auto response = http_exchange(request);
  if (!response) return std::unexpected(AppError::core("clash_api: " + response.error()));
  // The query is cut from the quoted address: "/proxies/a/delay?url=x" is reported as
  // "/proxies/a/delay". Without a "?" find gives npos and substr keeps the whole path.
  if (response->status >= 400)
    return std::unexpected(AppError::core("clash_api: " + client.base_url + call.path.substr(0, call.path.find('?')) +
                                          ": status code " + std::to_string(response->status)));
  // Only statuses below 200 and from 300 to 399 are left for this branch, and they get the call's
  // own message.
  if (response->status < 200 || response->status > 299)
    return std::unexpected(AppError::core(std::string(call.status_message) + std::to_string(response->status)));
  // `body_failed` is not examined here, so a call that ignores the body still succeeds on its
  // status alone.
  return std::move(*response);
}

std::string ws_base(const ClashApiClient& client) {
  std::string base = client.base_url;
  if (const auto at = base.find("https://"); at != std::string::npos) base.replace(at, 8, "wss://");
  if (const auto at = base.find("http://"); at != std::string::npos) base.replace(at, 7, "ws://");
  return base;
}

}  // namespace

// Each call makes a new `alive` flag, so two clients built from equal arguments are not the same
// client; only copies are.
ClashApiClient clash_api_client_new(std::string_view host, std::uint16_t port, std::string secret) {
  return ClashApiClient{.base_url = "http://" + join_host_port(host, port),
                        .secret = std::move(secret),
                        .probe_access = ProbeAccessUnset{},
                        .alive = std::make_shared<std::atomic<bool>>(true)};
}

// Works on bytes, so a character outside ASCII becomes several escapes. The unsigned type keeps c
// >> 4 within 0 to 15: "/" is 0x2F, which picks digits 2 and 15 and gives "%2F".
std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += k_hex[c >> 4];
      out += k_hex[c & 15];
    }
  }
  return out;
}

// Meant for query values, not paths, where "+" would not be read as a blank. A real plus is
// escaped, so "a b+c" becomes "a+b%2Bc"; "~" is escaped too, unlike in percent_encode.
std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (unreserved(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += k_hex[c >> 4];
      out += k_hex[c & 15];
    }
  }
  return out;
}

std::expected<ConnectionsSnapshot, AppError> parse_connections_json(std::string_view text) {
  auto body = decode_connections_body(text);
  if (!body)
    return std::unexpected(
        AppError::core("connections json: " + body.error() + "; body=" + std::string(utf8_first_chars(text, 240))));
  // The totals are taken as the controller reports them, so they are not reduced by the probe
  // connections left out of the rows.
  ConnectionsSnapshot snapshot{.upload_total = body->upload_total, .download_total = body->download_total};
  // A body without a connection list is no error; it gives a snapshot with no rows.
  if (body->connections) {
    snapshot.rows.reserve(body->connections->size());
    // The probe test has to read `raw` before it is moved into the row.
    for (auto& raw : *body->connections)
      if (!is_probe_connection(raw)) snapshot.rows.push_back(connection_row_from_raw(std::move(raw)));
  }
  return snapshot;
}

// Every failure, from a time-out to a refused secret, becomes a plain false. The wait is 350 ms
// rather than the 3000 ms of ordinary calls.
bool clash_api_version(const ClashApiClient& client) {
  HttpRequest request{.url = client.base_url + "/version",
                      .authorization = "Bearer " + client.secret,
                      .timeout = k_version_timeout};
  auto response = http_exchange(request);
  return response && response->status >= 200 && response->status <= 299;
}

// `name` must be valid UTF-8, because nlohmann's dump() throws on other bytes instead of returning
// an error.
std::expected<void, AppError> clash_api_select(const ClashApiClient& client, std::string_view group,
                                               std::string_view name) {
  // Names are encoded: a group or node name may hold "/", "?" or blanks.
  auto r = run(client, {.method = "PUT",
                        .path = "/proxies/" + percent_encode(group),
                        .json_body = nlohmann::json{{"name", name}}.dump(),
                        .status_message = "clash_api select status "});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, AppError> clash_api_close_connections(const ClashApiClient& client) {
  auto r = run(client, {.method = "DELETE", .path = "/connections", .status_message = "close connections status "});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, AppError> clash_api_close_connection(const ClashApiClient& client, std::string_view id) {
  auto r = run(client, {.method = "DELETE",
                        .path = "/connections/" + percent_encode(id),
                        .status_message = "close connections status "});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::optional<std::string>, AppError> clash_api_proxy_now(const ClashApiClient& client,
                                                                        std::string_view group,
                                                                        std::chrono::milliseconds timeout) {
  auto r = run(client, {.path = "/proxies/" + percent_encode(group),
                        .timeout = timeout,
                        .status_message = "clash_api proxy now status "});
  if (!r) return std::unexpected(r.error());
  auto body = decode_proxy_body(r->body);
  if (!body) return std::unexpected(AppError::core("proxy now json: " + body.error()));
  // A missing or empty `now` is a success without a value, which callers can tell apart from a
  // failed call.
  if (!body->now || body->now->empty()) return std::optional<std::string>();
  return body->now;
}

std::expected<std::uint32_t, AppError> clash_api_delay(const ClashApiClient& client, std::string_view tag,
                                                       std::string_view url, std::uint32_t timeout_ms) {
  // The HTTP wait is one second longer than the core's own test, so the core can report its
  // time-out first: 5000 gives 6000 ms. Widening to 64 bits before the addition stops a value near
  // the 32-bit limit from wrapping. Encoding `url` keeps an "&" inside it from starting a new
  // parameter.
  auto r = run(client, {.path = "/proxies/" + percent_encode(tag) + "/delay?url=" + form_encode(url) +
                                "&timeout=" + std::to_string(timeout_ms),
                        .timeout = std::chrono::milliseconds(std::uint64_t{timeout_ms} + 1000),
                        .status_message = "delay status "});
  if (!r) return std::unexpected(r.error());
  auto body = decode_delay_body(r->body);
  if (!body) return std::unexpected(AppError::core("delay json: " + body.error()));
  return body->delay;
}

std::expected<DnsQueryResponse, AppError> clash_api_dns_query(const ClashApiClient& client, std::string_view name,
                                                              std::string_view type,
                                                              std::chrono::milliseconds timeout) {
  auto r = run(client, {.path = "/dns/query?name=" + form_encode(name) + "&type=" + form_encode(type),
                        .timeout = timeout,
                        .status_message = "dns query status "});
  if (!r) return std::unexpected(r.error());
  if (r->body_failed) return std::unexpected(AppError::core("dns query body: " + r->body_error));
  if (!is_valid_utf8(r->body)) return std::unexpected(AppError::core("dns query body: invalid UTF-8"));
  auto body = decode_dns_query_response(r->body);
  if (!body) return std::unexpected(AppError::core("dns query json: " + body.error()));
  // On success `answer` therefore holds a value, and callers needn't test for a missing one.
  if (!body->answer) body->answer.emplace();
  return std::move(*body);
}

std::expected<ConnectionsSnapshot, AppError> clash_api_connections(const ClashApiClient& client) {
  auto r = run(client, {.path = "/connections", .status_message = "connections status "});
  if (!r) return std::unexpected(r.error());
  if (r->body_failed) return std::unexpected(AppError::core("connections body: " + r->body_error));
  // The encoding is checked before parsing, so bad bytes are reported as a body error and not as a
  // JSON one.
  if (!is_valid_utf8(r->body)) return std::unexpected(AppError::core("connections body: invalid UTF-8"));
  return parse_connections_json(r->body);
}

// Encoding the secret keeps it one parameter: "a&b" is sent as "token=a%26b".
std::string clash_api_connections_ws_url(const ClashApiClient& client, std::uint32_t interval_ms) {
  return ws_base(client) + "/connections?interval=" + std::to_string(interval_ms) +
         "&token=" + percent_encode(client.secret);
}

std::string clash_api_logs_ws_url(const ClashApiClient& client, std::string_view level) {
  return ws_base(client) + "/logs?level=" + percent_encode(level) + "&token=" + percent_encode(client.secret);
}

}  // namespace brevanto::controller
