// The desktop's proxy setting, as the rest of the program sees it: read it,
// and replace it (which also tells running programs to reread it).
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto::platform {

struct ProxyEndpoint {
  std::string host;  // empty: not set
  std::uint16_t port = 0;

  bool operator==(const ProxyEndpoint&) const = default;
};

struct ProxySetting {
  bool enabled = false;    // a manual proxy is switched on (not none, not automatic)
  bool automatic = false;  // automatic configuration is on instead (a script URL, or discovery when empty)
  ProxyEndpoint http;
  ProxyEndpoint https;
  ProxyEndpoint socks;
  std::vector<std::string> bypass;  // host patterns, in the user's order
  std::string autoconfig_url;       // the script of automatic configuration; empty: none

  bool operator==(const ProxySetting&) const = default;
};

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // The current setting, or why it cannot be read (no such desktop setting).
  virtual std::expected<ProxySetting, std::string> read() = 0;
  // Replaces the setting whole and tells running programs to reread it; the
  // error says which step failed.
  virtual std::expected<void, std::string> write(const ProxySetting& setting) = 0;
};

// GNOME's setting (org.gnome.system.proxy), shared by GNOME, Cinnamon, MATE
// and Budgie. Reading fails when its schema is not installed.
std::unique_ptr<SystemProxy> make_gsettings_system_proxy();

// KDE Plasma's setting: the [Proxy Settings] group of `kioslaverc` in
// `config_dir`. After a write, `notify` tells KIO to reread it (the default
// sends KIO's reconfigure signal on the session bus, when there is one).
using KioNotify = std::function<void()>;
std::unique_ptr<SystemProxy> make_kde_system_proxy(std::filesystem::path config_dir, KioNotify notify = {});

// A setting kept in a plain file, for tests and for runs without a desktop.
// A missing file reads as no proxy. A file holding a line "fail-write <text>"
// refuses writes with that text, so callers' failure paths can be driven.
std::unique_ptr<SystemProxy> make_file_system_proxy(std::filesystem::path file);

// The setting of the desktop in use. The file-backed one when
// BREVANTO_SYSTEM_PROXY_FILE names a file; otherwise XDG_CURRENT_DESKTOP
// decides between KDE and the GNOME family. Elsewhere the error is
// "no supported desktop proxy setting".
using EnvLookup = std::function<const char*(const char* name)>;
std::expected<std::unique_ptr<SystemProxy>, std::string> make_desktop_system_proxy(const EnvLookup& getenv);
std::expected<std::unique_ptr<SystemProxy>, std::string> make_desktop_system_proxy();

inline constexpr std::string_view k_no_desktop_proxy = "no supported desktop proxy setting";

}  // namespace brevanto::platform
