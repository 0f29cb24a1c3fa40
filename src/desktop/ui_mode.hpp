// The UI mode preference (`simple` or `pro`), kept as a bare word in the
// `ui_mode` file of the `data` folder so the window can be sized before the
// page loads.
#pragma once
#include <filesystem>
#include <string_view>

namespace brevanto {

enum class UiMode { Simple, Pro };

std::string_view ui_mode_text(UiMode mode);

// `simple` when the file, trimmed, says so in any letter case; else `pro`
// (also when the file is missing or unreadable).
UiMode read_ui_mode(const std::filesystem::path& data_dir);

// Writes "simple" when `mode`, trimmed and ASCII-lower-cased, is exactly
// "simple", else "pro". Failures are ignored.
void set_ui_mode_pref_impl(const std::filesystem::path& data_dir, std::string_view mode);

}  // namespace brevanto
