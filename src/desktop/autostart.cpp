/*
 * Resolves the entry path and the running executable, then installs or removes the login entry
 * through the platform layer.
 */
#include "desktop/autostart.hpp"

#include "platform/autostart.hpp"
#include "platform/process.hpp"

namespace brevanto {

std::expected<void, AppError> set_autostart(bool enabled) {
  auto entry = platform::autostart_entry_path();
  if (!enabled) {
    // The result is not looked at, and an unknown entry path skips the removal, so disabling
    // cannot fail.
    if (entry) platform::remove_autostart_entry(*entry);
    return {};
  }
  auto exe = platform::current_executable();
  if (!exe) return std::unexpected(AppError::core("current_exe: " + exe.error()));
  if (!entry) return std::unexpected(AppError::core("autostart: cannot name the user's config folder"));
  auto written = platform::install_autostart_entry(*entry, *exe);
  if (!written) return std::unexpected(AppError::core("autostart: " + written.error()));
  return {};
}

}  // namespace brevanto
