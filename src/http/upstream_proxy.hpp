// The upstream proxy the user's machine is set up with, for downloads made
// while our own core is not running: the proxy environment variables first,
// then the desktop's proxy setting.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brevanto::platform {
class SystemProxy;
}

namespace brevanto::http {

// Looks up one environment variable; null when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

// The first of HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, ALL_PROXY,
// all_proxy that is valid UTF-8 and not blank, trimmed and otherwise as the
// user wrote it (no scheme added).
std::optional<std::string> read_env_proxy(const EnvLookup& getenv);
std::optional<std::string> read_env_proxy();

// Reads a proxy-server text in the per-user Internet Settings form: either
// one "host:port" for every protocol, or "name=address" entries separated by
// ";" of which "https" wins and else the last "http" counts. The answer is
// "http://" followed by the address.
std::optional<std::string> parse_proxy_server(std::string_view text);

// The desktop's manual proxy, as "http://host:port" (https endpoint before
// http; socks alone gives none). None when it is off or cannot be read.
std::optional<std::string> read_system_proxy(platform::SystemProxy& system);
std::optional<std::string> read_system_proxy();

struct UpstreamProxy {
  std::string url;
  std::string origin;  // the environment variable's name, or "system"
};

// Environment first, then the desktop setting (skipped when `system` is null).
// Logs where the proxy came from, without its credentials.
std::optional<UpstreamProxy> find_upstream_proxy(const EnvLookup& getenv, platform::SystemProxy* system);
std::optional<UpstreamProxy> find_upstream_proxy();

// The upstream proxy of core and geodata downloads and release lookups:
// while our own core runs (`running_mixed_port` set) its mixed port, else the
// environment, else the desktop setting (skipped when `system` is null).
std::optional<std::string> choose_download_proxy(std::optional<std::uint16_t> running_mixed_port,
                                                 const EnvLookup& getenv, platform::SystemProxy* system);
std::optional<std::string> choose_download_proxy(std::optional<std::uint16_t> running_mixed_port);

// The hosts that bypass `proxy` when it is the environment's own proxy (the
// one read_env_proxy answers): the first of no_proxy, NO_PROXY that is valid
// UTF-8 and not blank, trimmed. Empty for any other proxy (our mixed port,
// the desktop's setting, one a command was given): those serve every host.
std::string env_proxy_exclusions(std::string_view proxy, const EnvLookup& getenv);
std::string env_proxy_exclusions(std::string_view proxy);

// The URL with any user name and password replaced by "***", for logs and
// messages.
std::string redact_proxy_url(std::string_view url);

}  // namespace brevanto::http
