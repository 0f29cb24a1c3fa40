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
};

// The user's folders for both files, or an error when they cannot be named.
std::expected<SchemeRegistration, std::string> user_scheme_registration();

// The handler's desktop file text.
std::expected<std::string, std::string> url_handler_entry_text(const std::filesystem::path& executable,
                                                               std::span<const std::string_view> schemes);

// The mimeapps.list text with each scheme's default set to our desktop file;
// every other line is kept as it was.
std::string with_scheme_defaults(std::string_view mimeapps, std::span<const std::string_view> schemes);

// Writes the desktop file and the defaults. Stops at the first failure,
// whose text it answers.
std::expected<void, std::string> register_url_schemes(const SchemeRegistration& where,
                                                      const std::filesystem::path& executable,
                                                      std::span<const std::string_view> schemes);

}  // namespace brevanto::platform
