/*
 * Supplies the follow-up actions of a settings change behind one interface, in two forms: one that
 * does nothing and reports success, and one that forwards to the autostart, tray and window
 * functions. The second inherits from the first, so an action it does not override stays without
 * effect.
 */
#include "settings_effects.hpp"

#include "app_handle.hpp"
#include "autostart.hpp"
#include "tray.hpp"
#include "window_ctrl.hpp"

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

// What exists of the follow-ups today: autostart, the tray and the window. The
// rule apply arrives with the rule-apply worker.
class AppSettingsEffects : public InertSettingsEffects {
 public:
  explicit AppSettingsEffects(AppHandle& app) : app_(app) {}

  // SettingsEffects
  std::expected<void, AppError> set_autostart(bool enabled) override { return brevanto::set_autostart(enabled); }
  // The namespace qualifier is needed: inside the class the plain name finds this member, not the
  // free function.
  void refresh_tray() override { brevanto::refresh_tray(app_); }
  void apply_window_theme() override { brevanto::apply_window_theme(app_); }
  void apply_window_background() override { brevanto::apply_window_caption_color(app_); }

 private:
  // Borrowed, so the handle must outlive this object.
  AppHandle& app_;
};

}  // namespace

std::unique_ptr<SettingsEffects> make_inert_settings_effects() { return std::make_unique<InertSettingsEffects>(); }
std::unique_ptr<SettingsEffects> make_app_settings_effects(AppHandle& app) {
  return std::make_unique<AppSettingsEffects>(app);
}

}  // namespace brevanto
