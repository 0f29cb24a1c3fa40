#include "domain/settings_types.hpp"

#include <array>

#include "domain/unicode_text.hpp"

namespace brevanto {

namespace {

template <class E, std::size_t N>
std::string_view name_in(const std::array<std::string_view, N>& names, E value) {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? names[i] : names[0];
}

constexpr std::array<std::string_view, 3> k_capture_modes = {"off", "system", "tun"};
constexpr std::array<std::string_view, 3> k_outbound_modes = {"rule", "global", "direct"};
constexpr std::array<std::string_view, 10> k_tray_styles = {"badge",  "mark",   "ghost",  "buddy",  "danger",
                                                            "danger2", "ghost2", "faceid", "saturn", "saturn_classic"};
constexpr std::array<std::string_view, 3> k_auto_select_modes = {"off", "smart", "kernel"};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string_view capture_mode_name(CaptureMode mode) { return name_in(k_capture_modes, mode); }
std::string_view outbound_mode_name(OutboundMode mode) { return name_in(k_outbound_modes, mode); }
std::string_view tray_icon_style_name(TrayIconStyle style) { return name_in(k_tray_styles, style); }
std::string_view auto_select_mode_name(AutoSelectMode mode) { return name_in(k_auto_select_modes, mode); }

void normalize_protocol_core_items(std::vector<ProtocolCoreItem>& items) {
  for (auto& item : items) {
    item.protocol = ascii_lower(trim_unicode_space(item.protocol));
    item.core = ascii_lower(trim_unicode_space(item.core));
  }
}

}  // namespace brevanto
