// The program's follow-ups to a saved settings change: the login start
// entry, the tray and the window's look.
#pragma once
#include <memory>

#include "app/settings_effects.hpp"

namespace brevanto {

class AppHandle;

// The rule apply does nothing until the rule-apply worker exists.
std::unique_ptr<SettingsEffects> make_app_settings_effects(AppHandle& app);

}  // namespace brevanto
