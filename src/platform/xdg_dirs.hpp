// The per-user folders of the XDG base-directory rules, read from the
// environment. A variable that is unset, empty or not absolute is ignored,
// as the rules ask.
#pragma once
#include <filesystem>
#include <optional>
#include <vector>

namespace brevanto::platform {

// $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> xdg_config_home();
// $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> xdg_data_home();
// $XDG_CONFIG_DIRS (its absolute entries, in order), else /etc/xdg.
std::vector<std::filesystem::path> xdg_config_dirs();
// $XDG_DATA_DIRS (its absolute entries, in order), else /usr/local/share
// and /usr/share.
std::vector<std::filesystem::path> xdg_data_dirs();
// $XDG_RUNTIME_DIR; no fallback (callers choose their own).
std::optional<std::filesystem::path> xdg_runtime_dir();

}  // namespace brevanto::platform
