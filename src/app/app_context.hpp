// The fixed description of the application: its identity, the definition of
// its one window, the URL schemes it answers and what the page may ask of the
// opener. Every value is a constant of the build.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace brevanto {

struct AppIdentity {
  std::string_view product_name = "Brevanto";
  std::string_view version = "1.0.47";
  std::string_view identifier = "com.brevanto.proxy";
  std::string_view package_name = "brevanto-proxy";
  std::string_view description = "Brevanto — lightweight sing-box desktop client";
};

struct WindowDefinition {
  std::string_view label = "main";
  std::string_view page = "index.html";
  std::string_view title = "Brevanto";
  double width = 960;  // logical pixels
  double height = 720;
  double min_width = 960;
  double min_height = 720;
  bool create_at_start = true;  // cleared in portable mode: start-up builds the window itself
  bool centered = true;
  bool resizable = true;
};

inline constexpr AppIdentity k_app_identity{};
inline constexpr WindowDefinition k_main_window{};

// The schemes registered for the user and delivered as deep links, in order.
inline constexpr std::array<std::string_view, 3> k_url_schemes{"clash", "sing-box", "singbox"};

// Whether `url`'s scheme is one of k_url_schemes (letter case ignored).
bool is_registered_scheme(std::string_view scheme);

// The opener's URL scope for the page: "mailto:*", "tel:*", "http://*" and
// "https://*". Anything else the page asks to open is refused.
bool opener_allows(std::string_view url);

}  // namespace brevanto
