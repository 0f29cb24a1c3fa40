#include "app/settings_update.hpp"

#include "app/state.hpp"
#include "log/app_log.hpp"

namespace brevanto {

std::expected<AppSettings, AppError> apply_settings_patch(AppState& state, const SettingsPatch& patch,
                                                          SettingsPatchEffects& effects) {
  return mutate_store(state, [&](StoreData& data) -> std::expected<AppSettings, AppError> {
    // A refusal part-way leaves the copy half changed; the store never sees it.
    AppSettings next = data.settings;
    SettingsPatchEffects notes;
    if (auto applied = apply_settings_patch_to(next, patch, notes); !applied) return std::unexpected(applied.error());
    data.settings = next;
    effects = std::move(notes);
    for (const auto& message : effects.log_messages) append_app_log(LogLevel::Info, "settings", message);
    return next;
  });
}

std::expected<AppSettings, std::string> update_settings_task(AppState& state, const SettingsPatch& patch) {
  SettingsPatchEffects effects;
  auto settings = apply_settings_patch(state, patch, effects);
  if (!settings) return std::unexpected(settings.error().message());

  SettingsEffects& follow_up = *state.settings_effects;
  if (effects.autostart) {
    if (auto set = follow_up.set_autostart(*effects.autostart); !set) return std::unexpected(set.error().message());
  }
  follow_up.refresh_tray();
  if (patch.theme) {
    follow_up.apply_window_theme();
  } else if (effects.appearance_changed) {
    follow_up.apply_window_background();
  }
  if (needs_rule_apply(effects)) follow_up.queue_rule_apply();
  return std::move(*settings);
}

}  // namespace brevanto
