// Where the program keeps everything it writes: the data directory, either
// beside the executable (portable mode) or the user's XDG data folder.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brevanto::storage {

// The folder name under the user's data folder (the application identifier).
inline constexpr std::string_view k_data_dir_name = "com.brevanto.proxy";
// An entry of this name beside the executable selects portable mode.
inline constexpr std::string_view k_portable_marker = "portable.flag";

// The executable's folder when a `portable.flag` entry (file or folder) lies
// in it, else nothing. Worked out on the first call and kept for the life of
// the process, so a marker made or removed later counts at the next launch.
const std::optional<std::filesystem::path>& detect_portable_mode();

// The marker test itself, for a given executable path; never fails.
std::optional<std::filesystem::path> portable_dir_for(const std::filesystem::path& executable);

// What the data directory is chosen from, so the choice can be tested apart
// from the process's own environment.
struct DataDirInputs {
  std::optional<std::string> override_dir;   // BREVANTO_DATA_DIR, for tests and scripts
  std::optional<std::filesystem::path> portable_dir;
  std::optional<std::string> xdg_data_home;  // ignored unless absolute
  std::optional<std::string> home;
};

// The data directory: the override, else the portable folder, else
// $XDG_DATA_HOME/com.brevanto.proxy, else ~/.local/share/com.brevanto.proxy.
// Fails when none of them can be named. Creates nothing.
std::expected<std::filesystem::path, std::string> choose_data_dir(const DataDirInputs& inputs);

// choose_data_dir with this process's environment and portable marker.
std::expected<std::filesystem::path, std::string> resolve_data_dir();

// `data/store.json` under the data directory.
std::filesystem::path store_path_for(const std::filesystem::path& data_dir);

}  // namespace brevanto::storage
