/*
 * Turns a settings patch into a stored change and then into visible effects. The patch step runs
 * inside the store's edit and reports through SettingsPatchEffects what changed. The task puts
 * that report into a closure for after_save_checked, so the effects hang on the save and not on
 * the edit.
 */
#include "app/settings_update.hpp"

#include "app/state.hpp"
#include "log/app_log.hpp"

namespace brevanto {

std::expected<AppSettings, AppError> apply_settings_patch(AppState& state, const SettingsPatch& patch,
                                                          SettingsPatchEffects& effects, storage::EditBatch* batch) {
  return storage::mutate_store(shared_store(state, batch), [&](StoreData& data) -> std::expected<AppSettings, AppError> {
    // A refusal part-way leaves the copy half changed; the store never sees it.
    AppSettings next = data.settings;
    // Collected apart so that a refused patch leaves the caller's `effects` as it was. They are
    // handed over before the save, so they count only when the whole call succeeds.
    SettingsPatchEffects notes;
    if (auto applied = apply_settings_patch_to(next, patch, notes); !applied) return std::unexpected(applied.error());
    data.settings = next;
    effects = std::move(notes);
    for (const auto& message : effects.log_messages) append_app_log(LogLevel::Info, "settings", message);
    return next;
  });
}

std::expected<AppSettings, std::string> update_settings_task(AppState& state, const SettingsPatch& patch,
                                                             storage::EditBatch* batch) {
  SettingsPatchEffects effects;
  auto settings = apply_settings_patch(state, patch, effects, batch);
  if (!settings) return std::unexpected(settings.error().message());

  // The report and the theme flag are captured by value, because with a batch the closure waits
  // for the batch's save; the effects object is only referenced and must live until then.
  auto followed = storage::after_save_checked(
      shared_store(state, batch),
      [&follow_up = *state.settings_effects, effects, theme = patch.theme.has_value()]() -> std::expected<void, std::string> {
        if (effects.autostart) {
          if (auto set = follow_up.set_autostart(*effects.autostart); !set) return std::unexpected(set.error().message());
        }
        follow_up.refresh_tray();
        // A patch with both a theme and a colour takes the first branch alone, since
        // apply_window_theme sets the background too.
        if (theme) {
          follow_up.apply_window_theme();
        } else if (effects.appearance_changed) {
          follow_up.apply_window_background();
        }
        if (needs_rule_apply(effects)) follow_up.queue_rule_apply();
        return {};
      });
  if (!followed) return std::unexpected(std::move(followed.error()));
  return std::move(*settings);
}

}  // namespace brevanto
