/*
 * Turns an optional-per-key change into assignments on the settings, in one pass from top to
 * bottom. Values that other parts of the program must react to go through a compare-then-assign
 * step, which raises a flag in the effects only when the stored value really moves. The order
 * matters in places: the main ports are written before the extra listeners are checked against
 * them. A refusal returns at once and undoes nothing already written. Once the pass succeeds, the
 * collected effects can be handed to needs_rule_apply, which reads them alone and never looks at
 * the settings.
 */
#include "domain/settings_patch.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"

namespace brevanto {
namespace {

// Ten entries pass and eleven are refused. The refusal text in check_extra_inbounds spells the
// number out, so both change together.
constexpr std::size_t k_max_extra_inbounds = 10;

// Compared with text that is already lower-cased, so an entry with a capital letter here could
// never match.
constexpr std::array<std::string_view, 6> k_named_colors = {"green", "blue", "purple", "pink", "orange", "cyan"};

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> accepted) {
  return std::find(accepted.begin(), accepted.end(), text) != accepted.end();
}

// A normalised text stored when it is one of `accepted`, ignored otherwise.
void assign_choice(std::string& setting, const std::optional<std::string>& given,
                   std::initializer_list<std::string_view> accepted) {
  if (!given) return;
  // The normalised form is what gets stored: " GVisor " ends up as "gvisor".
  auto text = normalize_setting_text(*given);
  if (is_one_of(text, accepted)) setting = std::move(text);
}

// Assigns a flag whether or not it differs.
void assign(bool& setting, std::optional<bool> given) {
  if (given) setting = *given;
}

// Assigns a value that differs and answers whether it did.
template <class T>
bool assign_changed(T& setting, const std::optional<T>& given) {
  // An equal value counts as no change, so a UI that resends its whole form triggers no follow-up
  // work. An absent value takes the same exit, which lets callers pass the empty result of a
  // failed normalisation straight in.
  if (!given || *given == setting) return false;
  setting = *given;
  return true;
}

// Stops at the first problem, testing the count first and then kind, port and clash for each entry
// in turn. The kind is compared exactly, without normalisation, so "HTTP" is refused here although
// other texts of the patch would be folded.
std::expected<void, AppError> check_extra_inbounds(const AppSettings& settings,
                                                   const std::vector<ExtraInbound>& inbounds) {
  if (inbounds.size() > k_max_extra_inbounds) return std::unexpected(AppError::config("额外入站监听最多 10 个"));
  // The two main listeners may share a port with each other; an extra one may not.
  std::set<std::uint16_t> ports = {settings.mixed_port, settings.api_port};
  for (const auto& inbound : inbounds) {
    if (inbound.kind != "mixed" && inbound.kind != "http") {
      return std::unexpected(AppError::config("入站类型无效：" + inbound.kind + "（仅支持 mixed / http）"));
    }
    if (inbound.port == 0) return std::unexpected(AppError::config("入站端口无效"));
    // Inserting both tests and records the port, so an entry clashes with a main listener or with
    // an earlier entry of the same list. With main ports 7890 and 9090, the extras 7891 and 7891
    // fail at the second one.
    if (!ports.insert(inbound.port).second) {
      return std::unexpected(AppError::config("端口 " + std::to_string(inbound.port) + " 与其他监听端口冲突"));
    }
  }
  return {};
}

// Handles the current and the legacy key for one setting. A real move goes through move_to, which
// keeps smart_switch equal to "the mode is Smart", so the two fields cannot drift apart on a
// change.
void apply_auto_select(AppSettings& settings, const SettingsPatch& patch, SettingsPatchEffects& effects) {
  auto move_to = [&](AutoSelectMode mode) {
    // The old mode has to be captured before the next line overwrites it.
    effects.auto_select_change = std::pair{settings.auto_select, mode};
    settings.auto_select = mode;
    settings.smart_switch = mode == AutoSelectMode::Smart;
  };
  if (patch.auto_select) {
    // The current key wins; the legacy one is not looked at, even when this
    // text is not understood.
    const auto mode = parse_auto_select_mode(*patch.auto_select);
    // Unknown text and the mode already in force both end here, with no effect and no log line.
    if (!mode || *mode == settings.auto_select) return;
    effects.log_messages.push_back("auto_select " + std::string(auto_select_mode_name(settings.auto_select)) + " → " +
                                   std::string(auto_select_mode_name(*mode)));
    move_to(*mode);
  } else if (patch.smart_switch) {
    // The legacy flag knows only two modes, so false also takes a setting out of Kernel and into
    // Off.
    const auto mode = *patch.smart_switch ? AutoSelectMode::Smart : AutoSelectMode::Off;
    if (settings.auto_select != mode) move_to(mode);
    // Logged even when the mode stayed the same, unlike the current key above.
    effects.log_messages.push_back("smart_switch legacy → auto_select " + std::string(auto_select_mode_name(mode)));
  }
}

}  // namespace

