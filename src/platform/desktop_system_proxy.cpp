// Which desktop's proxy setting this session uses.
#include <cstdlib>

#include "base/ascii.hpp"
#include "platform/system_proxy.hpp"

namespace brevanto::platform {
namespace {

// Desktops that keep their proxy in GNOME's settings schema.
constexpr std::string_view k_gnome_family[] = {"gnome",    "gnome-classic", "gnome-flashback", "ubuntu",
                                               "unity",    "cinnamon",      "x-cinnamon",      "mate",
                                               "budgie",   "budgie-desktop", "pantheon"};

// $XDG_CONFIG_HOME when absolute, else ~/.config, from the given environment.
std::optional<std::filesystem::path> config_home(const EnvLookup& getenv) {
  // A relative or empty value is passed over as if unset, so the result never depends on the
  // working directory.
  if (const char* dir = getenv("XDG_CONFIG_HOME"); dir && *dir == '/') return std::filesystem::path(dir);
  if (const char* home = getenv("HOME"); home && *home == '/') return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

enum class Desktop { None, Gnome, Kde };

// The first name recognised decides, compared without regard to case: "X-Foo:GNOME" skips the
// unknown first name and answers Gnome. An empty list answers None.
Desktop desktop_of(std::string_view current) {
  // A colon-separated list, most specific first.
  while (!current.empty()) {
    const auto colon = current.find(':');
    const auto name = ascii_lower(current.substr(0, colon));
    if (name == "kde") return Desktop::Kde;
    for (auto g : k_gnome_family) {
      if (name == g) return Desktop::Gnome;
    }
    // The last name must empty the view explicitly: npos + 1 wraps to 0, and substr(0) would
    // return the same text and loop forever.
    current = colon == std::string_view::npos ? std::string_view{} : current.substr(colon + 1);
  }
  return Desktop::None;
}

}  // namespace

std::expected<std::unique_ptr<SystemProxy>, std::string> make_desktop_system_proxy(const EnvLookup& getenv) {
  // Checked before the desktop, so a named file is used in any session, even one with no known
  // desktop.
  if (const char* file = getenv("BREVANTO_SYSTEM_PROXY_FILE"); file && *file) return make_file_system_proxy(file);
  const char* current = getenv("XDG_CURRENT_DESKTOP");
  // An unset variable becomes "", as a string_view must not be built from null.
  switch (desktop_of(current ? current : "")) {
    case Desktop::Gnome:
      return make_gsettings_system_proxy();
    case Desktop::Kde: {
      auto dir = config_home(getenv);
      // KDE without a usable configuration folder gives the same error as an unknown desktop.
      if (!dir) return std::unexpected(std::string(k_no_desktop_proxy));
      return make_kde_system_proxy(*dir);
    }
    case Desktop::None:
      break;
  }
  return std::unexpected(std::string(k_no_desktop_proxy));
}

std::expected<std::unique_ptr<SystemProxy>, std::string> make_desktop_system_proxy() {
  return make_desktop_system_proxy([](const char* name) { return std::getenv(name); });
}

}  // namespace brevanto::platform
