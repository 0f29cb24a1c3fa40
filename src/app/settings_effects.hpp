// What a settings change asks of the rest of the program once it is saved:
// the login start, the tray, the window's looks and a re-applied core
// configuration. The settings commands call these through this interface;
// the program wires the real actions at start-up, tests pass recording fakes.
#pragma once
#include <expected>
#include <memory>

#include "domain/app_error.hpp"

namespace brevanto {

class SettingsEffects {
 public:
  virtual ~SettingsEffects() = default;
  // Writes or removes the login start entry; only enabling can fail.
  virtual std::expected<void, AppError> set_autostart(bool enabled) = 0;
  // Redraws the tray icon and menu from the stored settings.
  virtual void refresh_tray() = 0;
  // Sets the window's light or dark theme from the stored settings, then its background.
  virtual void apply_window_theme() = 0;
  // Sets the window's background from the stored glow and accent colours.
  virtual void apply_window_background() = 0;
  // Asks for the saved configuration to be re-applied to the running core,
  // without remote rule-set updates; returns at once.
  virtual void queue_rule_apply() = 0;
};

// Does nothing and always succeeds: what a state has before start-up wires
// the program's actions.
std::unique_ptr<SettingsEffects> make_inert_settings_effects();

}  // namespace brevanto
