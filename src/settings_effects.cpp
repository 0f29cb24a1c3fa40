#include "settings_effects.hpp"

#include "autostart.hpp"

namespace brevanto {
namespace {

class InertSettingsEffects : public SettingsEffects {
 public:
  // SettingsEffects
  std::expected<void, AppError> set_autostart(bool) override { return {}; }
  void refresh_tray() override {}
  void apply_window_theme() override {}
  void apply_window_background() override {}
  void queue_rule_apply() override {}
};

class AppSettingsEffects : public InertSettingsEffects {
 public:
  std::expected<void, AppError> set_autostart(bool enabled) override { return brevanto::set_autostart(enabled); }
};

}  // namespace

std::unique_ptr<SettingsEffects> make_inert_settings_effects() { return std::make_unique<InertSettingsEffects>(); }
std::unique_ptr<SettingsEffects> make_app_settings_effects() { return std::make_unique<AppSettingsEffects>(); }

}  // namespace brevanto
