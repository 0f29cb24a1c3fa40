// What a user's own core configuration says about its controller, secret,
// local proxy port and TUN. Pure and never failing: what cannot be found or
// used is absent.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace brevanto::controller {

struct ControllerReadBack {
  std::optional<std::string> controller_host;  // IPv6 without brackets
  std::optional<std::uint16_t> controller_port;
  std::optional<std::string> secret;  // never empty
  std::optional<std::uint16_t> inbound_port;
  bool has_tun = false;
  bool operator==(const ControllerReadBack&) const = default;
};

// "host:port", "[v6]:port", ":port" (loopback), after leading "http://" and
// "https://" prefixes.
std::optional<std::pair<std::string, std::uint16_t>> parse_controller_address(std::string_view text);
std::optional<std::uint16_t> json_port(const json::Value* value);

ControllerReadBack read_singbox_controller(std::string_view text);
ControllerReadBack read_mihomo_controller(std::string_view text);
ControllerReadBack read_xray_inbounds(std::string_view text);

// The names a running document gives its outbounds: every "tag" of an
// Xray document's "outbounds", every "name" of a mihomo document's
// "proxies", in document order; none when the text cannot be read.
std::vector<std::string> read_xray_outbound_tags(std::string_view text);
std::vector<std::string> read_mihomo_proxy_names(std::string_view text);

// A controller that listens beyond this machine is reachable by others.
bool is_loopback_host(std::string_view host);
// The warning a custom configuration deserves when its controller listens on
// a host other machines can reach (it can switch nodes and read every
// connection); nothing for a loopback or absent controller. Logged at warn
// level with target "runtime" by log_exposed_controller.
std::optional<std::string> exposed_controller_warning(const ControllerReadBack& read_back);
void log_exposed_controller(const ControllerReadBack& read_back);

}  // namespace brevanto::controller
