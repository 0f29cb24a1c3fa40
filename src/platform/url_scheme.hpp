// Registering the program as the user's handler of its URL schemes: a
// desktop file that opens the executable with the URL as its one argument,
// and the scheme defaults in the user's mimeapps.list.
#pragma once
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace brevanto::platform {

// The handler's desktop file name (the application identifier).
inline constexpr std::string_view k_handler_desktop_file = "com.brevanto.proxy.desktop";

struct SchemeRegistration {
  std::filesystem::path applications_dir;  // where the desktop file goes
  std::filesystem::path mimeapps_list;     // the user's defaults file
  // Whether to write the user-level desktop file: only for a program run
  // from a build folder; an installed one has the system's entry.
  bool user_entry = true;
};

// Whether `executable` is an installed copy: its prefix holds our desktop
// entry (`../share/applications/com.brevanto.proxy.desktop` from its folder).
bool runs_installed(const std::filesystem::path& executable);

// The user's folders for both files, or an error when they cannot be named.
std::expected<SchemeRegistration, std::string> user_scheme_registration();

// The handler's desktop file text.
std::expected<std::string, std::string> url_handler_entry_text(const std::filesystem::path& executable,
                                                               std::span<const std::string_view> schemes);

// The mimeapps.list text with our desktop file as the default of each scheme
// that has none; a handler the user (or another program) set is kept, and
// every other line is kept as it was.
std::string with_scheme_defaults(std::string_view mimeapps, std::span<const std::string_view> schemes);

// Writes the desktop file (when `where.user_entry`) and the defaults. Stops
// at the first failure, whose text it answers.
std::expected<void, std::string> register_url_schemes(const SchemeRegistration& where,
                                                      const std::filesystem::path& executable,
                                                      std::span<const std::string_view> schemes);

}  // namespace brevanto::platform
