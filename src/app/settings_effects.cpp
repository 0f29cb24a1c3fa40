/*
 * Gives a state a callable SettingsEffects from construction on, so update_settings_task can
 * dereference the pointer without a null test; set_autostart reports success though no login entry
 * is written.
 */
#include "app/settings_effects.hpp"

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

}  // namespace

std::unique_ptr<SettingsEffects> make_inert_settings_effects() { return std::make_unique<InertSettingsEffects>(); }

}  // namespace brevanto
