/*
 * Maps the settings enumerations to text and back through two separate sets of constant tables.
 * The name tables hold one text per value and serve output, while the alias tables hold every text
 * accepted from free input. Parsing looks only at the alias tables, so a new value needs an entry
 * in both, its own name included among the aliases. The four parse functions share one template
 * and differ just in the table they pass.
 */
#include "domain/settings_types.hpp"

#include <array>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"
#include "domain/enum_names.hpp"

namespace brevanto {

namespace {

// These tables carry no enum values, so an entry's position is its only link to the enumeration:
// "tun" is third because CaptureMode::Tun is third. Reordering either side alone would give values
// wrong names.
constexpr std::array<std::string_view, 3> k_capture_modes = {"off", "system", "tun"};
constexpr std::array<std::string_view, 3> k_outbound_modes = {"rule", "global", "direct"};
constexpr std::array<std::string_view, 10> k_tray_styles = {"badge",  "mark",   "ghost",  "buddy",  "danger",
                                                            "danger2", "ghost2", "faceid", "saturn", "saturn_classic"};
constexpr std::array<std::string_view, 3> k_auto_select_modes = {"off", "smart", "kernel"};

// The text must be written trimmed and in lower case, since input is folded to that form before
// the comparison.
template <class E>
struct Alias {
  std::string_view text;
  E value;
};

// Folds once, then scans the table and takes the first equal text: " RULES " becomes "rules" and
// gives OutboundMode::Rule. A partial match such as "rul" gives nothing.
template <class E, std::size_t N>
std::optional<E> parse_lenient(std::string_view text, const std::array<Alias<E>, N>& accepted) {
  const auto trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  const auto folded = ascii_lower(trimmed);
  for (const auto& a : accepted)
    if (a.text == folded) return a.value;
  return std::nullopt;
}

using C = CaptureMode;
constexpr auto k_capture_aliases = std::to_array<Alias<C>>({{"off", C::Off}, {"system", C::System}, {"tun", C::Tun}});

using O = OutboundMode;
constexpr auto k_outbound_aliases = std::to_array<Alias<O>>(
    {{"rule", O::Rule}, {"rules", O::Rule}, {"global", O::Global}, {"direct", O::Direct}});

using A = AutoSelectMode;
constexpr auto k_auto_select_aliases = std::to_array<Alias<A>>({
    {"0", A::Off},
    {"off", A::Off},
    {"none", A::Off},
    {"false", A::Off},
    {"manual", A::Off},
    {"1", A::Smart},
    {"app", A::Smart},
    {"true", A::Smart},
    {"smart", A::Smart},
    {"core", A::Kernel},
    {"kernel", A::Kernel},
    {"urltest", A::Kernel},
});

using T = TrayIconStyle;
// Folding leaves punctuation alone, so the underscore and the hyphen spelling of saturn_classic
// each need an entry.
constexpr auto k_tray_aliases = std::to_array<Alias<T>>({
    {"badge", T::Badge},
    {"tile", T::Badge},
    {"black", T::Badge},
    {"mark", T::Mark},
    {"flat", T::Mark},
    {"white", T::Mark},
    {"legacy", T::Mark},
    {"transparent", T::Mark},
    {"ghost", T::Ghost},
    {"buddy", T::Buddy},
    {"cool", T::Buddy},
    {"head", T::Buddy},
    {"laoyou", T::Buddy},
    {"danger", T::Danger},
    {"alert", T::Danger},
    {"warning", T::Danger},
    {"danger2", T::Danger2},
    {"ghost2", T::Ghost2},
    {"faceid", T::FaceId},
    {"face", T::FaceId},
    {"smile", T::FaceId},
    {"saturn", T::Saturn},
    {"planet", T::Saturn},
    {"app", T::Saturn},
    {"saturn_classic", T::SaturnClassic},
    {"saturn-classic", T::SaturnClassic},
    {"facenew", T::SaturnClassic},
});

}  // namespace

std::optional<CaptureMode> parse_capture_mode(std::string_view text) {
  return parse_lenient(text, k_capture_aliases);
}
std::optional<OutboundMode> parse_outbound_mode(std::string_view text) {
  return parse_lenient(text, k_outbound_aliases);
}
std::optional<AutoSelectMode> parse_auto_select_mode(std::string_view text) {
  return parse_lenient(text, k_auto_select_aliases);
}
std::optional<TrayIconStyle> parse_tray_icon_style(std::string_view text) {
  return parse_lenient(text, k_tray_aliases);
}

// These names also feed the JSON codecs in settings_types_json.cpp, so changing one changes the
// stored text and not only what is displayed.
std::string_view capture_mode_name(CaptureMode mode) { return name_in(k_capture_modes, mode); }
std::string_view outbound_mode_name(OutboundMode mode) { return name_in(k_outbound_modes, mode); }
std::string_view tray_icon_style_name(TrayIconStyle style) { return name_in(k_tray_styles, style); }
std::string_view auto_select_mode_name(AutoSelectMode mode) { return name_in(k_auto_select_modes, mode); }

}  // namespace brevanto
