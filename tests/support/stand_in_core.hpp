// The stand-in core built with the tests, put into a `bin` folder under the
// names the runtime looks for, so a test can run "sing-box", "xray" or
// "mihomo" without any real core. Each name is a hard link (or a copy), not a
// symbolic link: /proc/<pid>/exe then names the file in `bin`, as it would
// for a real core there.
#pragma once
#include <filesystem>
#include <string>

namespace brevanto::testing {

// The built stand-in core.
std::filesystem::path stand_in_core_path();

// Creates `dir`/bin with sing-box, xray and mihomo; returns that folder.
std::filesystem::path make_stand_in_bin(const std::filesystem::path& dir);

}  // namespace brevanto::testing
