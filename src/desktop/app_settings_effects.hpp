// The program's follow-ups to a saved settings change: the login start
// entry, the tray, the window's look and the rule-apply queue.
#pragma once
#include <memory>

#include "app/settings_effects.hpp"

namespace brevanto {

class AppHandle;

std::unique_ptr<SettingsEffects> make_app_settings_effects(AppHandle& app);

}  // namespace brevanto
