// Processes the program starts or asks about: its own executable and helper
// tools started without a shell, so no argument is ever read as shell syntax.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace brevanto::platform {

// The full path of the running executable; the error is the system's text.
std::expected<std::filesystem::path, std::string> current_executable();

// Starts `argv[0]` (looked up on PATH) with the given arguments and does not
// wait for it. The child gets default signal handling and an empty signal
// mask, whatever this process blocks. The error is the system's text.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

}  // namespace brevanto::platform
