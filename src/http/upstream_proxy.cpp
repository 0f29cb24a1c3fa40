/*
 * Picks the proxy URL for a download by trying its sources in order and stopping at the first that
 * answers. Environment values pass through as written, while desktop endpoints are first joined
 * into a "name=address" text and run through parse_proxy_server, so one rule decides between them.
 * The overloads that take a lookup or a desktop reader hold the logic; the shorter ones supply the
 * process environment and the real desktop. Nothing is kept here between calls.
 */
#include "http/upstream_proxy.hpp"

#include <cstdlib>

#include "base/ascii.hpp"
#include "base/port_text.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "log/app_log.hpp"
#include "platform/system_proxy.hpp"

namespace brevanto::http {
namespace {

// The array order is the precedence, so moving a name changes which proxy wins when several are
// set.
constexpr const char* k_env_names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                       "http_proxy",  "ALL_PROXY",   "all_proxy"};

// The name of the first variable that qualifies, with its trimmed value.
std::optional<std::pair<const char*, std::string>> first_env_proxy(const EnvLookup& getenv) {
  for (const char* name : k_env_names) {
    const char* raw = getenv(name);
    if (!raw || !is_valid_utf8(raw)) continue;
    std::string_view value = trim_unicode_space(raw);
    if (value.empty()) continue;
    // The value is copied because the view points into the environment's memory; the name may stay
    // a pointer, as it refers to a string literal.
    return std::pair{name, std::string(value)};
  }
  return std::nullopt;
}

std::string endpoint_text(const platform::ProxyEndpoint& e) { return join_host_port(e.host, e.port); }

const char* process_getenv(const char* name) { return std::getenv(name); }

}  // namespace

std::optional<std::string> read_env_proxy(const EnvLookup& getenv) {
  auto found = first_env_proxy(getenv);
  if (!found) return std::nullopt;
  return std::move(found->second);
}

std::optional<std::string> read_env_proxy() { return read_env_proxy(process_getenv); }

std::optional<std::string> parse_proxy_server(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.empty()) return std::nullopt;
  // One address for every protocol; the scheme is put in front even when the
  // text already has one, as the setting means a host and port.
  if (text.find('=') == std::string_view::npos) return "http://" + std::string(text);
  std::optional<std::string> http;
  while (!text.empty()) {
    const auto semicolon = text.find(';');
    std::string_view entry = text.substr(0, semicolon);
    // The last entry has to leave an empty rest: npos + 1 wraps to 0, so a plain substr would
    // start the same text again and never finish.
    text = semicolon == std::string_view::npos ? std::string_view{} : text.substr(semicolon + 1);
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, equals);
    std::string_view address = entry.substr(equals + 1);
    if (address.empty()) continue;
    if (equals_ignore_ascii_case(name, "https")) return "http://" + std::string(address);
    if (equals_ignore_ascii_case(name, "http")) http = "http://" + std::string(address);
  }
  return http;
}

std::optional<std::string> read_system_proxy(platform::SystemProxy& system) {
  auto setting = system.read();
  if (!setting || !setting->enabled) return std::nullopt;
  // The same rule as the per-protocol text: https first, then http.
  std::string server;
  auto add = [&](std::string_view name, const platform::ProxyEndpoint& e) {
    // An endpoint counts only with both a host and a port, so a half-filled setting falls through
    // to the next one.
    if (e.host.empty() || e.port == 0) return;
    if (!server.empty()) server += ';';
    server.append(name).append("=").append(endpoint_text(e));
  };
  add("http", setting->http);
  add("https", setting->https);
  // A socks endpoint alone makes "socks=h:1080", whose "=" sends the parser to its entry loop,
  // where no name matches and the answer is none.
  add("socks", setting->socks);
  if (server.empty()) return std::nullopt;
  return parse_proxy_server(server);
}

std::optional<std::string> read_system_proxy() {
  auto system = platform::make_gsettings_system_proxy();
  return read_system_proxy(*system);
}

std::optional<UpstreamProxy> find_upstream_proxy(const EnvLookup& getenv, platform::SystemProxy* system) {
  std::optional<UpstreamProxy> found;
  if (auto env = first_env_proxy(getenv)) {
    // The URL keeps its credentials for the caller; only the log line below masks them.
    found = UpstreamProxy{std::move(env->second), env->first};
  } else if (system) {
    if (auto url = read_system_proxy(*system)) found = UpstreamProxy{std::move(*url), "system"};
  }
  if (found) {
    append_app_log(LogLevel::Debug, "download",
                   "upstream proxy from " + found->origin + ": " + redact_proxy_url(found->url));
  }
  return found;
}

std::optional<UpstreamProxy> find_upstream_proxy() {
  auto system = platform::make_gsettings_system_proxy();
  return find_upstream_proxy(process_getenv, system.get());
}

std::optional<std::string> choose_download_proxy(std::optional<std::uint16_t> running_mixed_port,
                                                 const EnvLookup& getenv, platform::SystemProxy* system) {
  // A running core settles it: neither the environment nor the desktop is asked.
  if (running_mixed_port) return "http://127.0.0.1:" + std::to_string(*running_mixed_port);
  if (auto env = read_env_proxy(getenv)) return env;
  if (system) return read_system_proxy(*system);
  return std::nullopt;
}

std::optional<std::string> choose_download_proxy(std::optional<std::uint16_t> running_mixed_port) {
  // Null is fine for the desktop reader, since the port returns before it is used, and no reader
  // has to be made.
  if (running_mixed_port) return choose_download_proxy(running_mixed_port, process_getenv, nullptr);
  auto system = platform::make_gsettings_system_proxy();
  return choose_download_proxy(std::nullopt, process_getenv, system.get());
}

std::string env_proxy_exclusions(std::string_view proxy, const EnvLookup& getenv) {
  const auto env = read_env_proxy(getenv);
  // The match is on the exact text, so a caller must pass the proxy just as read_env_proxy gave
  // it; even an added "/" makes the exclusions empty.
  if (!env || *env != proxy) return {};
  // libcurl's order: the lower-case name first.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* raw = getenv(name);
    if (!raw || !is_valid_utf8(raw)) continue;
    std::string_view value = trim_unicode_space(raw);
    if (!value.empty()) return std::string(value);
  }
  return {};
}

std::string env_proxy_exclusions(std::string_view proxy) { return env_proxy_exclusions(proxy, process_getenv); }

std::string redact_proxy_url(std::string_view url) {
  // A scheme is letters, digits, "+", "-" and "." before "://"; without one
  // the text starts with the authority ("user:pw@host:port").
  auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos &&
      url.substr(0, scheme_end).find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") != std::string_view::npos) {
    scheme_end = std::string_view::npos;
  }
  const std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The authority ends at the path, query or fragment, so an "@" further on is not taken for the
  // end of the credentials.
  const auto authority_end = url.find_first_of("/?#", authority_start);
  std::string_view authority = url.substr(authority_start, authority_end == std::string_view::npos
                                                               ? std::string_view::npos
                                                               : authority_end - authority_start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_start));
  out.append("***@").append(url.substr(authority_start + at + 1));
  return out;
}

}  // namespace brevanto::http
