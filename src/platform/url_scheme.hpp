// Registering the program as the user's handler of its URL schemes: a
// desktop file that opens the executable with the URL as its one argument,
// and the scheme defaults in the user's mimeapps.list, set only where the
// desktop would otherwise open no other program.
#pragma once
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/mime_handlers.hpp"

namespace brevanto::platform {

// The installed entry's file name (the application identifier).
inline constexpr std::string_view k_handler_desktop_file = "com.brevanto.proxy.desktop";
// A run from a build folder writes its own under another name, so it never
// hides the installed entry from the menu or takes its links.
inline constexpr std::string_view k_build_desktop_file = "com.brevanto.proxy.build.desktop";

// Whether `executable` is an installed copy: its prefix holds our desktop
// entry (`../share/applications/com.brevanto.proxy.desktop` from its folder).
bool runs_installed(const std::filesystem::path& executable);

// The build folder's handler entry: not shown in the menu, opening the
// executable with the link.
std::expected<std::string, std::string> url_handler_entry_text(const std::filesystem::path& executable,
                                                               std::span<const std::string_view> schemes);

// The user-level copy of an installed entry whose prefix the desktop does
// not read: `installed` with Exec and TryExec naming the executable and the
// icon given as a file (the desktop's icon theme does not see that prefix
// either), so the menu lists it and links open it.
std::expected<std::string, std::string> relocated_entry_text(std::string_view installed,
                                                             const std::filesystem::path& executable,
                                                             const std::filesystem::path& icon);

// The mimeapps.list text with `desktop_id` as the default of each scheme the
// file sets no handler for; a value naming our other entry names
// `desktop_id` instead; every other line is kept as it was.
std::string with_scheme_defaults(std::string_view mimeapps, std::span<const std::string_view> schemes,
                                 std::string_view desktop_id = k_handler_desktop_file);

// The mimeapps.list text without `desktop_id` among the defaults of the
// schemes; a default naming nothing else goes.
std::string without_desktop_id(std::string_view mimeapps, std::span<const std::string_view> schemes,
                               std::string_view desktop_id);

// Brings the user's entries in line with `executable` and claims each scheme
// whose lookup over `dirs` ends at no program, or at one of ours:
// - an installed copy the desktop sees (its prefix's `share` is a data
//   folder of `dirs`) needs no user entry, and removes a user entry of ours
//   that starts another program or one that is gone;
// - an installed copy the desktop does not see writes the user entry;
// - a run from a build folder writes its own entry under
//   k_build_desktop_file, or none when an installed copy's entry is found.
// Stops at the first failure, whose text it answers.
std::expected<void, std::string> register_url_schemes(const MimeLookupDirs& dirs,
                                                      const std::filesystem::path& executable,
                                                      std::span<const std::string_view> schemes);

}  // namespace brevanto::platform
