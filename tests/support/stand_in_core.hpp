// The stand-in core built with the tests, put into a `bin` folder under the
// names the runtime looks for, so a test can run "sing-box", "xray" or
// "mihomo" without any real core. Each name is a hard link (or a copy), not a
// symbolic link: /proc/<pid>/exe then names the file in `bin`, as it would
// for a real core there.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace brevanto::testing {

// The built stand-in core.
std::filesystem::path stand_in_core_path();

// Creates `dir`/bin with sing-box, xray and mihomo; returns that folder.
std::filesystem::path make_stand_in_bin(const std::filesystem::path& dir);

// Every later run of the cores in `bin` (the configuration checks included)
// reads its faults from the control file `control`; none: no faults. The
// faults lie beside the cores, where a core started with a fixed
// environment (a program run as root gives its cores nothing of its own)
// finds them as well as any other.
void set_stand_in_faults(const std::filesystem::path& bin, const std::optional<std::filesystem::path>& control);

}  // namespace brevanto::testing
