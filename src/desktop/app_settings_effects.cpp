/*
 * Adapts the settings code's effects interface to the desktop functions, so that code needs no
 * knowledge of tray, window or login entry. Each call is passed straight on, with the application
 * handle where one is needed.
 */
#include "desktop/app_settings_effects.hpp"

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "desktop/autostart.hpp"
#include "desktop/tray.hpp"
#include "desktop/window_ctrl.hpp"

namespace brevanto {
namespace {

class AppSettingsEffects : public SettingsEffects {
 public:
  explicit AppSettingsEffects(AppHandle& app) : app_(app) {}

  // SettingsEffects
  std::expected<void, AppError> set_autostart(bool enabled) override { return brevanto::set_autostart(enabled); }
  void refresh_tray() override { brevanto::refresh_tray(app_); }
  void apply_window_theme() override { brevanto::apply_window_theme(app_); }
  void apply_window_background() override { brevanto::apply_window_caption_color(app_); }
  void queue_rule_apply() override {
    // Without an application state the request is dropped.
    if (AppState* state = app_.state()) state->rule_apply_queue.queue_rule_apply();
  }

 private:
  // Not owned: the handle must outlive this object.
  AppHandle& app_;
};

}  // namespace

std::unique_ptr<SettingsEffects> make_app_settings_effects(AppHandle& app) {
  return std::make_unique<AppSettingsEffects>(app);
}

}  // namespace brevanto
