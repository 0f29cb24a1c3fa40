// Starting the program at login: an XDG autostart entry named after
// `BrevantoProxy` that runs the executable without arguments, and that the
// session skips once the executable is gone.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace brevanto::platform {

inline constexpr std::string_view k_autostart_name = "BrevantoProxy";

// `<config home>/autostart/BrevantoProxy.desktop`, or nothing when the user's
// config folder cannot be named.
std::optional<std::filesystem::path> autostart_entry_path();

// The entry's text for the executable; fails when the path cannot be quoted.
std::expected<std::string, std::string> autostart_entry_text(const std::filesystem::path& executable);

// Writes the entry at `entry` for `executable`. The error text is the detail
// the caller reports.
std::expected<void, std::string> install_autostart_entry(const std::filesystem::path& entry,
                                                         const std::filesystem::path& executable);

// Removes the entry; a missing one counts as removed. Never fails.
void remove_autostart_entry(const std::filesystem::path& entry);

}  // namespace brevanto::platform