std::string normalize_setting_text(std::string_view text) { return ascii_lower(trim_unicode_space(text)); }

std::optional<std::string> normalize_color(std::string_view text) {
  auto color = normalize_setting_text(text);
  // The text is already lower-cased, so testing a to f is enough: "#FFAA00" is accepted and
  // returned as "#ffaa00". The short form "#fff" fails on its length.
  const bool hex = color.size() == 7 && color[0] == '#' && std::all_of(color.begin() + 1, color.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (hex || std::find(k_named_colors.begin(), k_named_colors.end(), color) != k_named_colors.end()) return color;
  return std::nullopt;
}

// Dropping unusable items comes before the duplicate test, so a bad item does not reserve its
// protocol. From vless/other, " VLESS "/Xray and vless/mihomo, only vless/xray is kept.
std::vector<ProtocolCoreItem> normalize_protocol_core_items(const std::vector<ProtocolCoreItem>& items) {
  std::vector<ProtocolCoreItem> kept;
  for (const auto& item : items) {
    ProtocolCoreItem normalized{normalize_setting_text(item.protocol), normalize_setting_text(item.core)};
    if (normalized.protocol.empty()) continue;
    if (normalized.core != "xray" && normalized.core != "mihomo") continue;
    const bool seen = std::any_of(kept.begin(), kept.end(),
                                  [&](const ProtocolCoreItem& k) { return k.protocol == normalized.protocol; });
    if (!seen) kept.push_back(std::move(normalized));
  }
  return kept;
}

std::expected<void, AppError> apply_settings_patch_to(AppSettings& s, const SettingsPatch& patch,
                                                      SettingsPatchEffects& effects) {
  // Both main ports must be in place before the extra inbounds are checked further down, since
  // that check reads them from the settings and not from the patch.
  if (patch.mixed_port) s.mixed_port = *patch.mixed_port;
  assign(s.allow_lan, patch.allow_lan);
  if (patch.api_port) s.api_port = *patch.api_port;
  if (patch.api_secret_enabled) {
    s.api_secret_enabled = *patch.api_secret_enabled;
    // Switching the flag on creates no secret here; it only leaves the stored one as it is.
    if (!s.api_secret_enabled) s.clash_api_secret.reset();
  }

  if (patch.extra_inbounds) {
    // The ports are checked against the main listeners as this patch leaves them.
    if (auto ok = check_extra_inbounds(s, *patch.extra_inbounds); !ok) return ok;
    s.extra_inbounds = *patch.extra_inbounds;
  }

  if (patch.probe_url && !trim_unicode_space(*patch.probe_url).empty()) s.probe_url = *patch.probe_url;

  if (patch.tun_enabled) {
    s.tun_enabled = *patch.tun_enabled;
    // Turning TUN on overrides any capture mode. Turning it off resets the mode only if it was
    // Tun, so a machine on System stays on System.
    if (s.tun_enabled) {
      s.capture_mode = CaptureMode::Tun;
    } else if (s.capture_mode == CaptureMode::Tun) {
      s.capture_mode = CaptureMode::Off;
    }
  }
  assign_choice(s.tun_stack, patch.tun_stack, {"mixed", "system", "gvisor"});
  assign(s.tun_ipv6_enabled, patch.tun_ipv6_enabled);
  assign(s.block_quic, patch.block_quic);
  if (assign_changed(s.bypass_lan, patch.bypass_lan)) effects.bypass_lan_changed = true;
  assign(s.close_to_tray, patch.close_to_tray);
  // Carries the new value and not just a flag: false means it was switched off, none means nothing
  // changed.
  if (assign_changed(s.launch_at_login, patch.launch_at_login)) effects.autostart = s.launch_at_login;
  assign(s.silent_start, patch.silent_start);
  assign(s.auto_start_proxy, patch.auto_start_proxy);
  assign(s.close_connections_on_switch, patch.close_connections_on_switch);

  assign_choice(s.locale, patch.locale, {"zh", "en"});
  assign_choice(s.theme, patch.theme, {"day", "aerospace"});
  if (patch.accent) {
    // An unusable colour normalises to none, which assign_changed treats as absent, so the old
    // accent stays.
    if (assign_changed(s.accent, normalize_color(*patch.accent))) effects.appearance_changed = true;
  }
  if (patch.glow_color) {
    // The word "accent" is not a colour and normalize_color would reject it, so it is tested
    // first.
    auto glow = normalize_setting_text(*patch.glow_color) == "accent" ? std::optional<std::string>("accent")
                                                                      : normalize_color(*patch.glow_color);
    if (assign_changed(s.glow_color, glow)) effects.appearance_changed = true;
  }
  assign_choice(s.hero_style, patch.hero_style, {"smiley", "particle", "classic"});
  assign(s.glass_frost, patch.glass_frost);
  if (patch.tray_icon) {
    // The raw text is passed on because the parser trims and folds it itself.
    if (auto style = parse_tray_icon_style(*patch.tray_icon)) s.tray_icon = *style;
  }
  assign(s.unload_ui_on_tray, patch.unload_ui_on_tray);

  if (patch.route_final) {
    auto route = normalize_setting_text(*patch.route_final);
    // The accepted-text test must stay on the left: it reads route before the right side moves it
    // away.
    if (is_one_of(route, {"proxy", "direct", "block"}) &&
        assign_changed(s.route_final, std::optional<std::string>(std::move(route)))) {
      effects.route_final_changed = true;
    }
  }
  if (assign_changed(s.find_process, patch.find_process)) effects.find_process_changed = true;

  apply_auto_select(s, patch, effects);

  if (patch.multi_core_enabled) {
    // Only switching on depends on the main core; switching off is accepted with any core. The
    // patch has no key for core_type, so the stored one decides.
    if (*patch.multi_core_enabled && s.core_type != "singbox") {
      return std::unexpected(AppError::config("多核模式仅支持 sing-box 主内核"));
    }
    if (assign_changed(s.multi_core_enabled, patch.multi_core_enabled)) effects.core_options_changed = true;
  }
  if (patch.protocol_cores) {
    // The normalised list is what gets compared, so differences in case, outer spaces or dropped
    // items raise no flag. A different order of the kept items does.
    if (assign_changed(s.protocol_cores, std::optional(normalize_protocol_core_items(*patch.protocol_cores)))) {
      effects.core_options_changed = true;
    }
  }
  if (patch.sidecar_port) {
    if (*patch.sidecar_port == 0) return std::unexpected(AppError::config("副进程端口无效"));
    if (assign_changed(s.sidecar_port, patch.sidecar_port)) effects.core_options_changed = true;
  }
  if (assign_changed(s.tls_fragment_singbox, patch.tls_fragment_singbox)) effects.core_options_changed = true;
  if (assign_changed(s.tls_fragment_xray, patch.tls_fragment_xray)) effects.core_options_changed = true;
  return {};
}

bool needs_rule_apply(const SettingsPatchEffects& effects) {
  // True when exactly one end of the change is Kernel: Smart to Kernel counts, Off to Smart does
  // not. The left operand guards the reads of the optional pair.
  const bool kernel_moved =
      effects.auto_select_change && ((effects.auto_select_change->first == AutoSelectMode::Kernel) !=
                                     (effects.auto_select_change->second == AutoSelectMode::Kernel));
  return effects.route_final_changed || effects.find_process_changed || effects.bypass_lan_changed ||
         effects.core_options_changed || kernel_moved;
}

}  // namespace brevanto
