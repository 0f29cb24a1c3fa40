// The desktop's proxy setting, as the rest of the program sees it.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace brevanto::platform {

struct ProxyEndpoint {
  std::string host;  // empty: not set
  std::uint16_t port = 0;
};

struct ProxySetting {
  bool enabled = false;  // a manual proxy is switched on (not none, not automatic)
  ProxyEndpoint http;
  ProxyEndpoint https;
  ProxyEndpoint socks;
  std::vector<std::string> bypass;  // host patterns, in the user's order
};

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // The current setting, or why it cannot be read (no such desktop setting).
  virtual std::expected<ProxySetting, std::string> read() = 0;
};

// GNOME's setting (org.gnome.system.proxy), shared by GNOME, Cinnamon, MATE
// and Budgie. Reading fails when its schema is not installed.
std::unique_ptr<SystemProxy> make_gsettings_system_proxy();

}  // namespace brevanto::platform
