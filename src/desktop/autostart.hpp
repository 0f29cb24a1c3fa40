// Keeping the login start in line with the `launch_at_login` setting.
#pragma once
#include <expected>

#include "domain/app_error.hpp"

namespace brevanto {

// Writes (enabled) or removes the autostart entry for the running
// executable. Enabling fails with a Core error ("current_exe: …" or
// "autostart: …"); removing always succeeds, a missing entry included.
std::expected<void, AppError> set_autostart(bool enabled);

}  // namespace brevanto
